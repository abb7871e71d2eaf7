// Shared by the boot device units: the count of boot-lock holds taken by
// this process, and the take that tells why it failed.
#pragma once

#include "vlib_internal.hpp"

#include <sys/sem.h>
#include <sys/types.h>
#include <unistd.h>

namespace vlib::boot {

// Takes of the boot semaphore that this process made and has not given back.
// Invariant: count equals the -1 operations this process (owner) holds on the
// semaphore, so a release never goes beyond them and the value never climbs
// above 1. The kernel keeps its SEM_UNDO record per process and a forked
// child starts without one, so a count inherited through fork (owner is the
// parent) counts as none. The program is single-threaded: no locking here.
struct Holds {
    pid_t owner;
    int count;
};
extern Holds gHolds;

inline int holdsTaken()
{
    return gHolds.owner == getpid() ? gHolds.count : 0;
}

inline void holdTaken()
{
    const pid_t self = getpid();
    if (gHolds.owner != self)
        gHolds = {self, 0};
    gHolds.count++;
}

inline void holdReleased()
{
    if (holdsTaken() > 0)
        gHolds.count--;
}

// VORNBootLock, telling in *busy a failure because the lock was not released
// within the bounded wait (its holder may be alive).
int take(bool *busy);

// semctl's fourth argument, which the C library leaves to the caller.
union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

} // namespace vlib::boot
