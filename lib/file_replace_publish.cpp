#include "vlib_internal.hpp"

#include <cstdio>

// Renames the (sealed) temporary file over the final name: 0, or -1. The
// directory is not synced: see VLIBCDirSync and VLIBCFileReplaceCommit.
int VLIBCFileReplacePublish(VLIB_REPLACE *r)
{
    if (!r || (r->state != 1 && r->state != 2)) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (VLIBCFileReplaceSeal(r) != 0)
        return -1;
    if (renameat(r->dirfd, vlib::base_name(r->temp), r->dirfd, vlib::base_name(r->path)) != 0) {
        VLIB_FAIL(VLIB_ERR_RENAME);
        return -1;
    }
    r->state = 3;
    return 0;
}
