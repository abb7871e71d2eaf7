#include "vlib_internal.hpp"

// Puts the (sealed) temporary file at the final name in one step, whatever
// stands there (VLIBCFixedPlace): for a fixed name in a directory that others
// may write, where an object planted at the name, even in the moment before
// the rename, would stop a plain rename. 0, or -1. The directory is not
// synced.
int VLIBCFileReplacePlace(VLIB_REPLACE *r)
{
    if (!r || (r->state != 1 && r->state != 2)) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (VLIBCFileReplaceSeal(r) != 0 || VLIBCFixedPlace(r->temp, r->path) != 0)
        return -1;
    r->state = 3;
    return 0;
}
