// The boot image set of a patch on boot partition 2: which images the patch
// carries, saving the old ones, installing the new ones with a rebuilt
// manifest, verification and restore.
#include "bootimages.h"
#include "analysis.h"
#include "log.h"
#include "updater.h"
#include "vlib.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kUnit[] = "updater";
constexpr char kMount[] = VORN_BOOT_MOUNT_POINT;
// The manifest lines an install collects (a fixed name in /tmp).
constexpr char kCollected[] = "/tmp/" UPDT_MANIFEST ".tmp";
// In the backup folder once every image is saved and durable.
constexpr char kBackupComplete[] = ".complete";

// A value for a command line, quoted for the shell when it needs it.
std::string q(const char *value)
{
    return UPDTShellQuote(value);
}

bool same(const char *a, const char *b)
{
    return strcmp(a, b) == 0;
}

// The partition's copy of an image is removed instead of replaced.
bool isRemoval(const PATCHINFO &row)
{
    return UPDTBootImageIsRemoval(row, gSettings.emmcBoot);
}

} // namespace

bool UPDTBootImageIsRemoval(const PATCHINFO &row, int emmcBoot)
{
    return same(row.file, "updater") || same(row.file, "VERSION") ||
           (same(row.file, "hda1.tgz") && !emmcBoot);
}

const PATCHINFO gPatchTemplate[UPDT_PATCH_ROWS] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vender", 0, 0, 0, 0, 0, 0, 0},
    {"grub_cksum.vorn", "grub_cksum.vorn", 0, 0, 0, 0, 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 0, 0},
    {"updater", "updater", 0, 0, 0, 0, 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0, 0, 0, 0, 0},
    {UPDT_MANIFEST, UPDT_MANIFEST, 0, 0, 0, 0, 0, 0, 0},
};

PATCHINFO gBoot2PatchInfo[UPDT_PATCH_ROWS];
int gPatchCount = 0;

void UPDTLoadBoot2PatchInfo(void)
{
    memcpy(gBoot2PatchInfo, gPatchTemplate, sizeof gBoot2PatchInfo);
    gPatchCount = UPDT_PATCH_ROWS;
}

int VORNBootInitPatch(PATCHINFO *table, int count)
{
    for (int i = 0; i < count; i++) {
        PATCHINFO &row = table[i];
        struct stat st;
        if (stat(row.file, &st) == 0) {
            row.fneedupdate = 1;
            row.datalen = 512 * static_cast<int64_t>(st.st_blocks);
            continue;
        }
        if (errno != ENOENT) {
            UPDT_LOG_ROUTINE("VORNBootInitPatch", "failed to stat file %s", row.file);
            return -1;
        }
        row.fneedupdate = 0;
        if (row.required) {
            UPDT_LOG("Lake of %s for upgrade", row.file);
            return -1;
        }
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", kMount, row.file);
        if (stat(path, &st) == 0) {
            row.datalen = 512 * static_cast<int64_t>(st.st_blocks);
        } else if (errno == ENOENT) {
            row.datalen = 0;
        } else {
            UPDT_LOG("Failed to stat file %s", path);
            return -1;
        }
    }
    return 0;
}

namespace {

// The backup folder on the volume and the mark of a backup made whole.
std::string backupDir()
{
    return std::string(gSettings.volume) + "/" + UPDT_BACKUP_DIR;
}

std::string backupMark()
{
    return backupDir() + "/" + kBackupComplete;
}

// Whether two files hold the same bytes (read at the same offsets, so that
// a short read cannot make them look different).
bool sameContent(const char *a, const char *b)
{
    const vlib::Fd fa(open(a, O_RDONLY | O_CLOEXEC)), fb(open(b, O_RDONLY | O_CLOEXEC));
    struct stat sa, sb;
    if (!fa || !fb || fstat(fa.get(), &sa) != 0 || fstat(fb.get(), &sb) != 0 || sa.st_size != sb.st_size)
        return false;
    char ba[65536], bb[65536];
    for (off_t at = 0; at < sa.st_size;) {
        const ssize_t na = pread(fa.get(), ba, sizeof ba, at);
        if (na <= 0 || pread(fb.get(), bb, static_cast<size_t>(na), at) != na ||
            memcmp(ba, bb, static_cast<size_t>(na)) != 0)
            return false;
        at += na;
    }
    return true;
}

// The partition already holds every image this patch copies.
bool holdsPatchSet(const PATCHINFO *table, int count)
{
    for (int i = 0; i < count; i++) {
        const PATCHINFO &row = table[i];
        if (row.fneedupdate != 1 || isRemoval(row) || same(row.name, UPDT_MANIFEST))
            continue;
        const std::string target = std::string(kMount) + "/" + row.file;
        if (!sameContent(row.file, target.c_str()))
            return false;
    }
    return true;
}

// A whole backup left by an interrupted run is the last good set while the
// partition holds a set that does not verify (the run was cut off while
// installing) or already the set this patch installs (it was cut off
// later): the partition then has nothing better to save.
bool keepInterruptedBackup(const PATCHINFO *table, int count)
{
    struct stat st;
    if (lstat(backupMark().c_str(), &st) != 0)
        return false;
    return VLIBCChecksumVerify(kMount) != 0 || holdsPatchSet(table, count);
}

// Ordinary values in double quotes; others quoted whole for the shell.
std::string doubleQuoted(const char *value)
{
    const std::string quoted = UPDTShellQuote(value);
    return quoted == value ? "\"" + quoted + "\"" : quoted;
}

} // namespace

// Saves each carried image that is on the partition, and makes the backup
// durable before the partition is touched. An image the partition lacks has
// nothing to save (a restore then removes the new one); one that is there
// but cannot be saved fails the backup, since a restore would otherwise
// delete it. Every row is tried so that all failures are logged. The backup
// of an interrupted run is kept when it holds the last good set.
int UPDTBackupBootImages(const PATCHINFO *table, int count)
{
    const std::string dir = backupDir();
    if (keepInterruptedBackup(table, count)) {
        UPDT_LOG("keep %s of an interrupted update: the partition holds no set of its own to save",
                 UPDT_BACKUP_DIR);
        return 0;
    }
    // A folder an earlier run left there holds no backup of this partition.
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        VLIBCExec("/bin/rm", "-rf", dir.c_str(), nullptr, nullptr) != 0)
        UPDT_LOG("fail to remove %s", dir.c_str());
    char cmd[4096];
    snprintf(cmd, sizeof cmd, "/bin/mkdir -p %s/%s", q(gSettings.volume).c_str(), UPDT_BACKUP_DIR);
    if (system(cmd) != 0) {
        UPDT_LOG("fail to create %s.", UPDT_BACKUP_DIR);
        return -1;
    }
    int result = 0;
    for (int i = 0; i < count; i++) {
        const PATCHINFO &row = table[i];
        if (row.fneedupdate != 1)
            continue;
        const std::string from = std::string(kMount) + "/" + row.name;
        struct stat st;
        if (lstat(from.c_str(), &st) != 0 && errno == ENOENT)
            continue;
        vlib::Replacement copy;
        if (UPDTCopyInto("cp -f %s %s", from.c_str(), (dir + "/" + row.name).c_str(), &copy, cmd) != 0 ||
            !copy.publish()) {
            UPDT_LOG("fail to backup images. %s", cmd);
            result = -1;
        }
    }
    if (result == 0) {
        vlib::Fd mark(open(backupMark().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!mark || fsync(mark.get()) != 0 || VLIBCDirSync(dir.c_str()) != 0 ||
            VLIBCDirSync(gSettings.volume) != 0) {
            UPDT_LOG("fail to backup images. sync %s", dir.c_str());
            result = -1;
        }
    }
    return result;
}

int UPDTInstallBootImages(const PATCHINFO *table, int count, int smallUpdate)
{
    UPDT_SYSTEM_VERSION sys{};
    UPDT_PATCH_VERSION patch{};
    int err = -1;
    if (UPDTGetSystemVersion("/", &sys, &err) != 0) {
        UPDT_LOG("Failed to get sys (/) info");
        return err;
    }
    err = -1;
    if (UPDTGetPatchVersion(gSettings.patchDir, &patch, &err) != 0) {
        UPDT_LOG("Failed to get patch (%s) info", gSettings.patchDir);
        return err;
    }

    char cmd[4096];
    snprintf(cmd, sizeof cmd, "/bin/rm -f %s", kCollected);
    (void)system(cmd);

    // Every new image is written and made durable under a temporary name
    // first; then they are renamed into place in table order and the
    // manifest last, so that the partition holds a mixed set only for the
    // instant of the renames. Removals follow once the new set is in place.
    vlib::Replacement images[UPDT_PATCH_ROWS];
    for (int i = 0; i < count && i < UPDT_PATCH_ROWS; i++) {
        const PATCHINFO &row = table[i];
        if (row.fneedupdate != 1 || same(row.name, UPDT_MANIFEST) || isRemoval(row))
            continue;
        if (!smallUpdate) {
            const std::string grep = "/bin/grep -i " + q(row.name) + " " + UPDT_MANIFEST;
            snprintf(cmd, sizeof cmd, "%s >> %s", grep.c_str(), kCollected);
            if (UPDTShellStatusInto(grep.c_str(), kCollected, true) != 0) {
                UPDT_LOG("Fail to get checksum. [%s]", cmd);
                return -1;
            }
            UPDT_LOG("checksum generated by [%s]", cmd);
        }
        UPDT_LOG("file [%s] is being copied to [%s]", row.file, kMount);
        const std::string target = std::string(kMount) + "/" + row.file;
        if (UPDTCopyInto("/bin/cp -f %s %s", row.file, target.c_str(), &images[i], cmd) != 0) {
            UPDT_LOG("fail to install patch.");
            return -1;
        }
        UPDT_LOG("file [%s/%s] process done.", kMount, row.file);
    }
    vlib::Replacement manifest;
    if (!smallUpdate) {
        const std::string target = std::string(kMount) + "/" + UPDT_MANIFEST;
        const int rc =
            UPDTCopyInto("/bin/cp -f %s %s", kCollected, target.c_str(), &manifest, cmd, UPDTExecute) == 0 ? 0 : -1;
        if (rc != 0) {
            UPDT_LOG("Cmd [%s] fail, ret = %d [%m]", cmd, rc);
            return -1;
        }
    }
    for (vlib::Replacement &image : images)
        if (image.pending() && !image.publish()) {
            UPDT_LOG("fail to install patch.");
            return -1;
        }
    if (!smallUpdate) {
        if (!manifest.publish()) {
            UPDT_LOG("Cmd [%s] fail, ret = %d [%m]", cmd, -1);
            return -1;
        }
        UPDT_LOG("checksum file updated by [%s]", cmd);
    }

    for (int i = 0; i < count; i++) {
        const PATCHINFO &row = table[i];
        if (row.fneedupdate != 1 || !isRemoval(row))
            continue;
        snprintf(cmd, sizeof cmd, "/bin/rm -f %s/%s", kMount, q(row.file).c_str());
        UPDT_LOG("file [%s/%s] is being removed", kMount, row.file);
        if (system(cmd) != 0) {
            UPDT_LOG("fail to install patch.");
            return -1;
        }
        UPDT_LOG("file [%s/%s] process done.", kMount, row.file);
    }

    snprintf(cmd, sizeof cmd, "/bin/sync");
    const int rc = VLIBCDirSync(kMount) == 0 ? system(cmd) : -1;
    if (rc != 0) {
        UPDT_LOG("Cmd [%s] fail, ret = %d", cmd, rc);
        return -1;
    }
    return 0;
}

int VORNBootVerifyPatch(const char *dir)
{
    if (VLIBCChecksumVerify(dir) != 0) {
        UPDT_LOG_ROUTINE("VORNBootVerifyPatch", "fail to copy checksum file.");
        return -1;
    }
    return 0;
}

// Puts the saved images back: all copies are written first, then renamed
// into place in table order (the manifest's row is the last), then the
// images without a saved copy are removed.
int UPDTRestoreBootImages(const PATCHINFO *table, int count)
{
    int result = 0;
    vlib::Replacement copies[UPDT_PATCH_ROWS];
    bool removal[UPDT_PATCH_ROWS] = {};
    const auto failed = [&](const PATCHINFO &row) {
        UPDT_LOG("Restore [%s] fail, remove it from vornboot", row.name);
        result = -1;
    };
    for (int i = 0; i < count && i < UPDT_PATCH_ROWS; i++) {
        const PATCHINFO &row = table[i];
        if (row.fneedupdate != 1) {
            UPDT_LOG("Skip restoring [%s]", row.name);
            continue;
        }
        UPDT_LOG("Restoring [%s]", row.name);
        const std::string saved = backupDir() + "/" + row.name;
        const std::string target = std::string(kMount) + "/" + row.name;
        struct stat st;
        if (lstat(saved.c_str(), &st) != 0) {
            removal[i] = true;
            continue;
        }
        char cmd[4096];
        const int rc = UPDTCopyInto("/bin/cp -f %s %s", saved.c_str(), target.c_str(), &copies[i], cmd,
                                    UPDTShellResult, doubleQuoted);
        UPDT_LOG("Copying file [%s] as [%s], result[%d]", saved.c_str(), target.c_str(), rc);
        if (rc != 0)
            failed(row);
    }
    for (int i = 0; i < count && i < UPDT_PATCH_ROWS; i++)
        if (copies[i].pending() && !copies[i].publish())
            failed(table[i]);
    for (int i = 0; i < count && i < UPDT_PATCH_ROWS; i++) {
        if (!removal[i])
            continue;
        const std::string target = std::string(kMount) + "/" + table[i].name;
        const int rc = unlink(target.c_str());
        UPDT_LOG("Removing file [%s], result[%d]", target.c_str(), rc);
        if (rc != 0)
            failed(table[i]);
    }
    if (VLIBCDirSync(kMount) != 0)
        result = -1;
    return result;
}
