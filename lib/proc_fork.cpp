/*
 * Forks, then applies child-side setup chosen by flag bits. In daemon mode the child forks again
 * and exits, the parent reaps it and returns 1, and only the grandchild carries on. stdio buffers
 * are flushed first, so buffered output is not written twice.
 */
#include "proc_internal.hpp"
#include "vlib_internal.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// Parent side of the double fork: the intermediate child exits at once.
int WaitIntermediate(pid_t pid)
{
    int status;
    // ECHILD counts as success, and any nonzero wait status counts as failure.
    if (vlib::WaitChild(pid, &status) < 0)
        return errno == ECHILD ? 1 : -1;
    return status == 0 ? 1 : -1;
}

void ClearEnvKeepPath()
{
    const char *path = getenv("PATH");
    const bool hasPath = path != nullptr;
    std::string saved = hasPath ? path : "";
    clearenv();
    if (hasPath)
        setenv("PATH", saved.c_str(), 1);
}

void CloseFrom3()
{
    const long max = sysconf(_SC_OPEN_MAX);
    // close_range is tried first; if it fails, each descriptor from 3 up to one below the
    // open-file limit is closed one by one.
    if (max <= 3 || close_range(3, max - 1, 0) == 0)
        return;
    for (long fd = 3; fd < max; ++fd)
        close(static_cast<int>(fd));
}

} // namespace

int VLIBCProcFork(int flags)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        VLIB_FAIL(VLIB_ERR_FORK);
        return -1;
    }
    if (pid > 0)
        return (flags & VLIB_FORK_DAEMON) ? WaitIntermediate(pid) : pid;

    if (flags & VLIB_FORK_RESET_NICE)
        setpriority(PRIO_PROCESS, 0, 0);
    if (flags & VLIB_FORK_CLEAR_ENV)
        ClearEnvKeepPath();
    // File locks are released before descriptors are closed, whenever either flag is set.
    if (flags & (VLIB_FORK_DROP_LOCKS | VLIB_FORK_CLOSE_FDS))
        VLIBCFileLockReleaseAll();
    if (flags & VLIB_FORK_STDIO_NULL)
        vlib::StdioToDevNull();
    if (flags & VLIB_FORK_CLOSE_FDS)
        CloseFrom3();
    if (flags & VLIB_FORK_DAEMON) {
        const pid_t grandchild = fork();
        if (grandchild < 0) {
            VLIB_LOG(LOG_ERR, "Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        if (grandchild > 0)
            _exit(0);
        usleep(1);
    }
    if (flags & VLIB_FORK_SETSID)
        setsid();
    if ((flags & VLIB_FORK_CHDIR_ROOT) && chdir("/") != 0) {
        // The child stays where it was.
    }
    return 0;
}
