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
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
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

// The user sets the boot lock's semaphore to taken once boot partition 2
// has been written and released, before the factory partition is mounted:
// the new boot loader cannot be put there. That is no factory partition
// with nothing to do: the run fails instead of reporting success with the
// boot loader left behind.
TEST(LocalUser, BootLockSetTakenBeforeTheFactoryPartitionFailsTheUpdate)
{
    VORNSIM_REQUIRE_ROOT();
    updt::Appliance a;
    sim::PatchLayout layout = updt::movedArchive();
    layout.extra = {{"VornBootLoader.efi", "efi bootloader 4"}, {"GRUB_VER", "GRUB_VERSION=\"4\"\n"}};
    a.patch(layout);
    // The first take after ('P', 80) waits until the user has set the
    // semaphore (he is told through /tmp/go and answers with /tmp/gone).
    // Meanwhile the supervisor answers no call: the user makes none that it
    // watches (no write, no file creation, no sleep).
    const std::string progress = a.s.hostPath(UPDT_PROGRESS_FILE), go = a.s.hostPath("/tmp/go"),
                      gone = a.s.hostPath("/tmp/gone");
    a.s.onEvent([=](size_t, const std::string &event) {
        if (event == "semop -1" && !exists(go) && slurp(progress).rfind("P:80:", 0) == 0) {
            std::ofstream(go).close();
            for (int i = 0; i < 1000 && !exists(gone); i++)
                usleep(10000);
        }
        return true;
    });
    a.s.timeLimit(300);
    const sim::Result r = a.s.runBody([] {
        BODY_CHECK(userInBackground([] { return true; },
                                    [] {
                                        SemArg arg;
                                        arg.val = 0;
                                        if (access("/tmp/go", F_OK) == 0 && access("/tmp/gone", F_OK) != 0 &&
                                            semctl(semget(VORN_BOOT_SEM_KEY, 1, 0), 0, SETVAL, arg) == 0)
                                            symlink("set", "/tmp/gone");
                                        poll(nullptr, 0, 1);
                                    }) > 0);
        return become({kUpdater});
    });
    EXPECT_FALSE(r.timedOut);
    ASSERT_TRUE(exists(gone)) << describe(r);
    EXPECT_EQ(a.s.bootFile(1, "EFI/boot/VornBootLoader.efi"), std::nullopt);
    EXPECT_EQ(r.status, 21) << describe(r);
    EXPECT_EQ(r.progress.empty() ? "" : r.progress.back(), "P:-21:");
    EXPECT_EQ(updt::lastUpdateLogLine(a.s), "Failed to accomplish the update! (errno = 21)");
    EXPECT_FALSE(mounted(a.s, VORN_BOOT_MOUNT_POINT));
    // One wait ran its time: the first mount of the factory partition's.
    // The second mount and the rollback's fail at once.
    size_t waits = 0, refused = 0;
    for (const std::string &t : r.logTexts()) {
        waits += t.find("the boot lock was not released within 600 seconds") != std::string::npos;
        refused += t.find("the boot lock is still taken (last taken or set by process") != std::string::npos;
    }
    EXPECT_EQ(waits, 1u) << describe(r);
    EXPECT_EQ(refused, 2u) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "fail to rollback flash (mount)")) << describe(r);
}

// Root's 0644 progress file can be opened by any user, who may then hold
// its lock for as long as he likes, and take the lock of every new file
// that appears at the name too. The management layer, which reads under the
// same lock, still finds every record whole and the last one at the end: a
// record whose lock is held beyond the writer's wait goes into a new file
// that takes the name.
TEST(LocalUser, ProgressFileLockHeldByAUserLosesNoRecord)
{
    VORNSIM_REQUIRE_ROOT();
    updt::Appliance a;
    a.patch();
    a.s.file(UPDT_PROGRESS_FILE, "C:55:      "); // root's, as an earlier run left it
    a.s.timeLimit(300);
    const sim::Result r = a.s.runBody([] {
        static int held = -1;
        // Keeps the lock of whatever file stands at the name.
        const auto lockIt = [] {
            const int fd = open(UPDT_PROGRESS_FILE, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
                if (held >= 0)
                    close(held);
                held = fd;
                return true;
            }
            if (fd >= 0)
                close(fd);
            return false;
        };
        BODY_CHECK(userInBackground(lockIt, [&] {
                       lockIt();
                       usleep(100);
                   }) > 0);
        return become({kUpdater});
    });
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_THAT(a.s.read(UPDT_PROGRESS_FILE).value_or(""), ::testing::MatchesRegex("R:0: +"));
    for (const std::string &t : r.logTexts())
        EXPECT_THAT(t, ::testing::Not(::testing::HasSubstr("not written"))) << t;
    struct stat st;
    ASSERT_EQ(lstat(a.s.hostPath(UPDT_PROGRESS_FILE).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1);
    // No new file was left beside it.
    const sim::Result tmp = a.s.run({"/bin/ls", "-A", "/tmp"});
    EXPECT_THAT(tmp.out, ::testing::Not(::testing::HasSubstr("update.progress."))) << tmp.out;
}

// A record that cannot be written even so (here the new file cannot grow)
// is not dropped in silence: the run says so in its log.
TEST(LocalUser, ProgressRecordThatCannotBeWrittenIsLogged)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    s.file(UPDT_PROGRESS_FILE, "C:55:      ");
    s.quickTime();
    s.timeLimit(60);
    const sim::Result r = s.runBody([] {
        BODY_CHECK(userInBackground(
                       [] {
                           const int fd = open(UPDT_PROGRESS_FILE, O_RDONLY | O_CLOEXEC);
                           return fd >= 0 && flock(fd, LOCK_SH) == 0;
                       },
                       [] { pause(); }) > 0);
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit none = {0, 0};
        BODY_CHECK(setrlimit(RLIMIT_FSIZE, &none) == 0);
        UPDTSetProgress('P', 10);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "progress P:10 not written to /tmp/update.progress (-2)")) << describe(r);
    EXPECT_EQ(s.read(UPDT_PROGRESS_FILE), "C:55:      ");
}

// A user plants a directory at the pre-check's verdict file or at the
// message file whenever the name is free (the management layer takes the
// file of the last run away), as fast as he can: every run still leaves its
// file there. 150 runs each: a writer that loses one run in twenty loses one
// of them all but surely.
TEST(LocalUser, ADirectoryPlantedAgainNeverTakesTheVerdictOrTheMessage)
{
    VORNSIM_REQUIRE_ROOT();
    constexpr int kRuns = 150;
    const struct {
        const char *name;
        std::function<void(updt::Appliance &)> setUp;
        std::vector<std::string> argv;
        int status;
        const char *content;
    } cases[] = {
        {"/tmp/customized_reason",
         [](updt::Appliance &a) {
             a.s.file(std::string(updt::kPatchDir) + "/texts/enu/strings", "confirm_continue=\"?\"\n");
         },
         {kUpdater, "-p"}, 0, "can_continue=yes\nreason=\n"},
        {UPDT_MESSAGE_FILE,
         [](updt::Appliance &a) {
             a.s.version({{"majorversion", "5"}, {"minorversion", "2"}, {"buildphase", "0"}, {"buildnumber", "5564"}});
         },
         {kUpdater}, 20, "extramsg=\"Please upgrade to Orvo 5.2-5565 first.\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        updt::Appliance a;
        a.patch();
        c.setUp(a);
        ASSERT_TRUE(a.s.ok()) << a.s.error();
        a.s.timeLimit(600);
        const sim::Result r = a.s.runBody([&c] {
            const char *name = c.name;
            BODY_CHECK(userInBackground([] { return true; }, [name] { mkdir(name, 0777); }) > 0);
            int lost = 0;
            for (int i = 0; i < kRuns; i++) {
                VLIBCFixedRemove(name);
                const pid_t pid = fork();
                if (pid == 0)
                    _exit(become(c.argv));
                int status = -1;
                waitpid(pid, &status, 0);
                const bool done = WIFEXITED(status) && WEXITSTATUS(status) == c.status;
                struct stat st;
                if (!done || lstat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
                    slurp(name) != c.content)
                    lost++;
            }
            std::printf("%d of %d runs lost their file", lost, kRuns);
            return 0;
        });
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.out, "0 of 150 runs lost their file") << r.err;
    }
}

// ---- The run lock where /run is writable by users ----

constexpr char kRunLock[] = "/run/updater.lock";
constexpr char kCanary[] = "/run/canary"; // root's, 0600

// What a user put at the run lock's name before the update starts (inside
// the appliance, as root; the user's part as the user).
struct RunLockPlant {
    const char *what;
    bool renamesOnly; // needs a /run where users may rename entries (no sticky bit)
    std::function<int()> plant;
};

const RunLockPlant kRunLockPlants[] = {
    {"another user's file, held locked", false,
     [] {
         return userInBackground(
                    [] {
                        const int fd = open(kRunLock, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                        return fd >= 0 && write(fd, "1\n", 2) == 2 && flock(fd, LOCK_EX) == 0;
                    },
                    [] { pause(); }) > 0
                    ? 0
                    : 1;
     }},
    {"a link to a file of root's", false,
     [] { return asUser([] { return symlink(kCanary, kRunLock) == 0 ? 0 : 1; }); }},
    {"a dangling link into /etc", false,
     [] { return asUser([] { return symlink("/etc/created", kRunLock) == 0 ? 0 : 1; }); }},
    // A kernel without protected hard links lets the user make it.
    {"a second link to a file of root's", false, [] { return link(kCanary, kRunLock) == 0 ? 0 : 1; }},
    {"another user's directory", false,
     [] {
         return asUser([] { return mkdir(kRunLock, 0777) == 0 && mkdir("/run/updater.lock/in", 0777) == 0 ? 0 : 1; });
     }},
    // Root's file that others may open (one of root's moved to the name),
    // held locked by the user.
    {"a file of root's that others may open, held locked", false,
     [] {
         const int fd = open(kRunLock, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         BODY_CHECK(fd >= 0 && fchmod(fd, 0644) == 0 && write(fd, "4321\n", 5) == 5);
         close(fd);
         return userInBackground(
                    [] {
                        const int held = open(kRunLock, O_RDONLY | O_CLOEXEC);
                        return held >= 0 && flock(held, LOCK_SH) == 0;
                    },
                    [] { pause(); }) > 0
                    ? 0
                    : 1;
     }},
    // The user moves a directory of root's, with what it holds, to the name.
    {"a directory of root's moved there", true,
     [] {
         BODY_CHECK(mkdir("/run/vornsdk", 0755) == 0 && mkdir("/run/vornsdk/lock", 0755) == 0);
         const int fd = open("/run/vornsdk/lock/lock_pw", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         BODY_CHECK(fd >= 0 && write(fd, "precious\n", 9) == 9);
         close(fd);
         return asUser([] { return rename("/run/vornsdk", kRunLock) == 0 ? 0 : 1; });
     }},
};

// /run as some installations have it: writable by all (with or without the
// sticky bit), or by a group the user is in. Whatever the user put at the
// run lock's name, the update goes ahead under a lock of its own, writes
// nothing through the name and removes nothing of root's but what stood
// there.
TEST(LocalUser, RunLockInARunWritableByUsers)
{
    VORNSIM_REQUIRE_ROOT();
    const struct {
        const char *what;
        mode_t mode;
        gid_t group;
    } kRuns[] = {
        {"/run 1777", 01777, 0},
        {"/run 0777", 0777, 0},
        {"/run 0775 of the user's group", 0775, kUserGroup},
    };
    for (const auto &run : kRuns) {
        for (const RunLockPlant &p : kRunLockPlants) {
            if (p.renamesOnly && (run.mode & S_ISVTX))
                continue;
            SCOPED_TRACE(std::string(run.what) + ", " + p.what);
            updt::Appliance a;
            a.patch();
            a.s.file(kCanary, "precious\n", 0600);
            const std::string runDir = a.s.hostPath("/run");
            ASSERT_EQ(chown(runDir.c_str(), 0, run.group), 0);
            ASSERT_EQ(chmod(runDir.c_str(), run.mode), 0);
            a.s.timeLimit(300);
            const std::function<int()> plant = p.plant;
            const sim::Result r = a.s.runBody([plant] {
                if (plant() != 0)
                    return 99;
                return become({kUpdater});
            });
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.status, 0) << describe(r);
            EXPECT_EQ(r.progress.empty() ? "" : r.progress.back(), "R:0:");
            // The lock the run held is its own file, with its pid.
            struct stat st;
            ASSERT_EQ(lstat(a.s.hostPath(kRunLock).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) << st.st_mode;
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_THAT(a.s.read(kRunLock).value_or(""), ::testing::MatchesRegex("[0-9]+\n"));
            // Nothing of root's was written or removed through the name.
            EXPECT_EQ(a.s.read(kCanary), "precious\n");
            ASSERT_EQ(stat(a.s.hostPath(kCanary).c_str(), &st), 0);
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_FALSE(exists(a.s.hostPath("/etc/created")));
            if (p.renamesOnly) {
                const sim::Result found =
                    a.s.run({"/usr/bin/find", "/run", "-name", "lock_pw", "-exec", "cat", "{}", "+"});
                EXPECT_EQ(found.out, "precious\n") << describe(found);
            }
        }
    }
}

} // namespace
