#include "vlib_internal.hpp"

#include <unistd.h>

// Markers of the answer, shared by all processes until /tmp is emptied.
static const char kDualHead[] = "/tmp/.dualhead";
static const char kNotDualHead[] = "/tmp/.not.dualhead";

static int decide_dual_head()
{
    if (access(kDualHead, F_OK) == 0)
        return 1;
    if (access(kNotDualHead, F_OK) == 0)
        return 0;
    int yes = VLIBCFileCheckKeyValue(VLIB_PLATFORM_CONF, "support_dual_head", "yes", 0);
    const char *marker = yes ? kDualHead : kNotDualHead;
    if (VLIBCFileTouch(marker) != 0)
        VLIB_LOG(LOG_ERR, "Failed to touch '%s'", marker);
    return yes;
}

// The first answer holds for the life of the process.
int VLIBCConfSupportDualHead(void)
{
    static const int answer = decide_dual_head();
    return answer;
}
