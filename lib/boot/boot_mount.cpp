#include "boot_internal.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Whether something is mounted at path.
bool mounted(const char *path)
{
    FS_INFO *info = nullptr;
    VLIBCFSInfoGet(path, &info);
    const bool yes = info != nullptr;
    VLIBCFSInfoFree(info);
    return yes;
}

// With the boot lock held, a mount at the mount point can only be one that
// a holder left when it died (a live holder would hold the lock): it would
// make the new mount fail as busy until a reboot, so it goes.
void unmountStale()
{
    for (int n = 0; n < 8 && mounted(VORN_BOOT_MOUNT_POINT); n++) {
        VLIB_LOG(LOG_ERR, "unmount the stale mount at %s", VORN_BOOT_MOUNT_POINT);
        if (umount2(VORN_BOOT_MOUNT_POINT, 0) != 0 && umount2(VORN_BOOT_MOUNT_POINT, MNT_DETACH) != 0)
            return;
    }
}

} // namespace

// op 1: take the boot lock and mount dev (NULL: boot partition 2) at the
// boot mount point; the lock stays held until the unmount (any other op),
// which unmounts whatever is mounted there and gives the lock back.
int VORNBootMount(const char *dev, int op)
{
    char path[4096];
    snprintf(path, sizeof path, "%s", dev ? dev : VORN_BOOT2_DEVICE);
    if (op == 1) {
        // Mounting goes ahead when the lock could not be taken, but not when
        // it was not released: its holder may be alive and writing there.
        bool busy;
        if (vlib::boot::take(&busy) == 1) {
            unmountStale();
        } else if (busy) {
            VLIB_LOG(LOG_ERR, "%s not mounted: the boot lock was not released", path);
            VLIB_FAIL(VLIB_ERR_BUSY);
            return -1;
        }
        // A fixed name in /tmp: the mount point must be the lock holder's
        // own directory, never a link or anything someone else put there.
        if (VLIBCFixedDirMake(VORN_BOOT_MOUNT_POINT, 0755) != 0) {
            syslog(LOG_ERR, "%s(%d): failed to mkdir.", VLIB_UNIT, __LINE__);
            VORNBootUnlock();
            return -1;
        }
        if (VORNBootDeviceMount(path, VORN_BOOT_MOUNT_POINT) != 0) {
            VORNBootUnlock();
            return -1;
        }
        return 0;
    }
    // Nothing mounted there (after a failed mount) is no failure. A mount
    // that stays is detached, so that no later holder writes to it unseen,
    // and reported; the lock goes back either way, since its next taker
    // clears a stale mount.
    int result = 0;
    if (umount2(VORN_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) != 0 && errno != EINVAL && errno != ENOENT) {
        VLIB_LOG(LOG_ERR, "failed to unmount %s (errno:%d)", VORN_BOOT_MOUNT_POINT, errno);
        if (umount2(VORN_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW | MNT_DETACH) != 0)
            VLIB_LOG(LOG_ERR, "failed to detach %s (errno:%d)", VORN_BOOT_MOUNT_POINT, errno);
        result = -1;
    }
    VORNBootUnlock();
    return result;
}
