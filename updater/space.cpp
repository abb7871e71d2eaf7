// Space checks of an update: the system partition must hold the new root
// archive, an internal data volume the package set.
#include "analysis.h"
#include "updater.h"
#include "log.h"
#include "vlib.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cstdio>

namespace {

constexpr char kUnit[] = "updater";
constexpr char kRaidDevice[] = "/dev/md0";
constexpr char kSystemDisk[] = "/dev/sda";
constexpr uint64_t kSystemMarginKiB = 10240;
// The new system grows a first partition of one of these sizes (sectors)
// when the third partition starts beyond kResizeLastStart.
constexpr unsigned long kResizeLastStart = 1333331;
constexpr int64_t kGrowableSectors[] = {530082, 273042};
constexpr unsigned long kGrownKiB = 361431;

} // namespace

uint64_t UPDTSpaceNeeded(int64_t sizeKiB, unsigned factor, uint64_t marginKiB)
{
    uint64_t needed;
    if (__builtin_mul_overflow(static_cast<uint64_t>(sizeKiB), factor, &needed) ||
        __builtin_add_overflow(needed, marginKiB, &needed))
        return UINT64_MAX;
    return needed;
}

bool UPDTSystemPartitionHolds(uint64_t capacityKiB, int64_t extractKiB)
{
    return capacityKiB >= UPDTSpaceNeeded(extractKiB, 1, kSystemMarginKiB);
}

bool UPDTVolumeHolds(uint64_t freeKiB, int64_t packageKiB)
{
    return UPDTSpaceNeeded(packageKiB, 2, 0) < freeKiB;
}

int UPDTCheckSystemPartitionSize(int64_t extractKiB)
{
    unsigned long capacity;
    if (VLIBCConfSupportRaid()) {
        const vlib::Fd fd(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            UPDT_LOG("Failed to open [%s]", kRaidDevice);
            return 0;
        }
        uint64_t bytes = 0;
        if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
            UPDT_LOG("Failed to ioctl get size [BLKGETSIZE64]");
            return 0;
        }
        capacity = bytes >> 10;
    } else {
        unsigned long start = 0, type = 0;
        const long sectors = VLIBCDiskPartitionInfoGet(1, kSystemDisk, &start, &type);
        if (sectors < 0) {
            UPDT_LOG("RCPartitionConfigs(/dev/sda1) failed");
            return 0;
        }
        capacity = UPDTIsSystemPartitionResizeable(sectors) ? kGrownKiB : sectors / 2;
    }
    if (!UPDTSystemPartitionHolds(capacity, extractKiB)) {
        const uint64_t needed = UPDTSpaceNeeded(extractKiB, 1, kSystemMarginKiB);
        UPDT_LOG("System Partition is not sufficient. (%lu < %llu)", capacity,
                 static_cast<unsigned long long>(needed));
        return 0;
    }
    return 1;
}

int UPDTIsSystemPartitionResizeable(int64_t sectors)
{
    unsigned long start = 0, type = 0;
    if (VLIBCDiskPartitionInfoGet(3, kSystemDisk, &start, &type) < 0) {
        UPDT_LOG("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (start <= kResizeLastStart) {
        UPDT_LOG("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return 0;
    }
    for (const int64_t growable : kGrowableSectors)
        if (sectors == growable)
            return 1;
    return 0;
}

// Looks for an internal volume (read-write "/volume<n>") with more free KiB
// than twice the package set; volumes of other kinds are counted as external.
// With no internal volume at all there is nothing to check. Logs under the
// caller's unit and tag. *shortage tells a measured shortage from a failure
// to measure.
int UPDTCheckVolumeSpace(const char *kUnit, const char *tag, const UPDT_PATCH_VERSION *patch,
                         bool *shortage)
{
    *shortage = false;
    int result = -1;
    vlib::List mounts(1024);
    const FS_PATH_FILTER filter = {"/volume", FS_MOUNT_RW};
    if (!mounts) {
        // nothing listed: the result stays -1
    } else if (VLIBCFSPathEnum(&filter, mounts.addr()) < 0) {
        UPDT_LOG("Failed to enumerate file system path, errno=%d \n", VLIBCErrGet());
    } else {
        const int count = mounts.size();
        int external = 0;
        bool found = false;
        for (int i = 0; i < count && !found; ++i) {
            const char *path = VLIBCListGet(mounts.get(), i);
            VOL_PATH_INFO info;
            if (VLIBCVolumePathParse(path, &info) != 1 || info.nType != VOL_TYPE_INTERNAL)
                ++external;
            else
                found = UPDTVolumeHolds(VLIBCFSGetFSAvailSize(path) >> 10, patch->packageextractsize);
        }
        if (found)
            result = 0;
        else if (external == count)
            result = 0;
        else
            *shortage = true;
        if (external != count)
            UPDT_LOG("[%s] Find [%d] internal volume, external volume count= [%d]", tag, count, external);
    }
    UPDT_LOG("%s, err=%d", tag, result);
    return result;
}

int CheckPackageSize(const UPDT_PATCH_VERSION *patch)
{
    if (!patch)
        return -1;
    bool shortage;
    const int result = UPDTCheckVolumeSpace(kUnit, __func__, patch, &shortage);
    if (shortage) {
        const uint64_t needed = UPDTSpaceNeeded(patch->packageextractsize, 2, 0);
        char message[256];
        snprintf(message, sizeof message,
                 "Insufficient capacity for update. Please make sure the volume has at least %.2f MB "
                 "available.",
                 static_cast<double>(needed / 1024 + 1));
        UPDTWriteExtraMessage(message);
    }
    return result;
}
