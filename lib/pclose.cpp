#include "proc_internal.hpp"
#include "vlib_internal.hpp"

// Closes a stream of VLIBCPopenv and returns its child's wait status.
int VLIBCPclose(FILE *stream)
{
    if (!stream) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    // Closed under the lock, so no child forked meanwhile by VLIBCPopenv can
    // inherit the descriptor unlisted and keep the pipe open.
    vlib::PipeRecord *rec = nullptr;
    vlib::PipeLockTake();
    for (vlib::PipeRecord **link = &vlib::gPipeList; *link; link = &(*link)->next) {
        if ((*link)->stream == stream) {
            rec = *link;
            fclose(stream);
            *link = rec->next;
            break;
        }
    }
    vlib::PipeLockRelease();
    if (!rec) {
        VLIB_FAIL(VLIB_ERR_POPEN_STREAM);
        return -1;
    }
    const pid_t pid = rec->pid;
    delete rec;

    int status;
    if (vlib::WaitChild(pid, &status) < 0) {
        if (errno == ECHILD)
            return 0;
        VLIB_FAIL(VLIB_ERR_POPEN_STREAM);
        return -1;
    }
    return status;
}
