// A tree another user planted, of any depth: shared by the library's tests
// and the system tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// A chain of `depth` directories "d" made under a new directory at path,
// each level holding besides its "d" a file "f" and a symbolic link "out"
// to outside, and, when `hardLink` names a file, a second link "canary" to
// it; all of it owns uid (the hard links aside). Made through descriptors,
// so it may be deeper than any path can name. False when it cannot be made.
inline bool plantTree(const std::string &path, int depth, const std::string &outside, uid_t uid,
                      const std::string &hardLink = "")
{
    if (mkdir(path.c_str(), 0755) != 0)
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; fd >= 0 && level < depth; level++) {
        const int file = openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        const bool made = file >= 0 && close(file) == 0 && symlinkat(outside.c_str(), fd, "out") == 0 &&
                          (hardLink.empty() || linkat(AT_FDCWD, hardLink.c_str(), fd, "canary", 0) == 0) &&
                          mkdirat(fd, "d", 0755) == 0 && fchownat(fd, "f", uid, uid, AT_SYMLINK_NOFOLLOW) == 0 &&
                          fchownat(fd, "out", uid, uid, AT_SYMLINK_NOFOLLOW) == 0 && fchown(fd, uid, uid) == 0;
        const int next = made ? openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        close(fd);
        fd = next;
    }
    const bool done = fd >= 0 && fchown(fd, uid, uid) == 0;
    if (fd >= 0)
        close(fd);
    return done;
}
