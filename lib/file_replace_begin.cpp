#include "vlib_internal.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// ".NAME.XXXXXX" with six random characters, created exclusively: a name
// that no other writer can take first or guess.
int create_random(int dirfd, const std::string &, const char *name, mode_t mode, char (&temp)[256])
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

} // namespace

int vlib::replace_begin(VLIB_REPLACE *r, const char *path, mode_t mode, TempMaker make)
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
    if (!dirfd) {
        VLIB_FAIL(VLIB_ERR_OPEN);
        return -1;
    }
    char temp[256];
    vlib::Fd fd(make(dirfd.get(), dir, name, mode, temp));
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

// Starts the replacement of the file at path: a temporary file of the given
// mode, under a name of its own, in the same directory. Returns its
// descriptor, or -1.
int VLIBCFileReplaceBegin(VLIB_REPLACE *r, const char *path, mode_t mode)
{
    return vlib::replace_begin(r, path, mode, create_random);
}
