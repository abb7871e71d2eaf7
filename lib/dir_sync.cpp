#include "vlib_internal.hpp"

#include <fcntl.h>

// Makes the entries of a directory (names created, renamed or removed in it)
// durable, with what they let go: a file renamed over or removed frees its
// inode outside the directory, and on a file system without a journal an
// inode no name refers to stops the boot-time repair. So the whole file
// system is synced: 0, or -1.
int VLIBCDirSync(const char *dir)
{
    if (!dir) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    vlib::Fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        VLIB_FAIL(VLIB_ERR_OPEN);
        return -1;
    }
    if (syncfs(fd.get()) != 0) {
        VLIB_FAIL(VLIB_ERR_WRITE);
        return -1;
    }
    return 0;
}
