#include "boot_internal.hpp"

#include <fcntl.h>
#include <sys/sem.h>
#include <syslog.h>

#include <cerrno>

vlib::boot::Holds vlib::boot::gHolds = {0, 0};

// Takes the boot lock (blocking) and counts this installer in the kernel's
// install flag. 1 with the lock held, 0 without it.
int VORNBootLock(void)
{
    int semid;
    if (!VORNBootSemGet(&semid)) {
        syslog(LOG_ERR, "VORNBootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    struct sembuf op = {0, -1, SEM_UNDO};
    if (semop(semid, &op, 1) < 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, errno);
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    vlib::boot::holdTaken();

    vlib::Fd fd(open(VORN_BOOT_INSTALL_FLAG, O_RDWR | O_CLOEXEC));
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", VLIB_UNIT, __LINE__, VORN_BOOT_INSTALL_FLAG);
        VORNBootSemSignal();
        return 0;
    }
    if (VLIBCProcWrite(fd.get(), "1", 1) != 1) {
        syslog(LOG_ERR, "%s(%d): failed to inc refcnt on %s", VLIB_UNIT, __LINE__,
               VORN_BOOT_INSTALL_FLAG);
        VORNBootSemSignal();
        return 0;
    }
    return 1;
}
