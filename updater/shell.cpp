// Running command lines through the shell.
#include "updater.h"
#include "log.h"

#include <sys/wait.h>

#include <cstdlib>

namespace {
constexpr char kUnit[] = "updater";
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
