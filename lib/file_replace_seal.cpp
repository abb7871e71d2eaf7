#include "vlib_internal.hpp"

// Makes the temporary file durable and closes it: 0, or -1.
int VLIBCFileReplaceSeal(VLIB_REPLACE *r)
{
    if (r && r->state == 2)
        return 0;
    if (!r || r->state != 1 || r->fd < 0) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    const int fd = r->fd;
    r->fd = -1;
    const bool synced = fsync(fd) == 0;
    if (close(fd) != 0 || !synced) {
        VLIB_FAIL(VLIB_ERR_WRITE);
        return -1;
    }
    r->state = 2;
    return 0;
}
