// Helpers shared by the process-execution units, and the list of pipes
// opened by VLIBCPopenv that VLIBCPclose looks streams up in.
#pragma once

#include "vlib.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace vlib {

// Points stdin, stdout and stderr at "/dev/null"; leaves them as they are
// when it cannot be opened.
inline void StdioToDevNull()
{
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO)
        close(fd);
}

// waitpid that resumes after signals.
inline pid_t WaitChild(pid_t pid, int *status)
{
    pid_t rc;
    do
        rc = waitpid(pid, status, 0);
    while (rc < 0 && errno == EINTR);
    return rc;
}

// One open pipe stream and the child at its other end.
struct PipeRecord {
    FILE *stream;
    int32_t pid;
    PipeRecord *next;
};

// Newest first; both guarded by gPipeLock. Defined in popenv.
extern PipeRecord *gPipeList;
extern std::atomic<int> gPipeLock;

inline void PipeLockTake()
{
    for (;;) {
        for (int i = 0; i < 65536; ++i) {
            if (gPipeLock.exchange(1, std::memory_order_acquire) == 0)
                return;
        }
        sched_yield();
    }
}

inline void PipeLockRelease()
{
    gPipeLock.store(0, std::memory_order_release);
}

} // namespace vlib
