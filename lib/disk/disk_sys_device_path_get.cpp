#include "vlib_internal.hpp"

// The system partition: the RAID array on models that have one, else the
// first partition of the first disk.
int VLIBCDiskSysDevicePathGet(char *buf, int size)
{
    if (!buf || size <= 0) {
        VLIB_LOG(LOG_ERR, "out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    if (VLIBCConfSupportRaid())
        snprintf(buf, size, "%s", "/dev/md0");
    else
        snprintf(buf, size, "%s/%sa1", "/dev", "sd");
    return 0;
}
