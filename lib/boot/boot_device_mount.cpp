#include "vlib_internal.hpp"

#include <sys/mount.h>
#include <syslog.h>

#include <cerrno>

// Mounts a boot partition (ext2, else vfat) at mountpoint, creating it.
// A mount point already in use (EBUSY) fails without a message.
int VORNBootDeviceMount(const char *dev, const char *mountpoint)
{
    if (!dev || !mountpoint) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (VLIBCExec("/bin/mkdir", "-p", mountpoint, nullptr, nullptr) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", VLIB_UNIT, __LINE__);
        return -1;
    }
    if (mount(dev, mountpoint, "ext2", MS_SILENT, nullptr) == 0)
        return 0;
    if (errno == EBUSY)
        return -1;
    if (mount(dev, mountpoint, "vfat", MS_SILENT, nullptr) == 0)
        return 0;
    if (errno == EBUSY)
        return -1;
    syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", VLIB_UNIT, __LINE__, dev,
           mountpoint, errno);
    return -1;
}
