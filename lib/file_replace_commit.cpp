#include "vlib_internal.hpp"

// Seals and publishes the replacement and syncs its file system (see
// VLIBCDirSync), so that the new file is durable under its name: 0, or -1.
int VLIBCFileReplaceCommit(VLIB_REPLACE *r)
{
    if (VLIBCFileReplacePublish(r) != 0)
        return -1;
    if (syncfs(r->dirfd) != 0) {
        VLIB_FAIL(VLIB_ERR_WRITE);
        return -1;
    }
    return 0;
}
