#include "vlib_internal.hpp"

// Makes the temporary file durable and closes it: 0, or -1. Its whole file
// system is synced too, so that a crash leaves it linked by its temporary
// name: on a file system without a journal (the boot partitions' ext2) an
// inode that is on disk but not in a directory, or no longer in one, is
// something the boot-time repair will not mend on its own.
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
    if (close(fd) != 0 || !synced || syncfs(r->dirfd) != 0) {
        VLIB_FAIL(VLIB_ERR_WRITE);
        return -1;
    }
    r->state = 2;
    return 0;
}
