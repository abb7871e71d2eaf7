// Running command lines through the shell.
#include "updater.h"
#include "log.h"
#include "vlib.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// The spawned shell gets the updater's own environment through this.
extern char **environ;

namespace {

constexpr char kUnit[] = "updater";
// Lets a unique_ptr release an FS_INFO through VLIBCFSInfoFree; a null pointer is never passed to
// it.
struct FsInfoFree {
    void operator()(FS_INFO *info) const { VLIBCFSInfoFree(info); }
};

} // namespace

// Exit code of the shell (0 to 255); -1 when the shell could not run or was ended by a signal.
int UPDTShellStatus(const char *cmd)
{
    const int status = system(cmd);
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int UPDTShellStatusInto(const char *cmd, const char *file, bool append)
{
    if (!cmd)
        return -1;
    // The descriptor closes when the function returns; the child holds its own duplicate on
    // standard output, so nothing leaks into it.
    const vlib::Fd out(VLIBCFixedOpen(file, O_WRONLY | (append ? O_APPEND : O_TRUNC), 0644));
    if (!out)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes to the file; standard error stays the updater's.
    posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(cmd),
                          nullptr};
    pid_t pid;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status;
    // A wait cut short by a signal is retried, so the child is always reaped unless waitpid fails
    // otherwise.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string UPDTShellQuote(const char *value)
{
    // A value made only of these characters passes unquoted; anything else is wrapped in single
    // quotes, each quote inside becoming '\'' (it's gives 'it'\''s'), and a null or empty value
    // gives ''.
    static const char kPlain[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
    if (value && *value && value[strspn(value, kPlain)] == '\0')
        return value;
    std::string quoted = "'";
    for (const char *p = value ? value : ""; *p; ++p)
        quoted += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
    return quoted + "'";
}

// The raw wait status of system, not decoded as UPDTShellStatus does.
int UPDTShellResult(const char *cmd)
{
    return system(cmd);
}

bool UPDTCopyBegin(const char *from, const char *to, vlib::Replacement *out)
{
    struct stat st;
    // The copy takes the source's permission bits, or 0644 when the source cannot be stat'ed.
    return out->beginFixed(to, stat(from, &st) == 0 ? st.st_mode & 0777 : 0644);
}

// The command runs through run and quote, and cmd holds the command line even on failure, for
// logging; the copy is written under out's temporary name, sealed on success and ended on any
// failure.
int UPDTCopyInto(const char *cmdFormat, const char *from, const char *to, vlib::Replacement *out,
                 char (&cmd)[4096], int (*run)(const char *), std::string (*quote)(const char *))
{
    struct stat st;
    if (stat(from, &st) != 0 || (!out->pending() && !out->beginFixed(to, st.st_mode & 0777))) {
        out->end();
        snprintf(cmd, sizeof cmd, cmdFormat, quote(from).c_str(), quote(to).c_str());
        return -1;
    }
    snprintf(cmd, sizeof cmd, cmdFormat, quote(from).c_str(), quote(out->temp()).c_str());
    int rc = run(cmd);
    if (rc == 0 && !out->seal())
        rc = -1;
    if (rc != 0)
        out->end();
    return rc;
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
    // Network installs force the unmount; others unmount recursively.
    const char *format = gSettings.networkInstall ? "/bin/umount -f %s" : "/bin/umount -R %s";
    const int n = snprintf(cmd, sizeof cmd, format, UPDTShellQuote(mountPoint).c_str());
    // A command line cut short by the buffer is never run.
    if (n < 0 || static_cast<size_t>(n) >= sizeof cmd)
        return -1;
    const int status = UPDTShellStatus(cmd);
    // A command that could not run or failed must not leave the partition
    // mounted for the rest of the run and beyond: it is unmounted directly.
    FS_INFO *raw = nullptr;
    VLIBCFSInfoGet(mountPoint, &raw);
    const std::unique_ptr<FS_INFO, FsInfoFree> info(raw);
    if (status != 0 && info) {
        UPDT_LOG("%s still mounted after [%s] (status %d): unmount it directly", mountPoint, cmd, status);
        // A plain unmount first, then a lazy detach; UMOUNT_NOFOLLOW keeps a symbolic link at the
        // mount point from being followed. The command's status is returned either way.
        if (umount2(mountPoint, UMOUNT_NOFOLLOW) != 0 && umount2(mountPoint, UMOUNT_NOFOLLOW | MNT_DETACH) != 0)
            UPDT_LOG("failed to unmount %s (errno:%d)", mountPoint, errno);
    }
    return status;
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
    // Only the same device counts as mounted; a different one found there is mounted over.
    if (info && strcmp(info->szDevice, device) == 0) {
        UPDT_LOG("already mounted. dev=%s, path=%s", device, UPDT_ROOT_MOUNT);
        return 0;
    }
    const int n = snprintf(cmd, sizeof cmd, "/bin/mount %s %s", UPDTShellQuote(device).c_str(), UPDT_ROOT_MOUNT);
    // A command line too long for the buffer counts as a failure (-1).
    status = n < 0 || static_cast<size_t>(n) >= sizeof cmd ? -1 : UPDTShellStatus(cmd);
    if (status != 0) {
        UPDT_LOG("mount root partition failed. devPath=%s, path=%s", device, UPDT_ROOT_MOUNT);
        return status;
    }
    return 0;
}
