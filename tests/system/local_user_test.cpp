// What a local user without privileges can do to a run: take the boot lock
// away (its semaphore is 0666), hold the lock of the progress file that
// root's 0644 file lets him open, and, where /run is writable by users,
// plant at the run lock's name or hold the lock there. No run hangs, none
// writes or removes a file that is not its own, and none that dropped its
// work reports success.
#include "update_run.hpp"
#include "system_test_util.hpp"
#include "updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using updt::kUpdater;

bool mounted(sim::Scenario &s, const std::string &path)
{
    return s.run({"/bin/cat", "/proc/mounts"}).out.find(" " + path + " ") != std::string::npos;
}

// The user sets the boot lock's semaphore to taken (after the system made
// it): the update waits its bounded time, then fails as a partition that
// cannot be mounted does, and says why; the boot partitions are untouched.
TEST(LocalUser, BootLockSetTakenEndsTheUpdateInsteadOfHangingIt)
{
    VORNSIM_REQUIRE_ROOT();
    updt::Appliance a;
    a.patch();
    sim::Result taken = a.s.runBody([] {
        int id;
        BODY_CHECK(VORNBootSemGet(&id) == 1);
        return asUser([] {
            SemArg arg;
            arg.val = 0;
            return semctl(semget(VORN_BOOT_SEM_KEY, 1, 0), 0, SETVAL, arg) == 0 ? 0 : 1;
        });
    });
    ASSERT_EQ(taken.status, 0) << describe(taken);
    a.s.timeLimit(120); // the wait itself runs out at once (the time stand-in)
    const sim::Result r = a.update();
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 21) << describe(r);
    EXPECT_THAT(r.lockWaits, ::testing::ElementsAre(::testing::DoubleNear(600, 1)));
    EXPECT_EQ(r.progress.empty() ? "" : r.progress.back(), "A:-21:");
    EXPECT_TRUE(loggedRaw(r, "boot/boot_lock:[0-9]+ the boot lock was not released within 600 seconds "
                             "\\(last taken or set by process [0-9]+\\)"))
        << describe(r);
    EXPECT_EQ(updt::lastUpdateLogLine(a.s), "Failed to accomplish the update! (errno = 21)");
    EXPECT_EQ(a.boot2(), updt::Files(updt::kOldBoot2.begin(), updt::kOldBoot2.end()));
    EXPECT_FALSE(mounted(a.s, VORN_BOOT_MOUNT_POINT));
}

} // namespace
