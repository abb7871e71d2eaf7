// The full update: the order of its stages, what each is given, and what a
// failure costs.
#include "completion.h"
#include "flash.h"
#include "analysis.h"
#include "log.h"
#include "postaction.h"
#include "vlib.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kUnit[] = "updater";
constexpr char kManUtil[] = "updater_manutil";

// A small update checks only that the patch is built for this model.
bool sameModel()
{
    UPDT_SYSTEM_VERSION sys = {};
    int err = 0;
    if (UPDTGetSystemVersion("/", &sys, &err) != 0)
        return false;

    char path[512];
    snprintf(path, sizeof path, "%s/VERSION", gSettings.patchDir);
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IRUSR) || st.st_size == 0) {
        UPDT_LOG("the file [%s] is not exist", path);
        return false;
    }
    char unique[129] = "";
    if (VLIBCFileGetKeyValue(path, "unique", unique, sizeof unique, 0) < 1) {
        UPDT_LOG("Fail to Read Patch Unique");
        return false;
    }
    if (!UPDTSameModel(sys.unique, unique)) {
        UPDT_LOG("Org Unique = [%s], New Unique=[%s]", sys.unique, unique);
        return false;
    }
    return true;
}

// The patch's own tool, when it carries one; its failure is only logged.
void runManUtil()
{
    if (!VLIBCFileExist(kManUtil))
        return;
    UPDT_LOG("%s exist, execute %s", kManUtil, kManUtil);
    char path[512];
    snprintf(path, sizeof path, "%s/%s", gSettings.patchDir, kManUtil);
    if (VLIBCExec(path, gSettings.patchDir, gSettings.volume, nullptr, nullptr) != 0)
        UPDT_LOG("Fail to execute %s", path);
}

// Backup of the patch for system migration and staging of the new system;
// 0, or the exit code of a failure that asks for the rollback.
int postAction(const UPDT_PATCH_VERSION &patch)
{
    UPDTSetProgress('C', 0);
    if (gSettings.smallUpdate || gSettings.groupUpdate) {
        UPDTSetProgress('C', 100);
        UPDT_LOG("==== Finish updater post-action ====");
        return 0;
    }
    if (!VLIBCConfIsUsbBox() && UPDTBackupImagesForMigration() != 0 && VLIBCConfSupportDualHead()) {
        UPDT_LOG("Failed to backup image");
        return 61;
    }
    // The staging cleans up after itself, reports progress 100 and closes
    // the stage in the log.
    return UPDTPostAction(gSettings.patchDir, gSettings.volume, &patch, gSettings.extract);
}

} // namespace

int UPDTEnterPatchDirectory(const char *argv0)
{
    const char *slash = strrchr(argv0, '/');
    if (slash)
        snprintf(gSettings.patchDir, sizeof gSettings.patchDir, "%.*s",
                 static_cast<int>(slash - argv0), argv0);
    else
        snprintf(gSettings.patchDir, sizeof gSettings.patchDir, "%s/upd@te", gSettings.volume);
    // "/updater" names the root directory.
    if (chdir(gSettings.patchDir[0] ? gSettings.patchDir : "/") != 0) {
        UPDT_LOG("fail to chdir, errno = %d, %s", errno, strerror(errno));
        return -1;
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd))
        snprintf(gSettings.patchDir, sizeof gSettings.patchDir, "%.255s", cwd);
    return 0;
}

int UPDTFullUpdate(const char *argv0)
{
    vlib::Fd savedDir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!savedDir) {
        UPDT_LOG("fail to open current directory. errno=%d, %s", errno, strerror(errno));
        return UPDTFailureExit(1, 'A', nullptr);
    }
    if (UPDTEnterPatchDirectory(argv0) != 0)
        return UPDTFailureExit(3, 'A', &savedDir);
    // What an interrupted run set aside of an earlier update's staged
    // system comes back first: the set on boot partition 2 may go with it.
    // Then what such a run left under its temporary names on the volume (a
    // whole decompressed archive, say) would count against the checks of
    // free space. The refusal of the analysis shows the errno the analysis
    // left, not the one this look leaves.
    const int errnoBefore = errno;
    if (UPDTVolumeRootKind(gSettings.volume) != UPDT_VOLUME_SHARED) {
        if (UPDTBringBackSetAside(gSettings.volume, gSettings.patchDir))
            UPDTClearStagedLeftovers(gSettings.volume);
    }
    errno = errnoBefore;

    UPDT_PATCH_VERSION patch = {};
    if (gSettings.smallUpdate) {
        if (!sameModel()) {
            UPDT_LOG("fail to analyze smallupdate Unique");
            return UPDTFailureExit(12, 'A', &savedDir);
        }
    } else if (!gSettings.groupUpdate) {
        const int rc = UPDTAnalyzePatch(gSettings.networkInstall, &patch);
        if (rc != 0) {
            UPDT_LOG("fail to analyze, error = %d, %s", rc, strerror(errno));
            return UPDTFailureExit(rc, 'A', &savedDir);
        }
    }
    runManUtil();

    UPDT_FLASH_RESULT flash = {};
    switch (UPDTFlashUpdate(argv0, &savedDir, &flash)) {
    case UPDT_FLASH_OK:
    case UPDT_FLASH_SKIPPED:
        break;
    case UPDT_FLASH_FAIL_ROLLBACK:
        UPDTRollbackFlash();
        return UPDTFailureExit(flash.code, flash.letter, &savedDir);
    case UPDT_FLASH_FAIL:
        return UPDTFailureExit(flash.code, flash.letter, &savedDir);
    }

    const int code = postAction(patch);
    if (code != 0) {
        UPDTRollbackFlash();
        return UPDTFailureExit(code, 'C', &savedDir);
    }
    return UPDTComplete(gSettings.sLetter, &savedDir);
}
