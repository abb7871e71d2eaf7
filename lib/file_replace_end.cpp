#include "vlib_internal.hpp"

#include <cstdio>

// Ends a replacement: a temporary file not published is removed, and the
// descriptors are closed. Safe on a zeroed record and after a failed begin.
void VLIBCFileReplaceEnd(VLIB_REPLACE *r)
{
    if (!r || r->state == 0)
        return;
    if (r->fd >= 0)
        close(r->fd);
    if (r->state != 3)
        unlinkat(r->dirfd, vlib::base_name(r->temp), 0);
    close(r->dirfd);
    r->fd = r->dirfd = -1;
    r->state = 0;
}
