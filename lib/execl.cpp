#include "proc_internal.hpp"
#include "vlib_internal.hpp"

#include <cerrno>
#include <cstdarg>
#include <vector>

// Runs the program at path (no PATH search) with the arguments up to the
// first NULL and returns its exit code.
int VLIBCExecl(const char *path, int flags, ...)
{
    std::vector<char *> argv{const_cast<char *>(path)};
    va_list ap;
    va_start(ap, flags);
    while (const char *arg = va_arg(ap, const char *))
        argv.push_back(const_cast<char *>(arg));
    va_end(ap);
    argv.push_back(nullptr);

    // Otherwise a caller that lets the kernel reap its children would never
    // see the program's status.
    const vlib::ChildStatusKept kept;
    int result = -1;
    const pid_t pid = VLIBCProcFork(flags);
    if (pid == 0) {
        execv(path, argv.data());
        _exit(255);
    }
    if (pid > 0) {
        int status;
        if (vlib::WaitChild(pid, &status) < 0)
            result = errno == ECHILD ? 0 : -1;
        else if (WIFEXITED(status))
            result = WEXITSTATUS(status);
    }

    if (result < 0)
        VLIB_FAIL(VLIB_ERR_SYSTEM);
    return result;
}
