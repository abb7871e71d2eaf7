#include "vlib_internal.hpp"

#include <cerrno>

// 1 when the fixed name holds a file of this process's own owner (a marker
// that counts); anything else found there is removed, and the answer is 0.
int VLIBCFixedIsOwn(const char *path)
{
    struct stat st;
    if (!path || lstat(path, &st) != 0)
        return 0;
    if (vlib::own_file(st))
        return 1;
    VLIBCFixedRemove(path);
    return 0;
}
