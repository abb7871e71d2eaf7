#include "vlib_internal.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace {

// Deeper trees than this are not taken apart (and the removal fails).
constexpr int kMaxDepth = 32;

// Removes name in dirfd, a directory with all it holds, never following a
// symbolic link; true when nothing stands there afterwards.
bool remove_at(int dirfd, const char *name, int depth)
{
    if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR || depth >= kMaxDepth)
        return false;
    const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    vlib::Dir dir(fdopendir(fd));
    if (!dir) {
        close(fd);
        return false;
    }
    while (const dirent *e = readdir(dir.get()))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            remove_at(fd, e->d_name, depth + 1);
    return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

} // namespace

// Removes whatever stands at path (a directory with its content), never
// following a link: 0 when nothing stands there afterwards, else -1.
int VLIBCFixedRemove(const char *path)
{
    if (!path || !*path) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string dir;
    const char *name = vlib::split_path(path, &dir);
    vlib::Fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Someone may be filling a directory while it is taken apart: try again.
    for (int tries = 0; dirfd && tries < 3; tries++)
        if (remove_at(dirfd.get(), name, 0))
            return 0;
    VLIB_FAIL(VLIB_ERR_EXISTS);
    return -1;
}
