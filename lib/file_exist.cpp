#include "vlib_internal.hpp"

#include <sys/stat.h>

// 1 when path is (or links to) a regular file.
int VLIBCFileExist(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}
