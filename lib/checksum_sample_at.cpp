#include "vlib_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Objects without data to sample have fixed values and size 0.
int fixed(long pos, long value, long *position, long *sum, long *size)
{
    *position = pos;
    *sum = value;
    *size = 0;
    return 0;
}

} // namespace

// The four-byte sample of path, relative to the directory dirfd (AT_FDCWD:
// the current one), never through a symbolic link at its end. *position
// holds an encoded position (size plus sample position) or a negative
// number for a random one; on success it holds the plain position used.
// Returns a code, never records one.
int VLIBCChecksumSampleAt(int dirfd, const char *path, long *position, long *sum, long *size)
{
    if (!path || !position || !sum || !size)
        return VLIB_ERR_BAD_PARAMETER;
    struct stat st;
    if (fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return VLIB_ERR_STAT;
    if (S_ISBLK(st.st_mode))
        return fixed(117, 2552, position, sum, size);
    if (S_ISCHR(st.st_mode))
        return fixed(130, 1814, position, sum, size);
    if (S_ISFIFO(st.st_mode))
        return fixed(51, 1824, position, sum, size);
    if (st.st_size == 0)
        return fixed(0, 2767, position, sum, size);

    const long len = st.st_size;
    long pos = *position < 0 ? random() % len : *position - len;
    if (pos < 0)
        return VLIB_ERR_CHECKSUM_POSITION;
    if (S_ISLNK(st.st_mode)) {
        *position = pos;
        *sum = pos;
        *size = len;
        return 0;
    }

    // Opened without blocking, and only when it is still the object looked
    // at: one swapped for a FIFO or a link in between is not read.
    vlib::Fd fd(openat(dirfd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat now;
    if (!fd || fstat(fd.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        return VLIB_ERR_OPEN;
    // Keep four bytes inside the file; an entry made here reads the same
    // bytes again when verified.
    if (pos >= len - 3)
        pos = pos > 3 ? pos - 4 : (len < 4 ? 0 : len - 4);
    if (lseek(fd.get(), pos, SEEK_SET) < 0)
        return VLIB_ERR_SEEK;
    unsigned char buf[4] = {0, 0, 0, 0};
    const long want = len < 4 ? len : 4;
    ssize_t got;
    do
        got = read(fd.get(), buf, want);
    while (got < 0 && errno == EINTR);
    fd.reset();
    if (got < want)
        return VLIB_ERR_READ;

    *position = pos;
    *sum = buf[0] + buf[1] + buf[2] + buf[3];
    *size = len;
    return 0;
}
