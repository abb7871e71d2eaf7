#include "vlib_internal.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// ".NAME.XXXXXX" with six random characters, created exclusively: in a
// directory others may write, a predictable name could be taken first.
int create_random(int dirfd, const char *name, mode_t mode, char (&temp)[256])
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int tries = 0; tries < 100; tries++) {
        unsigned char r[6];
        if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
            return -1;
        char suffix[7] = {};
        for (int i = 0; i < 6; i++)
            suffix[i] = kChars[r[i] % (sizeof kChars - 1)];
        if (snprintf(temp, sizeof temp, ".%s.%s", name, suffix) >= static_cast<int>(sizeof temp)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const int fd = openat(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// ".NAME.new", whatever an interrupted replacement left there removed first,
// so that a crash leaves at most one temporary file per name.
int create_fixed(int dirfd, const char *name, mode_t mode, char (&temp)[256])
{
    if (snprintf(temp, sizeof temp, ".%s.new", name) >= static_cast<int>(sizeof temp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    unlinkat(dirfd, temp, 0);
    return openat(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

} // namespace

// Starts the replacement of the file at path: a temporary file of the given
// mode in the same directory. Returns its descriptor, or -1.
int VLIBCFileReplaceBegin(VLIB_REPLACE *r, const char *path, mode_t mode)
{
    if (!r || !path) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    r->fd = r->dirfd = -1;
    r->state = 0;
    std::string dir;
    const char *name = vlib::split_path(path, &dir);
    if (!*name || snprintf(r->path, sizeof r->path, "%s", path) >= static_cast<int>(sizeof r->path)) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    vlib::Fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!dirfd || fstat(dirfd.get(), &st) != 0) {
        VLIB_FAIL(VLIB_ERR_OPEN);
        return -1;
    }
    char temp[256];
    vlib::Fd fd((st.st_mode & S_IWOTH) ? create_random(dirfd.get(), name, mode, temp)
                                       : create_fixed(dirfd.get(), name, mode, temp));
    if (!fd) {
        VLIB_FAIL(VLIB_ERR_OPEN);
        return -1;
    }
    // The umask may have taken bits the caller asked for.
    if (fchmod(fd.get(), mode) != 0 ||
        snprintf(r->temp, sizeof r->temp, "%s/%s", dir.c_str(), temp) >= static_cast<int>(sizeof r->temp)) {
        unlinkat(dirfd.get(), temp, 0);
        VLIB_FAIL(VLIB_ERR_WRITE);
        return -1;
    }
    r->fd = fd.release();
    r->dirfd = dirfd.release();
    r->state = 1;
    return r->fd;
}
