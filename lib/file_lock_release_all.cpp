#include "vlib_internal.hpp"

// Closes every lock stream of the calling thread's table.
int VLIBCFileLockReleaseAll(void)
{
    FILE_LOCK_ENTRY *table = VLIBCFileLockTableGet();
    if (!table)
        return -1;
    int rc = 0;
    for (FILE_LOCK_ENTRY *e = table; e->bit; ++e) {
        if (e->stream && fclose(e->stream) != 0)
            rc = -1;
        e->stream = nullptr;
        e->state1 = 0;
        e->state2 = 0;
    }
    return rc;
}
