#include "vlib_internal.hpp"

#include <fcntl.h>
#include <unistd.h>

// Markers of the answer, shared by all processes until /tmp is emptied.
static const char kDualHead[] = "/tmp/.dualhead";
static const char kNotDualHead[] = "/tmp/.not.dualhead";

// A marker counts only when it is this process's owner's own regular file;
// another user's object at the name is removed, never followed.
static int decide_dual_head()
{
    if (VLIBCFixedIsOwn(kDualHead))
        return 1;
    if (VLIBCFixedIsOwn(kNotDualHead))
        return 0;
    int yes = VLIBCFileCheckKeyValue(VLIB_PLATFORM_CONF, "support_dual_head", "yes", 0);
    const char *marker = yes ? kDualHead : kNotDualHead;
    vlib::Fd fd(VLIBCFixedOpen(marker, O_WRONLY, 0644));
    if (!fd)
        VLIB_LOG(LOG_ERR, "Failed to touch '%s'", marker);
    return yes;
}

// The first answer holds for the life of the process.
int VLIBCConfSupportDualHead(void)
{
    static const int answer = decide_dual_head();
    return answer;
}
