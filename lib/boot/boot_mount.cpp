#include "vlib_internal.hpp"

#include <sys/mount.h>

#include <cstdio>

// op 1: take the boot lock and mount dev (NULL: boot partition 2) at the
// boot mount point; the lock stays held until the unmount (any other op),
// which unmounts whatever is mounted there and gives the lock back.
int VORNBootMount(const char *dev, int op)
{
    char path[4096];
    snprintf(path, sizeof path, "%s", dev ? dev : VORN_BOOT2_DEVICE);
    if (op == 1) {
        // Mounting goes ahead even when the lock could not be taken.
        VORNBootLock();
        if (VORNBootDeviceMount(path, VORN_BOOT_MOUNT_POINT) != 0) {
            VORNBootUnlock();
            return -1;
        }
        return 0;
    }
    umount(VORN_BOOT_MOUNT_POINT);
    VORNBootUnlock();
    return 0;
}
