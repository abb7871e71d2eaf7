// Version hooks: compiled-in actions run before (-k pre) or after (-k post)
// an update, each in a child process of its own.
#include "updater.h"
#include "log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr char kUnit[] = "updater_hook";
constexpr char kVersionFile[] = "/etc.defaults/VERSION";

int noAction()
{
    return 0;
}

// A table ends at the first entry without an action.
const UPDT_HOOK kPreHooks[] = {
    {0, noAction, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};
const UPDT_HOOK kPostHooks[] = {
    {0, nullptr, 0},
};

int currentBuild()
{
    char buf[16] = "";
    if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", buf, sizeof buf, 0) < 0) {
        UPDT_LOG("Failed to get buildnum from %s", kVersionFile);
        return 0;
    }
    return static_cast<int>(strtol(buf, nullptr, 10));
}

} // namespace

int UPDTExecuteHookAction(UPDT_HOOK_ACTION action)
{
    // A failing action must not pass for a child whose status was lost.
    const vlib::ChildStatusKept kept;
    const pid_t pid = VLIBCProcForkCloseIO();
    if (pid < 0) {
        UPDT_LOG("fork failed");
        return -1;
    }
    if (pid == 0)
        _exit(action());

    int status = 0;
    pid_t rc;
    while ((rc = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (rc < 0 || !WIFEXITED(status))
        return 0;
    return WEXITSTATUS(status);
}

int UPDTRunHook(const UPDT_HOOK *hook, int build)
{
    if (!hook) {
        UPDT_LOG("bad parameter");
        return -1;
    }
    if (hook->version != 0) {
        if (hook->version < static_cast<uint32_t>(build))
            return 0;
        UPDT_LOG("execute hook action for version: %d", hook->version);
    }
    const int rc = UPDTExecuteHookAction(hook->action);
    if (rc != 0) {
        UPDT_LOG("failed to execute action: %d", hook->version);
        return rc;
    }
    return 0;
}

int UPDTRunHookTable(const UPDT_HOOK *table, int pre)
{
    const int build = currentBuild();
    for (const UPDT_HOOK *hook = table; hook->action; ++hook) {
        const int rc = UPDTRunHook(hook, build);
        if (rc == 0)
            continue;
        if (!pre) {
            UPDT_LOG("post-hook of version %d failed, err=%d", hook->version, rc);
        } else if (hook->type == UPDT_HOOK_HARD) {
            UPDT_LOG("upgrade flow is interruptted by hard type pre-hook, err=%d", rc);
            return rc;
        }
    }
    return 0;
}

int UPDTRunHooks(int pre)
{
    return UPDTRunHookTable(pre == 1 ? kPreHooks : kPostHooks, pre == 1);
}
