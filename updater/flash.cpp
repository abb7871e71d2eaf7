// The flash stage of a full update: boot partition 2 with backup,
// verification and retries, then the factory partition and the BIOS image;
// and its rollback.
#include "flash.h"
#include "bios.h"
#include "bootimages.h"
#include "factory.h"
#include "log.h"
#include "postaction.h"
#include "vlib.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char kUnit[] = "updater";
constexpr char kBootScript[] = "uboot_do_upd.sh";
constexpr int kVerifyAttempts = 5;
constexpr unsigned kSettleSeconds = 5;

int gFlashSkipped = 0;
// Boot partition 2 holds this run's set, verified.
bool gBoot2New = false;

// Boot partition 2, mounted and locked until released or out of scope.
class Boot2 {
public:
    Boot2() = default;
    Boot2(const Boot2 &) = delete;
    Boot2 &operator=(const Boot2 &) = delete;
    ~Boot2() { release(); }

    bool mount()
    {
        mounted_ = VORNBoot2Mount() == 0;
        return mounted_;
    }
    int release()
    {
        if (!mounted_)
            return 0;
        mounted_ = false;
        return VORNBoot2Umount();
    }

private:
    bool mounted_ = false;
};

UPDT_FLASH_OUTCOME fail(UPDT_FLASH_RESULT *res, int code, char letter, bool rollback)
{
    res->code = code;
    res->letter = letter;
    return rollback ? UPDT_FLASH_FAIL_ROLLBACK : UPDT_FLASH_FAIL;
}

// Installs, then verifies after a pause with the partition mounted anew, up
// to five installs; boot is mounted on entry and on a successful return.
UPDT_FLASH_OUTCOME installAndVerify(Boot2 &boot, UPDT_FLASH_RESULT *res)
{
    for (int attempt = 0;;) {
        if (UPDTInstallBootImages(gBoot2PatchInfo, gPatchCount, gSettings.smallUpdate) != 0) {
            UPDT_LOG("failed to install images");
            if (!gSettings.groupUpdate)
                UPDTRestoreBootImages(gBoot2PatchInfo, gPatchCount);
            return fail(res, 16, 'P', false);
        }
        UPDTSetProgress('P', 60);
        if (gSettings.smallUpdate)
            return UPDT_FLASH_OK;
        boot.release();
        sleep(kSettleSeconds);
        if (!boot.mount()) {
            UPDT_LOG("fail to unlock boot partition");
            return fail(res, 21, 'P', false);
        }
        if (VORNBootVerifyPatch(VORN_BOOT_MOUNT_POINT) == 0)
            return UPDT_FLASH_OK;
        UPDT_LOG("failed to verify images, retry %d", attempt);
        if (gSettings.groupUpdate)
            return fail(res, 21, 'P', false);
        if (++attempt == kVerifyAttempts)
            return fail(res, 21, 'P', true);
    }
}

UPDT_FLASH_OUTCOME bootPartition2(UPDT_FLASH_RESULT *res)
{
    Boot2 boot;
    if (!boot.mount()) {
        UPDT_LOG("fail to unlock boot partition");
        return fail(res, 21, 'P', false);
    }
    UPDTSetProgress('P', 10);
    UPDTClearBoot2Temporaries();
    // The set of an eMMC-boot model is whole only with the root archive.
    if (gSettings.emmcBoot)
        UPDTCopyStagedArchive(gSettings.patchDir, gSettings.volume);
    if (VORNBootInitPatch(gBoot2PatchInfo, gPatchCount) != 0) {
        UPDT_LOG("fail to initialize patch info");
        return fail(res, 19, 'P', false);
    }
    UPDTSetProgress('P', 30);
    if (!gSettings.groupUpdate) {
        if (UPDTBackupBootImages(gBoot2PatchInfo, gPatchCount) != 0) {
            UPDT_LOG("failed to backup images");
            return fail(res, 15, 'P', false);
        }
        UPDTSetProgress('P', 40);
    }
    const UPDT_FLASH_OUTCOME outcome = installAndVerify(boot, res);
    if (outcome != UPDT_FLASH_OK)
        return outcome;
    gBoot2New = !gSettings.smallUpdate;
    UPDTSetProgress('P', 70);
    if (boot.release() != 0)
        UPDT_LOG("fail to lock boot partition");
    UPDTSetProgress('P', 80);
    return UPDT_FLASH_OK;
}

} // namespace

int UPDTRemoveBootFile(const char *name)
{
    Boot2 boot;
    if (!boot.mount()) {
        // A failed mount has already given the lock back; unmounting now
        // could take down another holder's mount at the mount point.
        UPDT_LOG("Failed to mount boot partition");
        return -1;
    }
    const std::string path = std::string(VORN_BOOT_MOUNT_POINT) + "/" + name;
    if (access(path.c_str(), F_OK) != 0)
        return 0;
    // Emptied and synced first: no power cut leaves its data without a name.
    if (UPDTEmptyBeforeRemoval(path))
        VLIBCDirSync(VORN_BOOT_MOUNT_POINT);
    const std::string cmd = "/bin/rm -f " + UPDTShellQuote(path.c_str());
    const int rc = system(cmd.c_str());
    if (rc != 0)
        UPDT_LOG("Failed to remove file:%s, Err[%d]", path.c_str(), WEXITSTATUS(rc));
    return rc;
}

int VORNRedBootUpdCheckAndApply(void)
{
    if (!VLIBCFileExist(kBootScript)) {
        UPDT_LOG("%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__, kBootScript);
        return 0;
    }
    char cmd[64];
    snprintf(cmd, sizeof cmd, "/bin/sh %s", kBootScript);
    // The script decides for itself; only a shell that cannot run counts.
    if (system(cmd) < 0) {
        UPDT_LOG("%s(%d):Execute %s Error", __func__, __LINE__, cmd);
        return -1;
    }
    return 0;
}

UPDT_FLASH_OUTCOME UPDTFlashUpdate(const char *argv0, vlib::Fd *savedDir, UPDT_FLASH_RESULT *res)
{
    if (VLIBCFileExist("noflashupdate")) {
        UPDT_LOG("==== Skip flash update ====");
        gFlashSkipped = 1;
        return UPDT_FLASH_SKIPPED;
    }
    UPDT_LOG("==== Start flash update ====");
    UPDT_LOG("This is X86 platform");
    if (UPDTRemoveBootFile("i211Tools.tgz") == -1 || UPDTRemoveBootFile("i211-tools.txz") == -1)
        return fail(res, 21, 'A', false);
    UPDTLoadBoot2PatchInfo();
    UPDT_LOG("The VornBoot partitions exist.");

    savedDir->reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!*savedDir) {
        UPDT_LOG("fail to open current directory. errno=%d, %s", errno, strerror(errno));
        return fail(res, 1, 'A', false);
    }
    if (UPDTEnterPatchDirectory(argv0) != 0)
        return fail(res, 3, 'A', false);
    UPDTSetProgress('A', 10);
    UPDTSetProgress('P', 0);

    if (VORNRedBootUpdCheckAndApply() != 0) {
        UPDT_LOG("fail to check if the uboot update is needed");
        return fail(res, 19, 'P', false);
    }
    const UPDT_FLASH_OUTCOME outcome = bootPartition2(res);
    if (outcome != UPDT_FLASH_OK)
        return outcome;

    int stop = 0;
    const int factory = UPDTUpdateFactoryPartition(&stop);
    if (stop)
        return fail(res, factory, 'P', false);
    if (factory != 0) {
        UPDT_LOG(UPDT_FACTORY_FAILED);
        return fail(res, 21, 'P', true);
    }
    if (gSettings.groupUpdate && VLIBCFileExist(".update_vornboot1") &&
        UPDTSpecialUpdateFactoryPartition() != 0) {
        UPDT_LOG("fail to specially upgrade factory partition");
        return fail(res, 21, 'P', true);
    }
    // A copy that failed (any result but 0 and 1) is no up-to-date BIOS
    // either: the image the firmware is to apply is not in place.
    const int bios = UPDTUpdateBios();
    if (bios != 0 && bios != 1) {
        UPDT_LOG("fail to upgrade BIOS");
        return fail(res, 21, 'P', true);
    }
    if (bios == 1) {
        UPDTSetProgress('P', 90);
        sleep(kSettleSeconds);
    }
    UPDTSetProgress('P', 100);
    UPDT_LOG("==== Finish flash update ====");
    gFlashSkipped = 0;
    return UPDT_FLASH_OK;
}

void UPDTRollbackFlash(void)
{
    if (!gFlashSkipped && !gSettings.groupUpdate) {
        if (VORNBoot2Mount() != 0) {
            // The backup stays for a later attempt.
            UPDT_LOG("fail to rollback flash (mount)");
            return;
        }
        UPDTClearBoot2Temporaries();
        // Only what this run changed and could not undo is a failure.
        if (UPDTRollbackBios() == 0 && UPDTBiosLeftChanged())
            UPDT_LOG("fail to rollback bios");
        // The set on the partition and the system staged for the next boot
        // go together: the running system's set with nothing staged, or the
        // set of an earlier update with the system it staged, left in place.
        // What is still set aside of the earlier system comes back first
        // (what cannot stays for the next run, which puts it back). Then
        // what this run staged is taken back; where it cannot be (a volume
        // turned read-only), nor made uninstallable, the partition keeps
        // this run's set, which goes with it.
        const bool aside = !UPDTBringBackSetAside(gSettings.volume, gSettings.patchDir);
        const UPDT_BACKUP_SET whose = UPDTBackupSetOwner();
        bool keepNew = false;
        if (whose == UPDT_BACKUP_STAGED_SET) {
            UPDT_LOG("the set put back is the one of the update staged on %s, which stays staged",
                     gSettings.volume);
        } else {
            if (whose == UPDT_BACKUP_STAGED_SET_CHANGED)
                UPDT_LOG("the set put back is the one of the update staged on %s before this run, whose staged "
                         "system this run replaced",
                         gSettings.volume);
            if (!aside)
                UPDTRemoveStagedFiles(gSettings.volume, gSettings.patchDir);
            keepNew = !UPDTWithdrawStaged(gSettings.volume) && gBoot2New;
        }
        bool restored = false;
        if (keepNew)
            UPDT_LOG("the system staged on %s cannot be withdrawn: boot partition 2 keeps the new set that goes "
                     "with it",
                     gSettings.volume);
        else if (!(restored = UPDTRestoreBootImages(gBoot2PatchInfo, gPatchCount) == 0))
            UPDT_LOG("fail to rollback flash (restore)");
        if (VORNBoot2Umount() != 0)
            UPDT_LOG("fail to rollback flash (unmount)");
        if (!restored) {
            // The only good set left: a later run restores from it.
            UPDT_LOG("keep %s: the saved images are not all back in place", UPDT_BACKUP_DIR);
            return;
        }
        if (aside) {
            // Its mark knows the items set aside: the next run brings them
            // back by it.
            UPDT_LOG("keep %s: the system staged with its set stays set aside", UPDT_BACKUP_DIR);
            return;
        }
    }
    UPDTRemoveBackupFolder();
}
