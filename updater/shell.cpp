// Running command lines through the shell.
#include "updater.h"
#include "log.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr char kUnit[] = "updater";
struct FsInfoFree {
    void operator()(FS_INFO *info) const { VLIBCFSInfoFree(info); }
};

} // namespace

int UPDTShellStatus(const char *cmd)
{
    const int status = system(cmd);
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string UPDTShellQuote(const char *value)
{
    static const char kPlain[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
    if (value && *value && value[strspn(value, kPlain)] == '\0')
        return value;
    std::string quoted = "'";
    for (const char *p = value ? value : ""; *p; ++p)
        quoted += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
    return quoted + "'";
}

int UPDTExecute(const char *cmd)
{
    if (!cmd)
        return -1;
    const int status = system(cmd);
    if (status == -1) {
        UPDT_LOG("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, cmd, -1);
        return -1;
    }
    // A command ended by a signal counts as done.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        UPDT_LOG("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, cmd,
                 WEXITSTATUS(status));
        return -1;
    }
    return 0;
}

int UPDTUmount(const char *mountPoint)
{
    char cmd[4096];
    const char *format = gSettings.networkInstall ? "/bin/umount -f %s" : "/bin/umount -R %s";
    const int n = snprintf(cmd, sizeof cmd, format, UPDTShellQuote(mountPoint).c_str());
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd)
        return -1;
    return UPDTShellStatus(cmd);
}

int UPDTMountRootPartition(const char *device)
{
    if (!device)
        return -1;
    char cmd[4096];
    snprintf(cmd, sizeof cmd, "/bin/mkdir -p %s > /dev/null 2>&1", UPDT_ROOT_MOUNT);
    errno = 0;
    int status = UPDTShellStatus(cmd);
    if (status != 0 && errno != EEXIST) {
        UPDT_LOG("fail to make directory :%s", UPDT_ROOT_MOUNT);
        return status;
    }

    FS_INFO *raw = nullptr;
    VLIBCFSInfoGet(UPDT_ROOT_MOUNT, &raw);
    const std::unique_ptr<FS_INFO, FsInfoFree> info(raw);
    if (info && strcmp(info->szDevice, device) == 0) {
        UPDT_LOG("already mounted. dev=%s, path=%s", device, UPDT_ROOT_MOUNT);
        return 0;
    }
    const int n = snprintf(cmd, sizeof cmd, "/bin/mount %s %s", UPDTShellQuote(device).c_str(), UPDT_ROOT_MOUNT);
    status = n < 0 || static_cast<size_t>(n) >= sizeof cmd ? -1 : UPDTShellStatus(cmd);
    if (status != 0) {
        UPDT_LOG("mount root partition failed. devPath=%s, path=%s", device, UPDT_ROOT_MOUNT);
        return status;
    }
    return 0;
}
