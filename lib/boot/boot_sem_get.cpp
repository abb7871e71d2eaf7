#include "boot_internal.hpp"

#include <sys/sem.h>

#include <cerrno>

// The boot lock's semaphore set, created with the lock free when it does
// not exist yet. 1 with *semid set, 0 on failure.
int VORNBootSemGet(int *semid)
{
    if (!semid)
        return 0;
    int id = semget(VORN_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        vlib::boot::SemArg arg;
        arg.val = 1;
        if (semctl(id, 0, SETVAL, arg) < 0)
            return 0;
        *semid = id;
        return 1;
    }
    if (errno != EEXIST)
        return 0;
    // Someone else made it: attach and leave its value alone.
    *semid = semget(VORN_BOOT_SEM_KEY, 1, 0666);
    return 1;
}
