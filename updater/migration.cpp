// The recovery copy of the patch's small files on the system partition, which
// "updater -a" checks and a system migration installs from.
#include "postaction.h"
#include "updater.h"
#include "log.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr char kUnit[] = "updater";
// The system partition's "/.vorn/patch", reached while the partition is mounted at "/tmpRoot".
constexpr char kBackupDir[] = "/tmpRoot/.vorn/patch";
// The gathered manifest lines wait here and are copied into the backup as its "checksum.vorn" once
// every file is in.
constexpr char kCollected[] = "/tmp/checksum.vorn.recover";
constexpr int kMaxFiles = 32;

using NameSlots = char[kMaxFiles][VLIB_PATCH_NAME_SLOT];

// Free space on the root left after the copy; only ever logged.
int estimateSpace(const NameSlots &names, int count)
{
    struct statfs fs;
    if (statfs(UPDT_ROOT_MOUNT, &fs) != 0) {
        UPDT_LOG("failed to statfs %s", UPDT_ROOT_MOUNT);
        UPDT_LOG("not enough space for backup vorn image.");
        return -1;
    }
    // Free bytes are block size times available blocks: 4096 × 1000 gives 4096000.
    long long left = static_cast<long long>(fs.f_bsize) * static_cast<long long>(fs.f_bavail);
    for (int i = 0; i < count; i++) {
        struct stat st;
        // A file that cannot be stat'ed ends the estimate with 0, so the backup still goes ahead.
        if (stat(names[i], &st) != 0) {
            UPDT_LOG("can't stat file %s", names[i]);
            return 0;
        }
        // st_blocks counts 512-byte units whatever the block size, so 8 blocks take 4096 bytes.
        left -= 512LL * st.st_blocks;
    }
    // A shortfall is only logged: the result stays 0 and the copy is still tried.
    if (left < 0)
        UPDT_LOG("not enough space.");
    return 0;
}

// Copies the listed files and collects their manifest lines. The names come
// from the patch: after "--" a name such as "-r" is never taken for an
// option.
int copyFiles(const NameSlots &names, int count)
{
    char cmd[4096];
    for (int i = 0; i < count; i++) {
        if (VLIBCExecl("/bin/cp", VLIB_EXEC_KEEP_CWD, "-f", "--", names[i], kBackupDir,
                       static_cast<const char *>(nullptr)) != 0) {
            UPDT_LOG("fail to backup image files. file(%s), to path(%s)", names[i], kBackupDir);
            return -1;
        }
        // Looks up the file's line in the patch's manifest, case-insensitively. The name is
        // shell-quoted because it comes from the patch.
        const int n = snprintf(cmd, sizeof cmd, "/bin/grep -i -- %s %s",
                               UPDTShellQuote(names[i]).c_str(), "checksum.vorn");
        // A command cut short by the buffer is never run and counts as failure -1.
        const int status = n > 0 && static_cast<size_t>(n) < sizeof cmd
                               ? UPDTShellStatusInto(cmd, kCollected, true)
                               : -1;
        if (status != 0) {
            UPDT_LOG("failed to get checksum, file(%s), Error[%d]", names[i], status);
            return -1;
        }
    }
    char manifest[1024];
    snprintf(manifest, sizeof manifest, "%s/%s", kBackupDir, "checksum.vorn");
    if (VLIBCExecl("/bin/cp", VLIB_EXEC_KEEP_CWD, "-af", kCollected, manifest,
                   static_cast<const char *>(nullptr)) != 0) {
        UPDT_LOG("failed to update recover patch checksum");
        return -1;
    }
    return 0;
}

} // namespace

int UPDTBackupImagesForMigration(void)
{
    // Leaves the system partition unmounted on every return below.
    const UPDTRootUnmount unmount;
    NameSlots names;
    int count = 0;
    // "." is the patch directory, the current directory of the run.
    if (VLIBCSystemPatchFileGet(".", names, sizeof names, &count) != 0) {
        UPDT_LOG("fail to get system patch file names");
        return -1;
    }
    char device[32];
    if (VLIBCDiskSysDevicePathGet(device, sizeof device) != 0 ||
        UPDTMountRootPartition(device) != 0) {
        UPDT_LOG("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        return -1;
    }
    // Only a failed statfs gives -1 here.
    if (estimateSpace(names, count) != 0)
        return -1;

    char cmd[4096];
    snprintf(cmd, sizeof cmd, "/bin/rm -rf %s", kBackupDir);
    int status = UPDTShellStatus(cmd);
    // A failed clear is only logged; the copy overwrites with -f.
    if (status != 0)
        UPDT_LOG("fail to clear vorn boot folder (%s). WEXITSTATUS()=%d", kBackupDir, status);
    snprintf(cmd, sizeof cmd, "/bin/mkdir -p %s", kBackupDir);
    // Cleared so that the check below reads only what this mkdir leaves.
    errno = 0;
    status = UPDTShellStatus(cmd);
    if (status != 0 && errno != EEXIST) {
        UPDT_LOG("fail to create vorn boot folder (%s). WEXITSTATUS()=%d", kBackupDir, status);
        UPDT_LOG("fail to make vorn boot folder (%s).", kBackupDir);
        return -1;
    }

    // The gathered manifest starts empty, without lines from an earlier run.
    VLIBCFixedRemove(kCollected);
    if (copyFiles(names, count) != 0) {
        UPDT_LOG("fail to back up image to %s", kBackupDir);
        return -1;
    }
    UPDT_LOG("successfully backup image for System Migration in path (%s).", kBackupDir);
    return 0;
}
