#include "proc_internal.hpp"
#include "vlib_internal.hpp"

// Forks a child whose standard streams are "/dev/null"; stdio is not flushed.
int VLIBCProcForkCloseIO(void)
{
    const pid_t pid = fork();
    if (pid < 0) {
        VLIB_LOG(LOG_ERR, "fork error, errno=%m");
        return -1;
    }
    if (pid == 0)
        vlib::StdioToDevNull();
    return pid;
}
