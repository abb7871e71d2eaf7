#include "vlib_internal.hpp"

// 0 when a regular file exists at path afterwards; an existing one is left
// untouched, a missing one is created empty.
int VLIBCFileTouch(const char *path)
{
    if (!path) {
        VLIB_LOG(LOG_ERR, "Bad parameters");
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (VLIBCFileExist(path))
        return 0;
    vlib::File fp(fopen(path, "w"));
    if (!fp) {
        VLIB_LOG(LOG_ERR, "file exist: %s, errno=%m", path);
        return -1;
    }
    fp.reset();
    return VLIBCFileExist(path) ? 0 : -1;
}
