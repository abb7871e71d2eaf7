#include "vlib_internal.hpp"

#include <cerrno>

// write that tries again (up to three times in all) when a signal cut it
// short; a partial write is returned as is. errno is left as the caller had it.
ssize_t VLIBCProcWrite(int fd, const void *buf, size_t len)
{
    if (fd < 0 || !buf || len == 0) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    const int saved = errno;
    ssize_t rc = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        rc = write(fd, buf, len);
        if (rc >= 0 || errno != EINTR)
            break;
    }
    errno = saved;
    return rc;
}
