#include "boot_internal.hpp"

#include <fcntl.h>
#include <sys/sem.h>
#include <syslog.h>

#include <cerrno>
#include <ctime>

vlib::boot::Holds vlib::boot::gHolds = {0, 0};

namespace {

// How long a take waits for the holder. The longest hold of a real holder is
// an install of the image set (the old set saved to the volume, the new one
// written and synced) or its restore, on eMMC models a root archive of some
// hundred MiB among them: minutes at worst on a slow boot device. Ten
// minutes leave room for that several times over; a semaphore that is still
// not free then was taken by no one who will give it back.
constexpr time_t kWaitSeconds = 600;

// Set once a wait of this process ran out: the lock was then kept by no one
// who gives it back, and a process waits for it once. Every later take only
// tries, and fails at once while the lock is still taken.
bool gWaitSpent = false;

// Takes the semaphore, waiting at most kWaitSeconds (not at all once a
// wait ran out): 0, or the errno of the failure (EAGAIN when the wait ran
// out or the lock is still taken).
int timed_take(int semid)
{
    if (gWaitSpent) {
        struct sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
        while (semop(semid, &op, 1) != 0)
            if (errno != EINTR)
                return errno;
        return 0;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kWaitSeconds;
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
        if (ns <= 0)
            return EAGAIN;
        // Not const: a wait is given its limit in writable memory.
        struct timespec left = {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
        struct sembuf op = {0, -1, SEM_UNDO};
        if (semtimedop(semid, &op, 1, &left) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

} // namespace

// Takes the boot lock (waiting a bounded time for its holder) and counts this
// installer in the kernel's install flag. 1 with the lock held, 0 without
// it; *busy tells a lock that was not released within the wait.
int vlib::boot::take(bool *busy)
{
    *busy = false;
    int semid;
    if (!VORNBootSemGet(&semid)) {
        syslog(LOG_ERR, "VORNBootSemGet fail\n");
        syslog(LOG_ERR, "Wait fail");
        return 0;
    }
    if (const int err = timed_take(semid)) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, err);
        syslog(LOG_ERR, "Wait fail");
        if (err == EAGAIN && gWaitSpent) {
            *busy = true;
            VLIB_LOG(LOG_ERR, "the boot lock is still taken (last taken or set by process %d): no second wait",
                     semctl(semid, 0, GETPID));
        } else if (err == EAGAIN) {
            *busy = true;
            gWaitSpent = true;
            VLIB_LOG(LOG_ERR, "the boot lock was not released within %d seconds (last taken or set by process %d)",
                     static_cast<int>(kWaitSeconds), semctl(semid, 0, GETPID));
        }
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

int VORNBootLock(void)
{
    bool busy;
    return vlib::boot::take(&busy);
}
