#include "vlib_internal.hpp"

#include <cerrno>
#include <string>

// Makes the fixed name a real directory of this process's own owner: one
// found there is kept, anything else replaced. 0, or -1.
int VLIBCFixedDirMake(const char *path, mode_t mode)
{
    if (!path) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    for (int tries = 0; tries < 8; tries++) {
        struct stat st;
        if (lstat(path, &st) == 0) {
            if (S_ISDIR(st.st_mode) && st.st_uid == geteuid())
                return 0;
            if (!vlib::place_new(path, mode, true))
                break;
            continue;
        }
        if (errno != ENOENT)
            break;
        if (mkdir(path, mode) == 0)
            return 0;
        if (errno != EEXIST)
            break;
    }
    VLIB_FAIL(VLIB_ERR_MKDIR);
    return -1;
}
