#include "vlib_internal.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// ".NAME.new", whatever an interrupted replacement (or anyone) left there
// removed first, a directory with its content too: nothing found at the
// name can stop the writer.
int create_fixed(int dirfd, const std::string &dir, const char *name, mode_t mode, char (&temp)[256])
{
    if (snprintf(temp, sizeof temp, ".%s.new", name) >= static_cast<int>(sizeof temp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int tries = 0; tries < 3; tries++) {
        if (unlinkat(dirfd, temp, 0) != 0 && errno == EISDIR) {
            VLIBCFixedRemove((dir + "/" + temp).c_str());
        }
        const int fd = openat(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

// Starts the replacement of the file at path under the fixed temporary name
// of a writer that holds a lock: its descriptor, or -1.
int VLIBCFileReplaceBeginFixed(VLIB_REPLACE *r, const char *path, mode_t mode)
{
    return vlib::replace_begin(r, path, mode, create_fixed);
}
