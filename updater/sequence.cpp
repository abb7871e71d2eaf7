// The full update: the order of its stages, and how a run ends.
#include "updater.h"
#include "log.h"
#include "vlib_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr char kUnit[] = "updater";
constexpr char kVersionFile[] = "/etc.defaults/VERSION";

// Enters the patch directory: the directory of argv[0], else "upd@te" on
// the volume; the setting then holds its absolute path.
int enterPatchDirectory(const char *argv0)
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

} // namespace

int UPDTFailureExit(int code, char letter, vlib::Fd *savedDir)
{
    if (savedDir && *savedDir) {
        if (fchdir(savedDir->get()) != 0)
            code = 2;
        savedDir->reset();
    }
    char build[16] = "";
    if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof build, 0) < 0) {
        UPDT_LOG_LIB("Failed to get build number");
    } else if (strcmp(build, "7135") == 0) {
        UPDT_LOG("Start reset reason for v.%s ", build);
        UPDT_LOG("withdrawing the upgrade mark is not available in this build");
    } else {
        UPDT_LOG("No need to reset reason for v.%s ", build);
    }
    char text[64];
    snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", code);
    UPDT_LOG("%s", text);
    UPDTWriteUpdateLog(text);
    UPDTSetProgress(letter, -code);
    return code;
}

int UPDTFullUpdate(const char *argv0)
{
    vlib::Fd savedDir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!savedDir) {
        UPDT_LOG("fail to open current directory. errno=%d, %s", errno, strerror(errno));
        return UPDTFailureExit(1, 'A', nullptr);
    }
    if (enterPatchDirectory(argv0) != 0)
        return UPDTFailureExit(3, 'A', &savedDir);

    UPDT_LOG("the update stages after entering the patch directory are not available in this "
             "build (patch directory %s)",
             gSettings.patchDir);
    return UPDTFailureExit(1, 'A', &savedDir);
}
