// The BIOS update: the firmware applies a "bios.ROM" found on boot
// partition 2; the updater only places it there when the running build is
// older than the board's limit.
#include "bios.h"
#include "bootimages.h"
#include "updater.h"
#include "log.h"
#include "vlib.hpp"

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kUnit[] = "updater";
constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr char kUserSettings[] = "/etc/vorninfo.conf";
constexpr char kStagedName[] = "bios.ROM";

// What this run did and has not undone.
bool gImageStaged = false;
bool gRCPowerSwitchedOn = false;

// The user's RC power setting into buf; false when it cannot be read.
bool readRCPower(char (&buf)[16])
{
    return VLIBCFileGetKeyValue(kUserSettings, "enableRCPower", buf, sizeof buf, 0) >= 1;
}

// "bios.ROM", or "bios_r2.ROM" on boards of revision r2; NULL when the
// patch lacks the image the board needs.
const char *chooseImage(char (&revision)[4])
{
    if (VLIBCExternalHwRevisionGet(revision, sizeof revision) != 0) {
        UPDT_LOG("find no hw revision file, assuming the first revision.");
        revision[0] = '\0';
    }
    const char *image = UPDTBiosImageName(revision);
    if (strcmp(revision, "r2") == 0 && !VLIBCFileExist(image)) {
        UPDT_LOG("BIOS upgrade needed file is not exist");
        return nullptr;
    }
    if (!VLIBCFileExist(image)) {
        UPDT_LOG("Bios upgrade needed file does not existed");
        return nullptr;
    }
    return image;
}

// Copies the image onto the mounted partition: 1, or the copy's raw status.
// The image is written under a temporary name and renamed into place once
// durable, so the firmware never finds part of an image.
int stageImage(const char *image)
{
    const std::string target = std::string(VORN_BOOT_MOUNT_POINT) + "/" + kStagedName;
    vlib::Replacement copy;
    char cmd[4096];
    const int status = UPDTCopyInto("/bin/cp -af %s %s", image, target.c_str(), &copy, cmd);
    const bool durable = status == 0 && copy.commit();
    // An image under its name counts as staged (for the rollback) even when
    // the partition's sync failed.
    gImageStaged = gImageStaged || copy.published();
    if (durable)
        return 1;
    UPDT_LOG("Failed to move bios rom, Err[%d]",
             status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : status);
    return status == 0 ? -2 : status;
}

} // namespace

const char *UPDTBiosImageName(const char *revision)
{
    return strcmp(revision, "r2") == 0 ? "bios_r2.ROM" : "bios.ROM";
}

int UPDTUpdateBios(void)
{
    char revision[4];
    const char *image = chooseImage(revision);
    if (!image)
        return -1;

    char build[16];
    if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof build, 0) < 1) {
        UPDT_LOG("Failed to get build number");
        return -1;
    }
    char model[32];
    if (VLIBCHwVersionGet(model, sizeof model) != 0) {
        UPDT_LOG("Failed to get HW version");
        return -1;
    }
    vlib::Fd bios(VLIBCBiosOpen());
    if (!bios) {
        UPDT_LOG("Read vornbios fail!");
        return -1;
    }

    const int board = ioctl(bios.get(), VLIB_BIOS_IOCTL_BOARD, nullptr);
    const bool rcPower = board != 2;
    const long limit = board == 2 && strncmp(model, "QL300+", 6) != 0 ? 2656 : 3761;
    if (strtol(build, nullptr, 10) >= limit) {
        UPDT_LOG("BIOS is up to date");
        return 0;
    }

    if (VORNBoot2Mount() != 0) {
        UPDT_LOG("Failed to mount boot partition");
        return -1;
    }
    UPDTClearBoot2Temporaries();
    const int result = stageImage(image);
    UPDT_LOG("Current HW Revision=%s", revision);
    if (rcPower)
        UPDTEnableRCPower();
    if (VORNBoot2Umount() != 0)
        UPDT_LOG("Failed to unlock boot partition");
    else
        UPDT_LOG("BIOS upgrade finished!");
    return result;
}

void UPDTEnableRCPower(void)
{
    UPDT_LOG("Enable RC Power");
    char setting[16];
    if (!readRCPower(setting)) {
        UPDT_LOG("Failed to get RCPower status...");
        return;
    }
    if (strcmp(setting, "no") != 0)
        return;
    UPDT_LOG("Set RCpower on");
    if (VLIBCUart2CommandSend(VLIB_UART2_RCPOWER_ON, 0, nullptr) != 0) {
        UPDT_LOG("Failed to set RCPower to on");
        return;
    }
    gRCPowerSwitchedOn = true;
    if (VLIBCFileTouch(UPDT_RCPOWER_MARKER) != 0)
        UPDT_LOG("Fail to touch file for enable RCPower");
}

int UPDTRollbackBios(void)
{
    UPDT_LOG("Recover the RCpower setting");
    char setting[16];
    if (!readRCPower(setting)) {
        UPDT_LOG("Failed to get RCPower status...");
        return 0;
    }
    if (strcmp(setting, "no") == 0) {
        if (VLIBCUart2CommandSend(VLIB_UART2_RCPOWER_OFF, 0, nullptr) != 0) {
            UPDT_LOG("Failed to set RCPower off");
            return 0;
        }
        UPDT_LOG("Set RCPower off");
        gRCPowerSwitchedOn = false;
    }
    if (unlink(UPDT_RCPOWER_MARKER) != 0) {
        UPDT_LOG("Can't remove %s", UPDT_RCPOWER_MARKER);
        return 0;
    }
    UPDT_LOG("Remove new bios ROM");
    char cmd[4096];
    snprintf(cmd, sizeof cmd, "/bin/rm -f %s/%s", VORN_BOOT_MOUNT_POINT, kStagedName);
    const int rc = system(cmd);
    if (rc == -1) {
        UPDT_LOG("Fail to remove new bios ROM");
        return 0;
    }
    // Removed only where the partition is mounted: otherwise the command
    // looked into an empty mount point.
    FS_INFO *mounted = nullptr;
    VLIBCFSInfoGet(VORN_BOOT_MOUNT_POINT, &mounted);
    if (rc == 0 && mounted)
        gImageStaged = false;
    VLIBCFSInfoFree(mounted);
    return 1;
}

bool UPDTBiosLeftChanged(void)
{
    return gImageStaged || gRCPowerSwitchedOn;
}
