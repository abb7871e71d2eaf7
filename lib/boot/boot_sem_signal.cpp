#include "boot_internal.hpp"

#include <sys/sem.h>
#include <syslog.h>

#include <cerrno>

// Gives back one hold of the boot lock. Only holds this process took are
// given back: a release without one would raise the semaphore above 1 and
// let two holders in, so it does nothing (and is not a failure).
int VORNBootSemSignal(void)
{
    if (vlib::boot::holdsTaken() == 0)
        return 1;
    int semid;
    if (!VORNBootSemGet(&semid)) {
        syslog(LOG_ERR, "VORNBootSemGet fail\n");
        return 0;
    }
    struct sembuf op = {0, 1, SEM_UNDO};
    if (semop(semid, &op, 1) < 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, errno);
        return 0;
    }
    vlib::boot::holdReleased();
    return 1;
}
