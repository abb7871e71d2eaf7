#include "boot_internal.hpp"

#include <fcntl.h>
#include <syslog.h>

// Counts this installer out of the install flag and releases the boot lock
// (only a hold this process took). 1 when the install flag was written.
int VORNBootUnlock(void)
{
    int result = 1;
    vlib::Fd fd(open(VORN_BOOT_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", VLIB_UNIT, __LINE__, VORN_BOOT_INSTALL_FLAG);
        result = 0;
    } else if (VLIBCProcWrite(fd.get(), "0", 1) != 1) {
        syslog(LOG_ERR, "%s(%d): failed to dec refcnt on %s", VLIB_UNIT, __LINE__,
               VORN_BOOT_INSTALL_FLAG);
        result = 0;
    }
    fd.reset();
    if (!VORNBootSemSignal())
        syslog(LOG_ERR, "Signal fail");
    return result;
}
