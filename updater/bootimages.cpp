// The boot image set of a patch on boot partition 2: which images the patch
// carries, saving the old ones, installing the new ones with a rebuilt
// manifest, verification and restore.
#include "bootimages.h"
#include "analysis.h"
#include "log.h"
#include "updater.h"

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
    return same(row.file, "updater") || same(row.file, "VERSION") ||
           (same(row.file, "hda1.tgz") && !gSettings.emmcBoot);
}

} // namespace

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

// Saves each carried image that is on the partition. An image the partition
// lacks has nothing to save (a restore then removes the new one); one that
// is there but cannot be saved fails the backup, since a restore would
// otherwise delete it. Every row is tried so that all failures are logged.
int UPDTBackupBootImages(const PATCHINFO *table, int count)
{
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
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", kMount, row.name);
        struct stat st;
        if (lstat(path, &st) != 0 && errno == ENOENT)
            continue;
        snprintf(cmd, sizeof cmd, "cp -f %s/%s %s/%s", kMount, q(row.name).c_str(),
                 q(gSettings.volume).c_str(), UPDT_BACKUP_DIR);
        if (system(cmd) != 0) {
            UPDT_LOG("fail to backup images. %s", cmd);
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
    snprintf(cmd, sizeof cmd, "/bin/rm -f /tmp/%s.tmp", UPDT_MANIFEST);
    (void)system(cmd);

    for (int i = 0; i < count; i++) {
        const PATCHINFO &row = table[i];
        if (row.fneedupdate != 1 || same(row.name, UPDT_MANIFEST))
            continue;
        if (isRemoval(row)) {
            snprintf(cmd, sizeof cmd, "/bin/rm -f %s/%s", kMount, q(row.file).c_str());
            UPDT_LOG("file [%s/%s] is being removed", kMount, row.file);
        } else {
            if (!smallUpdate) {
                snprintf(cmd, sizeof cmd, "/bin/grep -i %s %s >> /tmp/%s.tmp", q(row.name).c_str(),
                         UPDT_MANIFEST, UPDT_MANIFEST);
                if (system(cmd) != 0) {
                    UPDT_LOG("Fail to get checksum. [%s]", cmd);
                    return -1;
                }
                UPDT_LOG("checksum generated by [%s]", cmd);
            }
            snprintf(cmd, sizeof cmd, "/bin/cp -f %s %s", q(row.file).c_str(), kMount);
            UPDT_LOG("file [%s] is being copied to [%s]", row.file, kMount);
        }
        if (system(cmd) != 0) {
            UPDT_LOG("fail to install patch.");
            return -1;
        }
        UPDT_LOG("file [%s/%s] process done.", kMount, row.file);
    }

    if (!smallUpdate) {
        snprintf(cmd, sizeof cmd, "/bin/cp -f /tmp/%s.tmp %s/%s", UPDT_MANIFEST, kMount, UPDT_MANIFEST);
        const int rc = UPDTExecute(cmd);
        if (rc != 0) {
            UPDT_LOG("Cmd [%s] fail, ret = %d [%m]", cmd, rc);
            return -1;
        }
        UPDT_LOG("checksum file updated by [%s]", cmd);
    }
    snprintf(cmd, sizeof cmd, "/bin/sync");
    const int rc = system(cmd);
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

int UPDTRestoreBootImages(const PATCHINFO *table, int count)
{
    int result = 0;
    for (int i = 0; i < count; i++) {
        const PATCHINFO &row = table[i];
        if (row.fneedupdate != 1) {
            UPDT_LOG("Skip restoring [%s]", row.name);
            continue;
        }
        UPDT_LOG("Restoring [%s]", row.name);
        char saved[4096], target[4096];
        snprintf(saved, sizeof saved, "%s/%s/%s", gSettings.volume, UPDT_BACKUP_DIR, row.name);
        snprintf(target, sizeof target, "%s/%s", kMount, row.name);
        int rc;
        struct stat st;
        if (lstat(saved, &st) == 0) {
            // Ordinary values keep their double quotes; others are quoted whole.
            const auto arg = [](const char *v) {
                const std::string quoted = UPDTShellQuote(v);
                return quoted == v ? "\"" + quoted + "\"" : quoted;
            };
            char cmd[4096];
            snprintf(cmd, sizeof cmd, "/bin/cp -f %s %s", arg(saved).c_str(), arg(target).c_str());
            rc = system(cmd);
            UPDT_LOG("Copying file [%s] as [%s], result[%d]", saved, target, rc);
        } else {
            rc = unlink(target);
            UPDT_LOG("Removing file [%s], result[%d]", target, rc);
        }
        if (rc != 0) {
            UPDT_LOG("Restore [%s] fail, remove it from vornboot", row.name);
            result = -1;
        }
    }
    return result;
}
