#include "vlib_internal.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

// Opens the file at a fixed name in a directory others may write. flags:
// O_RDONLY, O_WRONLY or O_RDWR, with O_APPEND and O_TRUNC as wanted. Returns
// a descriptor, or -1.
int VLIBCFixedOpen(const char *path, int flags, mode_t mode)
{
    if (!path) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    const int access = flags & (O_ACCMODE | O_APPEND);
    for (int tries = 0; tries < 8; tries++) {
        // Never through a link; a FIFO neither blocks the open nor passes.
        vlib::Fd fd(open(path, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st;
        if (fd && fstat(fd.get(), &st) == 0 && vlib::own_file(st)) {
            if (fcntl(fd.get(), F_SETFL, access) != 0 ||
                ((flags & O_TRUNC) && ftruncate(fd.get(), 0) != 0))
                break;
            return fd.release();
        }
        const bool absent = !fd && errno == ENOENT;
        fd.reset();
        if (!absent) {
            // Our own file put in its place is opened on the next round.
            if (!vlib::place_new(path, mode, false))
                break;
            continue;
        }
        vlib::Fd made(open(path, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
        if (made)
            return made.release();
        if (errno != EEXIST)
            break;
    }
    VLIB_FAIL(VLIB_ERR_OPEN);
    return -1;
}
