#include "vlib_internal.hpp"

#include <sys/statfs.h>

// Bytes available to unprivileged users on the file system holding path;
// 0 when that cannot be told.
uint64_t VLIBCFSGetFSAvailSize(const char *path)
{
    if (!path) {
        syslog(LOG_ERR, "%s(%d)bad parameter", __func__, __LINE__);
        return 0;
    }
    struct statfs st;
    if (statfs(path, &st) != 0)
        return 0;
    return static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
}
