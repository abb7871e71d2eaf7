// The factory partition (boot partition 1): bootloader, EFI startup script
// and flash-image updater replaced when the running system is old enough or
// the patch brings a newer GRUB, each checked against the manifest copied
// beside it.
#include "factory.h"
#include "log.h"
#include "updater.h"
#include "vlib.hpp"


#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kUnit[] = "updater";
constexpr char kMount[] = VORN_BOOT_MOUNT_POINT;
constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr char kManifest[] = "checksum.vorn";
constexpr char kBootLoader[] = "VornBootLoader.efi";
constexpr char kStartup[] = "startup.nsh";
constexpr char kFlashUpdater[] = "FvUpdateSpi.efi";
constexpr char kGrubVer[] = "GRUB_VER";
constexpr char kEfiDir[] = "EFI/boot/";
// The manifest lines a pass collects (a fixed name in /tmp).
constexpr char kCollected[] = "/tmp/checksum.vorn.boot1";

constexpr long kBootLoaderBuildLimit = 5598;
constexpr long kStartupBuildLimit = 2215;
constexpr long kFlashUpdaterBuildLimit = 3760;
// Stand-ins for a file the patch lacks (or a model without the flash-image
// updater): each keeps its step from being taken by its own rule.
constexpr long kNoBootLoaderGrub = 5599;
constexpr long kNoStartupBuild = 2216;
constexpr long kNoFlashUpdaterBuild = 3761;
constexpr long kBadOldGrub = UPDT_GRUB_UNREADABLE_OLD;
constexpr long kBadNewGrub = UPDT_GRUB_UNREADABLE_NEW;
constexpr const char *kFlashUpdaterModels[] = {"QL100+", "QL100x+", "QL200+", "QL200x+"};
constexpr int kAttempts = 5;
constexpr int kFailed = 21;

// Set when a mount of the factory partition met a boot lock that another
// process did not release, or a file system that needs a repair by hand:
// the partition is there and its work still to do, and a further mount
// would only wait as long again, or be refused again.
bool gLockKept = false;

// The factory partition, mounted while this lives or until umount(). Only a
// mount that succeeded is undone: a failed one has already given the lock
// back, and unmounting then would take down another holder's mount.
class Boot1 {
public:
    // What interrupted runs left under the temporary names is cleared at
    // once.
    Boot1() : mounted_(VORNBoot1Mount() == 0)
    {
        if (mounted_) {
            UPDTClearTemporaries(kMount, {kGrubVer, kStartup, kFlashUpdater, kManifest});
            UPDTClearTemporaries(std::string(kMount) + "/" + kEfiDir, {kBootLoader, kManifest});
        } else if (VLIBCErrGet() == VLIB_ERR_BUSY || VLIBCErrGet() == VLIB_ERR_NEEDS_REPAIR) {
            gLockKept = true;
        }
    }
    ~Boot1() { umount(); }
    Boot1(const Boot1 &) = delete;
    Boot1 &operator=(const Boot1 &) = delete;

    bool mounted() const { return mounted_; }
    int umount()
    {
        if (!mounted_)
            return 0;
        mounted_ = false;
        return VORNBoot1Umount();
    }

private:
    bool mounted_;
};

// Runs a command line through the shell: its exit status, -1 when it could
// not be built or run, or was killed.
__attribute__((format(printf, 1, 2))) int shell(const char *format, ...)
{
    char cmd[4096];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(cmd, sizeof cmd, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd)
        return -1;
    return UPDTShellStatus(cmd);
}

// Copies a file of the patch to target on the mounted partition through a
// replacement, made durable empty before the copy (see replace.cpp) and
// durable once published; the command's exit status, or -1.
int copyInto(const char *cmdFormat, const char *from, const std::string &target, vlib::Replacement *out)
{
    char cmd[4096];
    if (!UPDTCopyBegin(from, target.c_str(), out) || VLIBCDirSync(kMount) != 0) {
        out->end();
        return -1;
    }
    return UPDTCopyInto(cmdFormat, from, target.c_str(), out, cmd, UPDTShellStatus);
}

// Puts the copies into place, the manifest (the last one) once the files it
// vouches for are durable (UPDTReplaceSet).
bool publish(std::initializer_list<vlib::Replacement *> copies, const std::string &dir)
{
    return UPDTReplaceSet(copies, dir.c_str());
}

// The mounted partition's GRUB version; a partition without its version
// file first gets the patch's.
long partitionGrubVersion()
{
    const std::string path = std::string(kMount) + "/" + kGrubVer;
    if (!VLIBCFileExist(path.c_str())) {
        UPDT_LOG("GRUB version file %s does not exist", path.c_str());
        if (!VLIBCFileExist(kGrubVer)) {
            UPDT_LOG("new GRUB version file does not exist");
            return kBadOldGrub;
        }
        vlib::Replacement copy;
        if (copyInto("cp -af %s %s", kGrubVer, path, &copy) == 0)
            publish({&copy}, kMount);
    }
    long version;
    if (!UPDTReadGrubVersion(path.c_str(), kBadOldGrub, &version)) {
        UPDT_LOG("Failed to get old GRUB version");
        return kBadOldGrub;
    }
    return version;
}

long oldGrubVersion()
{
    Boot1 boot;
    long version = kBadOldGrub;
    if (boot.mounted())
        version = partitionGrubVersion();
    else
        UPDT_LOG("Failed to mount factory partition");
    if (boot.umount() != 0)
        UPDT_LOG("Failed to unlock factory partition");
    return version;
}

long newGrubVersion()
{
    if (!VLIBCFileExist(kGrubVer)) {
        UPDT_LOG("GRUB version file does not exist");
        return kBadNewGrub;
    }
    long version;
    if (!UPDTReadGrubVersion(kGrubVer, kBadNewGrub, &version)) {
        UPDT_LOG("Failed to get build number");
        return kBadNewGrub;
    }
    return version;
}

// Collects the patch manifest's lines for file into the scratch manifest
// (a fixed name in /tmp), starting it anew (">") or adding to it (">>").
int collect(const char *file, bool append)
{
    char grep[512];
    snprintf(grep, sizeof grep, "/bin/grep -i %s %s", file, kManifest);
    const int rc = UPDTShellStatusInto(grep, kCollected, append);
    if (rc != 0)
        UPDT_LOG("Failed to get checksum, Error[%d]", rc);
    return rc;
}

// The scratch manifest copied for publishing as the manifest in dir.
int copyManifest(const std::string &dir, vlib::Replacement *out)
{
    const int rc = copyInto("/bin/cp -af %s %s", kCollected, dir + kManifest, out);
    if (rc != 0)
        UPDT_LOG("Failed to update checksum, Error[%d]", rc);
    return rc;
}

// The steps of a pass on the mounted partition. Each updates result and
// returns false when the pass ends at once. Setting a bit leaves a result
// of -1 as it is. A step's file and its manifest are renamed into place
// together, once both are written: a failed step leaves the old pair.

// The bootloader, its manifest and the new GRUB_VER.
bool bootLoaderStep(int &result)
{
    if (collect(kBootLoader, false) != 0) {
        result = -1;
        return false;
    }
    const std::string dir = std::string(kMount) + "/" + kEfiDir;
    shell("/bin/mkdir -p %s/%s", kMount, kEfiDir);
    vlib::Replacement loader, manifest;
    int rc = copyInto("/bin/cp -af %s %s", kBootLoader, dir + kBootLoader, &loader);
    if (rc != 0) {
        UPDT_LOG("Failed to update GRUB, Error[%d]", rc);
        return true;
    }
    if (copyManifest(dir, &manifest) != 0 || !publish({&loader, &manifest}, dir)) {
        result = -1;
        return true;
    }
    vlib::Replacement grubVer;
    if (copyInto("cp -f %s %s", kGrubVer, std::string(kMount) + "/" + kGrubVer, &grubVer) == 0)
        publish({&grubVer}, kMount);
    result = UPDT_FACTORY_BOOTLOADER;
    return true;
}

bool startupStep(int &result, bool &written)
{
    if (collect(kStartup, false) != 0) {
        result = -1;
        return false;
    }
    const std::string dir = std::string(kMount) + "/";
    vlib::Replacement script, manifest;
    const int rc = copyInto("/bin/cp -af %s %s", kStartup, dir + kStartup, &script);
    if (rc != 0) {
        UPDT_LOG("Failed to update EFI startup script, Error[%d]", rc);
    } else if (copyManifest(dir, &manifest) != 0 || !publish({&script, &manifest}, dir)) {
        result = -1;
    } else {
        result |= UPDT_FACTORY_STARTUP;
        written = true;
    }
    return true;
}

// With append, the root manifest keeps the startup script's line.
bool flashUpdaterStep(int &result, bool append)
{
    if (collect(kFlashUpdater, append) != 0) {
        result = -1;
        return false;
    }
    const std::string dir = std::string(kMount) + "/";
    vlib::Replacement updater, manifest;
    const int rc = copyInto("/bin/cp -af %s %s", kFlashUpdater, dir + kFlashUpdater, &updater);
    if (rc != 0) {
        UPDT_LOG("Failed to update flash image updater, Error[%d]", rc);
        return false;
    }
    result |= UPDT_FACTORY_FLASH_UPDATER;
    if (copyManifest(dir, &manifest) != 0 || !publish({&updater, &manifest}, dir))
        result = -1;
    return true;
}

int writeImages(int steps)
{
    int result = 0;
    if ((steps & UPDT_FACTORY_BOOTLOADER) && !bootLoaderStep(result))
        return result;
    bool startupWritten = false;
    if ((steps & UPDT_FACTORY_STARTUP) && !startupStep(result, startupWritten))
        return result;
    if (steps & UPDT_FACTORY_FLASH_UPDATER)
        flashUpdaterStep(result, startupWritten && result >= 2);
    return result;
}

// One attempt of the group-update copy.
int specialCopy()
{
    static const struct {
        const char *file;
        const char *dir;
    } kCopies[] = {{"rd.gz", ""}, {"zImage", ""}, {"grub.conf", kEfiDir}};
    Boot1 boot;
    int result = -1;
    if (!boot.mounted()) {
        UPDT_LOG("Failed to mount factory partition");
    } else {
        result = 0;
        for (const auto &c : kCopies) {
            char target[4096];
            snprintf(target, sizeof target, "%s/%s%s", kMount, c.dir, c.file);
            if (VLIBCExecl("/bin/cp", VLIB_EXEC_KEEP_CWD, "-af", c.file, target, nullptr) != 0) {
                UPDT_LOG("Failed to update %s on vornboot1", c.file);
                result = -1;
                break;
            }
        }
    }
    if (boot.umount() != 0)
        UPDT_LOG("Failed to unlock factory partition");
    return result;
}

} // namespace

bool UPDTReadGrubVersion(const char *path, long bad, long *version)
{
    char text[32];
    if (VLIBCFileGetKeyValue(path, "GRUB_VERSION", text, sizeof text, 0) <= 0)
        return false;
    *version = strtol(text, nullptr, 10);
    if (*version < 1 || *version > 99)
        *version = bad;
    return true;
}

int UPDTFactorySteps(const UPDT_FACTORY_FACTS &facts)
{
    const bool flashModel = std::any_of(std::begin(kFlashUpdaterModels), std::end(kFlashUpdaterModels),
                                        [&](const char *name) { return strncmp(facts.model, name, strlen(name)) == 0; });
    const long oldGrub = facts.bootLoader ? facts.oldGrub : kNoBootLoaderGrub;
    const long startupKey = facts.startup ? facts.build : kNoStartupBuild;
    const long flashKey = facts.flashUpdater && flashModel ? facts.build : kNoFlashUpdaterBuild;
    int steps = 0;
    if (facts.build <= kBootLoaderBuildLimit || oldGrub < facts.newGrub)
        steps |= UPDT_FACTORY_BOOTLOADER;
    if (startupKey <= kStartupBuildLimit)
        steps |= UPDT_FACTORY_STARTUP;
    if (flashKey <= kFlashUpdaterBuildLimit)
        steps |= UPDT_FACTORY_FLASH_UPDATER;
    return steps;
}

int UPDTUpdateFactoryImages(void)
{
    gLockKept = false;
    char model[32];
    if (VLIBCHwVersionGet(model, sizeof model) != 0) {
        UPDT_LOG("Failed to get HW version");
        return 0;
    }
    const bool bootLoader = VLIBCFileExist(kBootLoader);
    const bool startup = VLIBCFileExist(kStartup);
    const bool flashUpdater = VLIBCFileExist(kFlashUpdater);
    if (!bootLoader)
        UPDT_LOG("GRUB upgrade needed file does not exist");
    if (!startup)
        UPDT_LOG("Efi startup script upgrade needed file does not exist");
    if (!flashUpdater)
        UPDT_LOG("Flash-image-updater upgrade needed file does not exist");

    char buildText[1024];
    if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", buildText, sizeof buildText, 0) <= 0) {
        UPDT_LOG("Failed to get build number");
        return 0;
    }
    UPDT_FACTORY_FACTS facts;
    facts.build = strtol(buildText, nullptr, 10);
    facts.bootLoader = bootLoader;
    facts.startup = startup;
    facts.flashUpdater = flashUpdater;
    facts.oldGrub = bootLoader ? oldGrubVersion() : 0;
    facts.newGrub = newGrubVersion();
    facts.model = model;
    const int steps = UPDTFactorySteps(facts);

    Boot1 boot;
    if (!boot.mounted()) {
        UPDT_LOG("Failed to mount factory partition");
        return gLockKept ? -1 : 0;
    }
    const int result = writeImages(steps);
    if (boot.umount() != 0)
        UPDT_LOG("Failed to unlock boot partition");
    return result;
}

int VORNFactoryVerifyPatch(int mask)
{
    if (mask == 0) {
        UPDT_LOG_ROUTINE("VORNFactoryVerifyPatch", "invalid parameters.");
        return -1;
    }
    char efi[4096];
    snprintf(efi, sizeof efi, "%s/%s", kMount, kEfiDir);
    if (((mask & UPDT_FACTORY_BOOTLOADER) && VLIBCChecksumVerify(efi) != 0) ||
        (mask > UPDT_FACTORY_BOOTLOADER && VLIBCChecksumVerify(kMount) != 0)) {
        UPDT_LOG_ROUTINE("VORNFactoryVerifyPatch", "fail to verify checksum.");
        return -1;
    }
    return 0;
}

int UPDTUpdateFactoryPartition(int *stop)
{
    if (!stop) {
        UPDT_LOG("Error parameter");
        return kFailed;
    }
    *stop = 0;
    gLockKept = false;
    int result = 0;
    for (int attempt = 0; attempt < kAttempts && !gLockKept; attempt++) {
        const int mask = UPDTUpdateFactoryImages();
        if (mask == 0)
            return 0;
        if (mask < 0) {
            UPDT_LOG_PRIO(LOG_INFO, "failed to update factory partition, retry %d", attempt);
            result = mask;
            continue;
        }
        Boot1 boot;
        if (!boot.mounted()) {
            UPDT_LOG("Failed to mount factory partition");
            result = kFailed;
            continue;
        }
        if (VORNFactoryVerifyPatch(mask) == 0)
            return 0;
        boot.umount();
        UPDT_LOG("failed to verify images, retry %d", attempt);
        if (gSettings.groupUpdate) {
            *stop = 1;
            return kFailed;
        }
        result = kFailed;
    }
    return result;
}

int UPDTSpecialUpdateFactoryPartition(void)
{
    gLockKept = false;
    for (int attempt = 0; attempt < kAttempts && !gLockKept; attempt++) {
        if (specialCopy() == 0)
            return 0;
        UPDT_LOG_PRIO(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
    }
    return -1;
}
