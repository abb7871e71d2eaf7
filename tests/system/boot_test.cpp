// The boot device lock and mounts, and the boot image set of a patch on a
// real boot partition 2, inside a simulated appliance.
#include "bootimages.h"
#include "patch.hpp"
#include "scenario.hpp"
#include "sys.hpp"
#include "system_test_util.hpp"
#include "updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The boot semaphore's value (the set is made free when missing).
int semValue()
{
    int id;
    return VORNBootSemGet(&id) ? semctl(id, 0, GETVAL) : -100;
}

// Processes blocked taking the boot lock.
int semWaiters()
{
    int id;
    return VORNBootSemGet(&id) ? semctl(id, 0, GETNCNT) : -100;
}

void note(const char *what)
{
    std::ofstream("/tmp/order", std::ios::app) << what << "\n";
}

// ---- Boot lock and mounts ----

class BootLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        VORNSIM_REQUIRE_ROOT();
        s.bootPartition(1, {{"grub.conf", "factory"}});
        s.bootPartition(2, {{"zImage", "kernel"}});
        // Empty, so that each write of the lock is seen as it is.
        s.kernelFile("vorn_install_flag", "");
        ASSERT_TRUE(s.ok()) << s.error();
    }

    sim::Scenario s;
};

TEST_F(BootLock, SemaphoreSetIsMadeFreeOrAttachedAsItIs)
{
    sim::Result made = s.runBody([] {
        int id = -1, again = -1;
        BODY_CHECK(VORNBootSemGet(nullptr) == 0);
        BODY_CHECK(VORNBootSemGet(&id) == 1);
        BODY_CHECK(semctl(id, 0, GETVAL) == 1);
        struct semid_ds ds;
        SemArg arg;
        arg.buf = &ds;
        BODY_CHECK(semctl(id, 0, IPC_STAT, arg) == 0 && (ds.sem_perm.mode & 0777) == 0666);
        BODY_CHECK(VORNBootSemGet(&again) == 1 && again == id);
        return 0;
    });
    EXPECT_EQ(made.status, 0) << describe(made);

    sim::Result attached = s.runBody([] {
        // The appliance keeps the set the first run made: start anew.
        int old;
        BODY_CHECK(VORNBootSemGet(&old) == 1 && semctl(old, 0, IPC_RMID) == 0);
        const int existing = semget(VORN_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
        SemArg arg;
        arg.val = 3;
        BODY_CHECK(existing >= 0 && semctl(existing, 0, SETVAL, arg) == 0);
        int id = -1;
        BODY_CHECK(VORNBootSemGet(&id) == 1 && id == existing);
        BODY_CHECK(semctl(id, 0, GETVAL) == 3);
        return 0;
    });
    EXPECT_EQ(attached.status, 0) << describe(attached);
}

TEST_F(BootLock, MountHoldsLockAndInstallFlagUntilUnmount)
{
    sim::Result r = s.runBody([] {
        const struct {
            int (*mount)();
            int (*umount)();
            const char *file;
        } partitions[] = {
            {VORNBoot1Mount, VORNBoot1Umount, "/tmp/bootmnt/grub.conf"},
            {VORNBoot2Mount, VORNBoot2Umount, "/tmp/bootmnt/zImage"},
            {[] { return VORNBootMount(nullptr, 1); }, [] { return VORNBootMount(nullptr, 0); },
             "/tmp/bootmnt/zImage"},
        };
        BODY_CHECK(VORNBootInstallFlagSupported() == 1);
        for (const auto &p : partitions) {
            BODY_CHECK(p.mount() == 0);
            BODY_CHECK(exists(p.file));
            BODY_CHECK(semValue() == 0);
            BODY_CHECK(slurp(VORN_BOOT_INSTALL_FLAG) == "1");
            BODY_CHECK(p.umount() == 0);
            BODY_CHECK(!exists(p.file));
            BODY_CHECK(semValue() == 1);
            BODY_CHECK(slurp(VORN_BOOT_INSTALL_FLAG) == "0");
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(r.syslog.empty()) << describe(r);
}

// A second process asking for the boot partition waits until the holder has
// unmounted it; the order of events is recorded in /tmp/order.
TEST_F(BootLock, ContendingProcessesAreSerialised)
{
    sim::Result r = s.runBody([] {
        int ready[2], go[2];
        BODY_CHECK(pipe(ready) == 0 && pipe(go) == 0);
        char c = 0;
        const pid_t holder = fork();
        if (holder == 0) {
            if (VORNBoot2Mount() != 0)
                _exit(1);
            note("holder mounted");
            if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
                _exit(2);
            note("holder unmounts");
            _exit(VORNBoot2Umount());
        }
        BODY_CHECK(read(ready[0], &c, 1) == 1);
        const pid_t waiter = fork();
        if (waiter == 0) {
            if (VORNBoot2Mount() != 0)
                _exit(1);
            note("waiter mounted");
            _exit(VORNBoot2Umount());
        }
        // Until the waiter is seen blocked on the lock (bounded only so
        // that a broken lock cannot hang the test).
        int status;
        for (int i = 0; semWaiters() != 1; i++) {
            BODY_CHECK(waitpid(waiter, &status, WNOHANG) == 0);
            BODY_CHECK(i < 60000);
            usleep(1000);
        }
        note("waiter waits");
        BODY_CHECK(write(go[1], &c, 1) == 1);
        BODY_CHECK(waitpid(holder, &status, 0) == holder && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        BODY_CHECK(waitpid(waiter, &status, 0) == waiter && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        BODY_CHECK(semValue() == 1);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(s.read("/tmp/order"), "holder mounted\nwaiter waits\nholder unmounts\nwaiter mounted\n");
}

TEST_F(BootLock, KilledHolderGivesTheLockBack)
{
    sim::Result r = s.runBody([] {
        int ready[2];
        BODY_CHECK(pipe(ready) == 0);
        char c = 0;
        const pid_t holder = fork();
        if (holder == 0) {
            if (VORNBoot2Mount() != 0 || write(ready[1], &c, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        BODY_CHECK(read(ready[0], &c, 1) == 1);
        BODY_CHECK(semValue() == 0);
        BODY_CHECK(kill(holder, SIGKILL) == 0 && waitpid(holder, nullptr, 0) == holder);
        BODY_CHECK(semValue() == 1);
        // The dead holder's mount is still there; a successor clears it.
        BODY_CHECK(umount(VORN_BOOT_MOUNT_POINT) == 0);
        BODY_CHECK(VORNBoot2Mount() == 0);
        BODY_CHECK(exists("/tmp/bootmnt/zImage") && semValue() == 0);
        BODY_CHECK(VORNBoot2Umount() == 0 && semValue() == 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << describe(r);
}

// A release that no take of this process matches must not free the lock a
// second time: afterwards one holder keeps every other process out.
TEST_F(BootLock, ReleaseWithoutATakeDoesNotLetTwoHoldersIn)
{
    const struct {
        const char *name;
        int (*steps)();
    } cases[] = {
        {"unlock without a lock",
         [] {
             BODY_CHECK(VORNBootUnlock() == 1);
             BODY_CHECK(VORNBootSemSignal() == 1);
             BODY_CHECK(VORNBoot2Umount() == 0);
             BODY_CHECK(slurp(VORN_BOOT_INSTALL_FLAG) == "0");
             return 0;
         }},
        {"unmount after a mount whose lock failed",
         [] {
             BODY_CHECK(unlink(VORN_BOOT_INSTALL_FLAG) == 0);
             BODY_CHECK(VORNBoot2Mount() == 0 && exists("/tmp/bootmnt/zImage"));
             BODY_CHECK(semValue() == 1);
             BODY_CHECK(VORNBoot2Umount() == 0);
             std::ofstream(VORN_BOOT_INSTALL_FLAG) << "";
             return 0;
         }},
        {"a forked child unlocks its parent's hold",
         [] {
             BODY_CHECK(VORNBootLock() == 1);
             const pid_t child = fork();
             if (child == 0)
                 _exit(VORNBootUnlock() == 1 && semValue() == 0 ? 0 : 1);
             int status;
             BODY_CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                        WEXITSTATUS(status) == 0);
             BODY_CHECK(semValue() == 0);
             BODY_CHECK(VORNBootUnlock() == 1);
             return 0;
         }},
    };
    for (const auto &c : cases) {
        auto steps = c.steps;
        sim::Result r = s.runBody([steps] {
            BODY_CHECK(semValue() == 1);
            if (int rc = steps())
                return rc;
            BODY_CHECK(semValue() == 1);
            BODY_CHECK(VORNBootLock() == 1);
            const pid_t other = fork();
            if (other == 0) {
                int id;
                struct sembuf take = {0, -1, SEM_UNDO | IPC_NOWAIT};
                _exit(VORNBootSemGet(&id) && semop(id, &take, 1) < 0 && errno == EAGAIN ? 0 : 1);
            }
            int status;
            BODY_CHECK(waitpid(other, &status, 0) == other && WIFEXITED(status) &&
                       WEXITSTATUS(status) == 0);
            BODY_CHECK(VORNBootUnlock() == 1 && semValue() == 1);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.name << "\n" << describe(r);
    }
}

TEST_F(BootLock, FailedMountReleasesTheLock)
{
    sim::Scenario t;
    t.bootPartition(2, {{"zImage", "kernel"}});
    t.kernelFile("vorn_install_flag", "");
    ASSERT_TRUE(t.ok()) << t.error();
    const int fd = open(t.bootLoopDevice(2).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string zeros(64 * 1024, '\0');
    EXPECT_EQ(write(fd, zeros.data(), zeros.size()), static_cast<ssize_t>(zeros.size()));
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
    sim::Result r = t.runBody([] {
        BODY_CHECK(VORNBoot2Mount() == -1);
        BODY_CHECK(semValue() == 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(t.readKernelFile("vorn_install_flag"), "0");
    EXPECT_TRUE(loggedRaw(r, "boot/boot_device_mount\\([0-9]+\\): failed to mount boot device "
                             "/dev/vornboot2 /tmp/bootmnt \\(errno:[0-9]+\\)"))
        << describe(r);
}

// What the check before a mount logged in e2fsck's own words, in order: the
// lines after "/dev/vornboot2: e2fsck -p: ".
std::vector<std::string> checkSaid(const sim::Result &r)
{
    static const std::string kSaid = "/dev/vornboot2: e2fsck -p: ";
    std::vector<std::string> said;
    for (const sim::LogMessage &m : r.syslog) {
        const size_t at = m.text.find(kSaid);
        if (m.text.starts_with("boot/boot_mount:") && at != std::string::npos)
            said.push_back(m.text.substr(at + kSaid.size()));
    }
    return said;
}

// Boot partition 2 as a power cut may leave it, checked before it is
// mounted for writing: what e2fsck -p repairs is repaired and told, and a
// partition with errors it does not repair (a new file's inode pointing
// through a block map the disk never got) is not mounted at all, the lock
// given back, so that no kernel frees blocks through it; a partition
// mounted elsewhere is left alone.
TEST(BootCheck, PartitionIsCheckedBeforeItIsMountedForWriting)
{
    VORNSIM_REQUIRE_ROOT();
    const std::string repaired = "boot/boot_mount", checked = "/dev/vornboot2: e2fsck -p ";
    const struct {
        const char *name;
        std::vector<std::string> damage; // debugfs commands on the partition (a power cut leaves it
                                         // not cleanly unmounted: state 0)
        bool mountedElsewhere;
        int mount;              // VORNBoot2Mount()
        const char *logLine;    // what support sees, "" for nothing
        const char *fsckAfter;  // e2fsck -n's verdict on the partition after the run
        const char *said;       // in e2fsck's own words, logged after the verdict ("" for none)
    } cases[] = {
        {"clean", {}, false, 0, "", "clean", ""},
        {"a link count -p repairs", {"sif /zImage links_count 2", "ssv state 0"}, false, 0,
         "/dev/vornboot2: e2fsck -p repaired the file system (exit 1)", "clean",
         "ref count is 2, should be 1.  FIXED."},
        {"an inode through a lost block map",
         {"write BIG /.zImage.new", "sif /.zImage.new block[IND] 4000000", "ssv state 0"}, false, -1,
         "/dev/vornboot2: e2fsck -p found errors it does not repair (exit 4), not mounted: check it by hand",
         "damaged", "has illegal block(s)."},
        {"the same, mounted elsewhere", {"write BIG /.zImage.new", "sif /.zImage.new block[IND] 4000000", "ssv state 0"}, true, 0,
         "", "damaged", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario t;
        t.bootPartition(2, {{"zImage", "kernel"}});
        t.file("/mnt/elsewhere/.keep", "");
        ASSERT_TRUE(t.ok()) << t.error();
        const std::string big = t.workDir() + "/big";
        ASSERT_TRUE(sim::detail::writeFile("/", big, std::string(40 * 1024, 'k')));
        std::string commands;
        for (std::string line : c.damage) {
            if (const size_t at = line.find("BIG"); at != std::string::npos)
                line.replace(at, 3, big);
            commands += line + "\n";
        }
        ASSERT_TRUE(sim::detail::writeFile("/", t.workDir() + "/damage", commands));
        ASSERT_EQ(sim::detail::runHost({sim::detail::sbinProgram("debugfs"), "-w", "-f", t.workDir() + "/damage",
                                        t.bootLoopDevice(2)}),
                  0);
        const bool elsewhere = c.mountedElsewhere;
        sim::Result r = t.runBody([elsewhere] {
            if (elsewhere && mount("/dev/vornboot2", "/mnt/elsewhere", "ext2", 0, nullptr) != 0)
                return 9;
            const int rc = VORNBoot2Mount();
            if (rc == 0) {
                BODY_CHECK(slurp(VORN_BOOT_MOUNT_POINT "/zImage") == "kernel");
            }
            BODY_CHECK(rc != 0 || VORNBoot2Umount() == 0);
            BODY_CHECK(semValue() == 1);
            if (elsewhere)
                umount("/mnt/elsewhere");
            return rc == 0 ? 0 : 2;
        });
        EXPECT_EQ(r.status, c.mount == 0 ? 0 : 2) << describe(r);
        for (const sim::LogMessage &m : r.syslog) {
            if (m.text.find(checked) != std::string::npos &&
                (!*c.logLine || m.text.find(c.logLine) == std::string::npos)) {
                ADD_FAILURE() << "logged: " << m.text;
            }
        }
        if (*c.logLine) {
            EXPECT_TRUE(logged(r, repaired, c.logLine)) << describe(r);
        }
        const std::vector<std::string> said = checkSaid(r);
        if (*c.said) {
            EXPECT_TRUE(std::any_of(said.begin(), said.end(),
                                    [&](const std::string &line) { return line.find(c.said) != std::string::npos; }))
                << describe(r);
        } else {
            EXPECT_EQ(said, std::vector<std::string>{}) << describe(r);
        }
        std::string output;
        const int verdict = sim::detail::runHost({sim::detail::sbinProgram("e2fsck"), "-fn", t.bootLoopDevice(2)}, &output);
        EXPECT_EQ(verdict == 0 ? "clean" : "damaged", std::string(c.fsckAfter)) << output;
    }
}

// A holder that died left its mount at the mount point; the lock being free,
// the mount can only be stale: the next holder takes it down and mounts
// afresh instead of failing as busy until a reboot. What is mounted then is
// the partition itself, with what the dead holder wrote.
TEST_F(BootLock, StaleMountOfADeadHolderIsReplaced)
{
    sim::Result dead = s.runBody([] {
        BODY_CHECK(VORNBoot2Mount() == 0);
        std::ofstream(VORN_BOOT_MOUNT_POINT "/written") << "by the dead holder";
        _exit(9);
    });
    ASSERT_EQ(dead.status, 9) << describe(dead);
    sim::Result r = s.runBody([] {
        BODY_CHECK(VORNBoot2Mount() == 0);
        BODY_CHECK(slurp(VORN_BOOT_MOUNT_POINT "/written") == "by the dead holder");
        BODY_CHECK(VORNBoot2Umount() == 0);
        // Nothing is left mounted, the stale mount included.
        BODY_CHECK(slurp("/proc/mounts").find(" " VORN_BOOT_MOUNT_POINT " ") == std::string::npos);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(logged(r, "boot/boot_mount", "unmount the stale mount at /tmp/bootmnt")) << describe(r);
}

// The semaphore is 0666, so any user may set it to taken; or a holder may
// never let go. A take then waits a bounded time, fails saying that the lock
// was not released, and no mount goes on beside a holder that may be alive
// and writing: the holder's mount stays, the install flag as it was.
TEST_F(BootLock, LockNotReleasedEndsTheWaitWithoutAMount)
{
    struct Case {
        const char *what;
        std::function<int()> body;
        const char *flag; // the install flag afterwards
    };
    const Case cases[] = {
        {"a user set the semaphore to taken",
         [] {
             BODY_CHECK(semValue() == 1);
             BODY_CHECK(asUser([] {
                            SemArg arg;
                            arg.val = 0;
                            return semctl(semget(VORN_BOOT_SEM_KEY, 1, 0), 0, SETVAL, arg) == 0 ? 0 : 1;
                        }) == 0);
             BODY_CHECK(VORNBoot2Mount() == -1);
             BODY_CHECK(semValue() == 0);
             BODY_CHECK(slurp("/proc/mounts").find(" " VORN_BOOT_MOUNT_POINT " ") == std::string::npos);
             return 0;
         },
         ""},
        {"a live holder keeps it",
         [] {
             int ready[2];
             BODY_CHECK(pipe(ready) == 0);
             const pid_t holder = fork();
             if (holder == 0) {
                 if (VORNBoot1Mount() != 0 || write(ready[1], "", 1) != 1)
                     _exit(1);
                 for (;;)
                     pause();
             }
             char c;
             BODY_CHECK(read(ready[0], &c, 1) == 1);
             BODY_CHECK(VORNBoot2Mount() == -1);
             BODY_CHECK(semValue() == 0);
             BODY_CHECK(exists(VORN_BOOT_MOUNT_POINT "/grub.conf") && !exists(VORN_BOOT_MOUNT_POINT "/zImage"));
             return 0;
         },
         "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sim::Scenario t;
        t.bootPartition(1, {{"grub.conf", "factory"}});
        t.bootPartition(2, {{"zImage", "kernel"}});
        t.kernelFile("vorn_install_flag", "");
        t.quickTime(); // the wait runs out at once
        t.timeLimit(60);
        ASSERT_TRUE(t.ok()) << t.error();
        sim::Result r = t.runBody(c.body);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_THAT(r.lockWaits, ::testing::ElementsAre(::testing::DoubleNear(600, 1)));
        EXPECT_TRUE(loggedRaw(r, "boot/boot_lock:[0-9]+ the boot lock was not released within 600 seconds "
                                 "\\(last taken or set by process [0-9]+\\)"))
            << describe(r);
        EXPECT_TRUE(logged(r, "boot/boot_mount", "/dev/vornboot2 not mounted: the boot lock was not released"))
            << describe(r);
        EXPECT_EQ(t.readKernelFile("vorn_install_flag"), c.flag);
    }
}

// ---- Boot images of a patch on boot partition 2 ----

constexpr char kPatch[] = "/volume1/upd@te";

const sim::KeyValues kPatchVersion = {
    {"unique", "vorn_x86_ds"},       {"majorversion", "7"},         {"minorversion", "2"},
    {"buildphase", "0"},             {"productversion", "7.2"},     {"buildnumber", "7400"},
    {"extractsize", "1000"},         {"packageextractsize", "10"},  {"indexdbextractsize", "10"},
    {"vornhdpackimgextractsize", "10"},
};

// The steps of the flash stage to run, in this order, on one patch.
struct Steps {
    std::string dir = kPatch;
    int emmc = 0;
    int small = 0;
    bool backup = false, install = false, verify = false, restore = false;
};

class BootImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        VORNSIM_REQUIRE_ROOT();
        fresh();
    }

    // A new appliance: system version, model and the volume.
    void fresh()
    {
        s_ = std::make_unique<sim::Scenario>();
        sim::Scenario &t = *s_;
        t.version({{"majorversion", "7"}, {"minorversion", "1"}, {"buildphase", "0"},
                   {"productversion", "7.1"}, {"buildnumber", "7321"}});
        t.platform({{"unique", "vorn_x86_ds"}});
        t.volume("/volume1", 64 * sim::MiB);
        ASSERT_TRUE(t.ok()) << t.error();
    }

    // Files of a patch directory, with its VERSION.
    void patch(const sim::KeyValues &files, const std::string &dir = kPatch)
    {
        std::string version;
        for (const auto &[k, v] : kPatchVersion)
            version += k + "=\"" + v + "\"\n";
        s().file(dir + "/VERSION", version);
        for (const auto &[name, content] : files)
            s().file(dir + "/" + name, content);
    }

    // The patch tool writes dir's manifest over the named files.
    void manifest(const std::vector<std::string> &names, const std::string &dir = kPatch)
    {
        ASSERT_TRUE(sim::writeManifest(s(), dir, names)) << "vorn-mkpatch " << dir;
    }

    // The patch manifest's line of one file, with its newline.
    std::string line(const std::string &name, const std::string &dir = kPatch)
    {
        return manifestLine(s().read(dir + "/checksum.vorn").value_or(""), name);
    }

    // Mounts boot partition 2, runs the steps with the patch directory as
    // the current directory, unmounts; prints each step's result.
    sim::Result run(const Steps &st)
    {
        return s().runBody([st] {
            snprintf(gSettings.volume, sizeof gSettings.volume, "/volume1");
            snprintf(gSettings.patchDir, sizeof gSettings.patchDir, "%s", st.dir.c_str());
            gSettings.emmcBoot = st.emmc;
            BODY_CHECK(chdir(st.dir.c_str()) == 0);
            BODY_CHECK(VORNBoot2Mount() == 0);
            UPDTLoadBoot2PatchInfo();
            std::string out = "init=" + std::to_string(VORNBootInitPatch(gBoot2PatchInfo, gPatchCount));
            if (out == "init=0") {
                if (st.backup)
                    out += " backup=" + std::to_string(UPDTBackupBootImages(gBoot2PatchInfo, gPatchCount));
                if (st.install)
                    out += " install=" +
                           std::to_string(UPDTInstallBootImages(gBoot2PatchInfo, gPatchCount, st.small));
                if (st.verify)
                    out += " verify=" + std::to_string(VORNBootVerifyPatch(VORN_BOOT_MOUNT_POINT));
                if (st.restore)
                    out += " restore=" + std::to_string(UPDTRestoreBootImages(gBoot2PatchInfo, gPatchCount));
            }
            BODY_CHECK(VORNBoot2Umount() == 0);
            std::printf("%s\n", out.c_str());
            return 0;
        });
    }

    sim::Scenario &s() { return *s_; }

    std::unique_ptr<sim::Scenario> s_;
};

TEST_F(BootImages, InitPatchNeedsKernelRamdiskAndGrubSums)
{
    const char *required[] = {"zImage", "rd.gz", "grub_cksum.vorn"};
    s().bootPartition(2, {{"hda1.tgz", std::string(5000, 'r')}});
    for (const char *missing : required) {
        const std::string dir = std::string("/volume1/without-") + missing;
        sim::KeyValues files;
        for (const char *name : required)
            if (std::strcmp(name, missing) != 0)
                files.push_back({name, "image"});
        patch(files, dir);
        Steps st;
        st.dir = dir;
        sim::Result r = run(st);
        EXPECT_EQ(r.out, "init=-1\n") << describe(r);
        EXPECT_TRUE(logged(r, "updater", std::string("Lake of ") + missing + " for upgrade")) << describe(r);
    }

    // Only the required images: the others are not carried, and an image
    // the patch lacks is sized by the partition's copy.
    patch({{"zImage", std::string(10000, 'k')}, {"rd.gz", "ramdisk"}, {"grub_cksum.vorn", "sums"}});
    sim::Result r = s().runBody([] {
        BODY_CHECK(chdir(kPatch) == 0 && VORNBoot2Mount() == 0);
        UPDTLoadBoot2PatchInfo();
        BODY_CHECK(gPatchCount == 8);
        BODY_CHECK(VORNBootInitPatch(gBoot2PatchInfo, gPatchCount) == 0);
        std::string carried;
        for (const PATCHINFO &row : gBoot2PatchInfo)
            carried += std::to_string(row.fneedupdate);
        std::printf("%s\n", carried.c_str());
        struct stat kernel, root;
        BODY_CHECK(stat("zImage", &kernel) == 0 && stat("/tmp/bootmnt/hda1.tgz", &root) == 0);
        BODY_CHECK(gBoot2PatchInfo[0].datalen == 512 * kernel.st_blocks && kernel.st_blocks > 0);
        BODY_CHECK(gBoot2PatchInfo[4].datalen == 512 * root.st_blocks && root.st_blocks > 0);
        BODY_CHECK(gBoot2PatchInfo[2].datalen == 0);
        return VORNBoot2Umount();
    });
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "11010010\n");
}

// A patch with every image; "ZIMAGE.old" is a longer name that the
// case-insensitive lookup of "zImage" collects too, and "vendor" gives the
// manifest line that the "vender" image is looked up by.
TEST_F(BootImages, InstallCopiesRemovesAndRebuildsTheManifest)
{
    const struct {
        int emmc, small;
    } cases[] = {{0, 0}, {1, 0}, {0, 1}};
    for (const auto &c : cases) {
        const std::string name = "emmc " + std::to_string(c.emmc) + " small " + std::to_string(c.small);
        fresh();
        patch({{"zImage", "new kernel"},
               {"rd.gz", "new ramdisk"},
               {"vender", "new vendor image"},
               {"vendor", "vendor manifest entry"},
               {"grub_cksum.vorn", "new grub sums"},
               {"hda1.tgz", "new root"},
               {"updater", "new updater"},
               {"ZIMAGE.old", "older kernel"}});
        manifest({"zImage", "rd.gz", "vender", "vendor", "grub_cksum.vorn", "hda1.tgz", "ZIMAGE.old"});
        const sim::KeyValues old = {{"zImage", "old kernel"},   {"rd.gz", "old ramdisk"},
                                    {"vendor", "old vendor"},   {"grub_cksum.vorn", "old grub sums"},
                                    {"hda1.tgz", "old root"},   {"updater", "old updater"},
                                    {"VERSION", "old version"}, {"checksum.vorn", "old manifest\n"}};
        s().bootPartition(2, old);
        Steps st;
        st.emmc = c.emmc;
        st.small = c.small;
        st.backup = st.install = true;
        sim::Result r = run(st);
        ASSERT_EQ(r.out, "init=0 backup=0 install=0\n") << name << "\n" << describe(r);

        EXPECT_EQ(s().bootFile(2, "zImage"), "new kernel") << name;
        EXPECT_EQ(s().bootFile(2, "rd.gz"), "new ramdisk") << name;
        EXPECT_EQ(s().bootFile(2, "vender"), "new vendor image") << name;
        EXPECT_EQ(s().bootFile(2, "vendor"), "old vendor") << name;
        EXPECT_EQ(s().bootFile(2, "grub_cksum.vorn"), "new grub sums") << name;
        EXPECT_EQ(s().bootFile(2, "updater"), std::nullopt) << name;
        EXPECT_EQ(s().bootFile(2, "VERSION"), std::nullopt) << name;
        if (c.emmc) {
            EXPECT_EQ(s().bootFile(2, "hda1.tgz"), "new root") << name;
            EXPECT_TRUE(logged(r, "updater", "file [hda1.tgz] is being copied to [/tmp/bootmnt]"));
        } else {
            EXPECT_EQ(s().bootFile(2, "hda1.tgz"), std::nullopt) << name;
            EXPECT_TRUE(logged(r, "updater", "file [/tmp/bootmnt/hda1.tgz] is being removed"));
        }
        const std::string rebuilt = line("zImage") + line("ZIMAGE.old") + line("rd.gz") + line("vendor") +
                                    line("grub_cksum.vorn") + (c.emmc ? line("hda1.tgz") : "");
        EXPECT_EQ(s().bootFile(2, "checksum.vorn"), c.small ? "old manifest\n" : rebuilt) << name;
        if (c.small) {
            EXPECT_EQ(s().read("/tmp/checksum.vorn.tmp"), std::nullopt) << name;
        }

        // The backup holds the partition's images under their partition names.
        for (const auto &[file, content] : old)
            EXPECT_EQ(s().read("/volume1/vornb@ckup/" + file), content) << name << " " << file;
        EXPECT_EQ(s().read("/volume1/vornb@ckup/vender"), std::nullopt) << name;
    }
}

TEST_F(BootImages, CopiedImageWithoutManifestLineFailsBeforeItIsCopied)
{
    patch({{"zImage", "new kernel"}, {"rd.gz", "new ramdisk"}, {"grub_cksum.vorn", "new grub sums"}});
    manifest({"zImage", "grub_cksum.vorn"});
    s().bootPartition(2, {{"zImage", "old kernel"},
                          {"rd.gz", "old ramdisk"},
                          {"grub_cksum.vorn", "old grub sums"},
                          {"checksum.vorn", "old manifest\n"}});
    Steps st;
    st.install = true;
    sim::Result r = run(st);
    EXPECT_EQ(r.out, "init=0 install=-1\n") << describe(r);
    EXPECT_TRUE(logged(r, "updater",
                       "Fail to get checksum. [/bin/grep -i rd.gz checksum.vorn >> /tmp/checksum.vorn.tmp]"))
        << describe(r);
    // Nothing reaches the partition before every image is written.
    EXPECT_EQ(s().bootFile(2, "zImage"), "old kernel");
    EXPECT_EQ(s().bootFile(2, "rd.gz"), "old ramdisk");
    EXPECT_EQ(s().bootFile(2, "grub_cksum.vorn"), "old grub sums");
    EXPECT_EQ(s().bootFile(2, "checksum.vorn"), "old manifest\n");
}

TEST_F(BootImages, InstalledPartitionVerifies)
{
    patch({{"zImage", std::string(3000, 'k')},
           {"rd.gz", std::string(700, 'r')},
           {"grub_cksum.vorn", "sums\n"}});
    manifest({"zImage", "rd.gz", "grub_cksum.vorn"});
    s().bootPartition(2, {{"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}, {"checksum.vorn", "old\n"}});
    Steps st;
    st.backup = st.install = st.verify = true;
    sim::Result r = run(st);
    EXPECT_EQ(r.out, "init=0 backup=0 install=0 verify=0\n") << describe(r);
    EXPECT_EQ(s().bootFile(2, "checksum.vorn"), s().read(std::string(kPatch) + "/checksum.vorn"));
}

// An image the partition lacks has nothing to save: the backup goes on with
// the later rows, and a restore removes the new copy. An image that is there
// but cannot be saved fails the backup, after every row was tried.
TEST_F(BootImages, BackupSkipsAbsentImagesAndFailsOnUnsavableOnes)
{
    patch({{"zImage", "new kernel"}, {"rd.gz", "new ramdisk"}, {"grub_cksum.vorn", "new grub sums"},
           {"hda1.tgz", "new root"}});
    manifest({"zImage", "rd.gz", "grub_cksum.vorn", "hda1.tgz"});

    s().bootPartition(2, {{"zImage", "old kernel"},
                          {"grub_cksum.vorn", "old grub sums"},
                          {"hda1.tgz", "old root"},
                          {"VERSION", "old version"},
                          {"checksum.vorn", "old manifest\n"}});
    Steps st;
    st.backup = st.install = st.restore = true;
    sim::Result r = run(st);
    EXPECT_EQ(r.out, "init=0 backup=0 install=0 restore=0\n") << describe(r);
    EXPECT_EQ(s().read("/volume1/vornb@ckup/rd.gz"), std::nullopt);
    EXPECT_EQ(s().read("/volume1/vornb@ckup/hda1.tgz"), "old root");
    EXPECT_EQ(s().bootFile(2, "zImage"), "old kernel");
    EXPECT_EQ(s().bootFile(2, "rd.gz"), std::nullopt);
    EXPECT_EQ(s().bootFile(2, "grub_cksum.vorn"), "old grub sums");
    EXPECT_EQ(s().bootFile(2, "hda1.tgz"), "old root");
    EXPECT_EQ(s().bootFile(2, "checksum.vorn"), "old manifest\n");

    // A directory where the grub sums belong cannot be copied.
    fresh();
    patch({{"zImage", "new kernel"}, {"rd.gz", "new ramdisk"}, {"grub_cksum.vorn", "new grub sums"},
           {"hda1.tgz", "new root"}});
    s().bootPartition(2, {{"zImage", "old kernel"},
                          {"rd.gz", "old ramdisk"},
                          {"grub_cksum.vorn/x", "not a file"},
                          {"hda1.tgz", "old root"}});
    st = Steps();
    st.backup = true;
    r = run(st);
    EXPECT_EQ(r.out, "init=0 backup=-1\n") << describe(r);
    EXPECT_TRUE(logged(r, "updater",
                       "fail to backup images. cp -f /tmp/bootmnt/grub_cksum.vorn "
                       "/volume1/vornb@ckup/.grub_cksum.vorn.new"))
        << describe(r);
    EXPECT_EQ(s().read("/volume1/vornb@ckup/rd.gz"), "old ramdisk");
    EXPECT_EQ(s().read("/volume1/vornb@ckup/hda1.tgz"), "old root");
}

TEST_F(BootImages, BackupFailsWithoutItsFolder)
{
    sim::Scenario t;
    t.volume("/volume1", 16 * sim::MiB, sim::ReadOnly);
    t.file(std::string(kPatch) + "/zImage", "k");
    t.file(std::string(kPatch) + "/rd.gz", "r");
    t.file(std::string(kPatch) + "/grub_cksum.vorn", "g");
    t.bootPartition(2, {{"zImage", "old kernel"}});
    ASSERT_TRUE(t.ok()) << t.error();
    sim::Result r = t.runBody([] {
        snprintf(gSettings.volume, sizeof gSettings.volume, "/volume1");
        BODY_CHECK(chdir(kPatch) == 0 && VORNBoot2Mount() == 0);
        UPDTLoadBoot2PatchInfo();
        BODY_CHECK(VORNBootInitPatch(gBoot2PatchInfo, gPatchCount) == 0);
        BODY_CHECK(UPDTBackupBootImages(gBoot2PatchInfo, gPatchCount) == -1);
        return VORNBoot2Umount();
    });
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "fail to create vornb@ckup.")) << describe(r);
}

// The restore puts back what the backup saved and removes what the
// partition had none of before. An image it had none of and has none of
// now is nothing to restore, not a failure: here the root archive, which a
// model that does not boot from eMMC removes, with nothing saved.
TEST_F(BootImages, RestorePutsBackSavedImagesAndRemovesUnsavedOnes)
{
    patch({{"zImage", "new kernel"}, {"rd.gz", "new ramdisk"}, {"grub_cksum.vorn", "new grub sums"},
           {"hda1.tgz", "new root"}});
    manifest({"zImage", "rd.gz", "grub_cksum.vorn", "hda1.tgz"});
    s().bootPartition(2, {{"zImage", "old kernel"}, {"grub_cksum.vorn", "old grub sums"}, {"checksum.vorn", "old\n"}});
    Steps st;
    st.backup = st.install = st.restore = true;
    sim::Result r = run(st);
    EXPECT_EQ(r.out, "init=0 backup=0 install=0 restore=0\n") << describe(r);
    EXPECT_EQ(s().bootFile(2, "zImage"), "old kernel");
    EXPECT_EQ(s().bootFile(2, "rd.gz"), std::nullopt);
    EXPECT_EQ(s().bootFile(2, "grub_cksum.vorn"), "old grub sums");
    EXPECT_EQ(s().bootFile(2, "hda1.tgz"), std::nullopt);
    EXPECT_EQ(s().bootFile(2, "checksum.vorn"), "old\n");
    for (const char *message : {
             "Skip restoring [vendor]",
             "Restoring [zImage]",
             "Copying file [/volume1/vornb@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]",
             "Removing file [/tmp/bootmnt/rd.gz], result[0]",
             "No [hda1.tgz] to restore: the partition had none before the update",
         })
        EXPECT_TRUE(logged(r, "updater", message)) << message << "\n" << describe(r);
    EXPECT_FALSE(logged(r, "updater", "Restore [hda1.tgz] fail, remove it from vornboot")) << describe(r);
}

// A saved copy that is no longer what the backup saved (or cannot be
// copied) is never put back: the partition's image stays as it is, and the
// others are restored.
TEST_F(BootImages, RestoreOnlyFromTheImagesAsSaved)
{
    patch({{"zImage", "new kernel"}, {"rd.gz", "new ramdisk"}, {"grub_cksum.vorn", "new grub sums"}});
    manifest({"zImage", "rd.gz", "grub_cksum.vorn"});
    s().bootPartition(2, {{"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}, {"grub_cksum.vorn", "old sums"}});
    Steps st;
    st.backup = st.install = true;
    sim::Result r = run(st);
    ASSERT_EQ(r.out, "init=0 backup=0 install=0\n") << describe(r);
    s().file("/volume1/vornb@ckup/rd.gz", "someone else's ramdisk");
    ASSERT_EQ(unlink(s().hostPath("/volume1/vornb@ckup/zImage").c_str()), 0);
    s().file("/volume1/vornb@ckup/zImage/not-a-file", "");
    st = Steps();
    st.restore = true;
    r = run(st);
    EXPECT_EQ(r.out, "init=0 restore=-1\n") << describe(r);
    EXPECT_EQ(s().bootFile(2, "zImage"), "new kernel");
    EXPECT_EQ(s().bootFile(2, "rd.gz"), "new ramdisk");
    EXPECT_EQ(s().bootFile(2, "grub_cksum.vorn"), "old sums");
    for (const char *name : {"zImage", "rd.gz"})
        EXPECT_TRUE(logged(r, "updater", std::string("Restore [") + name + "] fail, remove it from vornboot"))
            << name << "\n" << describe(r);
}

// ---- Option -a: the recovery copy ----

TEST(RecoverCheck, ExitStatusTellsWhetherTheCopyVerifies)
{
    VORNSIM_REQUIRE_ROOT();
    const char kUpdater[] = "/volume1/upd@te/updater";
    const char kCopy[] = "/tmpRoot/.vorn/patch";
    const struct {
        const char *name;
        const char *zImage; // replaces the verified kernel; NULL: left alone
        bool copy;          // the recovery copy exists
        int status;
    } cases[] = {
        {"good copy", nullptr, true, 0},
        {"changed kernel of the same size", "KERNEL-2", true, 255},
        {"no copy", nullptr, false, 255},
    };
    for (const auto &c : cases) {
        sim::Scenario s;
        s.volume("/volume1", 16 * sim::MiB);
        s.updater(kUpdater);
        s.directory("/tmpRoot");
        if (c.copy) {
            s.file(std::string(kCopy) + "/zImage", "kernel-1");
            s.file(std::string(kCopy) + "/rd.gz", "ramdisk");
            ASSERT_TRUE(sim::writeManifest(s, kCopy, {}, true));
            if (c.zImage)
                s.file(std::string(kCopy) + "/zImage", c.zImage);
        }
        ASSERT_TRUE(s.ok()) << s.error();
        sim::Result r = s.run({kUpdater, "-a", "/tmpRoot"});
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << describe(r);
        EXPECT_EQ(logged(r, "updater", "fail to verify recover patch at /tmpRoot/.vorn/patch"), c.status != 0)
            << c.name << "\n" << describe(r);
        EXPECT_EQ(loggedRaw(r, "VORNBootVerifyPatch\\([0-9]+\\): fail to copy checksum file\\."),
                  c.status != 0)
            << c.name;
    }
}

} // namespace

// Whatever e2fsck -p exits with but 0, its own last lines (at most 20,
// standard output and error as it wrote them, blank lines left out, the
// partition's name in front of a line dropped, a long line cut short) are
// logged after its verdict, so that support sees what it found.
TEST(BootCheck, ItsLastLinesAreLoggedAfterTheVerdict)
{
    VORNSIM_REQUIRE_ROOT();
    // 30 findings, the odd ones on standard error, each after a blank line;
    // the last one long.
    const std::string findings = "#!/bin/sh\n"
                                 "i=1\n"
                                 "while [ $i -lt 30 ]; do\n"
                                 "    echo\n"
                                 "    if [ $((i % 2)) = 1 ]; then\n"
                                 "        echo \"$2: finding $i\" >&2\n"
                                 "    else\n"
                                 "        echo \"$2: finding $i\"\n"
                                 "    fi\n"
                                 "    i=$((i + 1))\n"
                                 "done\n"
                                 "echo \"$2: finding 30 $(head -c 400 /dev/zero | tr '\\0' x)\"\n";
    const struct {
        int exit;
        int mount; // VORNBoot2Mount()
        const char *verdict;
    } cases[] = {
        {1, 0, "/dev/vornboot2: e2fsck -p repaired the file system (exit 1)"},
        {4, -1, "/dev/vornboot2: e2fsck -p found errors it does not repair (exit 4), not mounted: check it by hand"},
        {8, 0, "/dev/vornboot2: e2fsck -p could not check the file system (exit 8)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.verdict);
        sim::Scenario t;
        t.bootPartition(2, {{"zImage", "kernel"}});
        t.file("/sbin/e2fsck", findings + "exit " + std::to_string(c.exit) + "\n", 0755);
        ASSERT_TRUE(t.ok()) << t.error();
        sim::Result r = t.runBody([] {
            const int rc = VORNBoot2Mount();
            BODY_CHECK(rc != 0 || VORNBoot2Umount() == 0);
            return rc == 0 ? 0 : 2;
        });
        EXPECT_EQ(r.status, c.mount == 0 ? 0 : 2) << describe(r);
        EXPECT_TRUE(logged(r, "boot/boot_mount", c.verdict)) << describe(r);
        const std::vector<std::string> said = checkSaid(r);
        ASSERT_EQ(said.size(), 20u) << describe(r);
        for (int i = 11; i < 30; i++)
            EXPECT_EQ(said[size_t(i - 11)], "finding " + std::to_string(i));
        EXPECT_TRUE(said.back().starts_with("finding 30 xxx") && said.back().size() < 250) << said.back();
        // The verdict comes first.
        const auto verdict = std::find_if(r.syslog.begin(), r.syslog.end(), [&](const sim::LogMessage &m) {
            return m.text.find(c.verdict) != std::string::npos;
        });
        const auto first = std::find_if(r.syslog.begin(), r.syslog.end(), [](const sim::LogMessage &m) {
            return m.text.find("/dev/vornboot2: e2fsck -p: ") != std::string::npos;
        });
        EXPECT_LT(verdict - r.syslog.begin(), first - r.syslog.begin());
    }
}

// A check that cannot be made (no e2fsck, or one killed) leaves the mount
// as it was, and says so.
TEST(BootCheck, CheckThatCannotRunLeavesTheMountAsItWas)
{
    VORNSIM_REQUIRE_ROOT();
    const struct {
        const char *name;
        const char *program; // at /sbin/e2fsck
        mode_t mode;
        const char *logLine;
    } cases[] = {
        {"not executable", "", 0644, "/dev/vornboot2: e2fsck -p could not check the file system (exit 255)"},
        {"killed", "#!/bin/sh\nkill -9 $$\n", 0755, "/dev/vornboot2: e2fsck -p could not check the file system (exit -1)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario t;
        t.bootPartition(2, {{"zImage", "kernel"}});
        t.file("/sbin/e2fsck", c.program, c.mode);
        ASSERT_TRUE(t.ok()) << t.error();
        sim::Result r = t.runBody([] {
            const int rc = VORNBoot2Mount();
            if (rc == 0) {
                BODY_CHECK(slurp(VORN_BOOT_MOUNT_POINT "/zImage") == "kernel");
                BODY_CHECK(VORNBoot2Umount() == 0);
            }
            BODY_CHECK(semValue() == 1);
            return rc == 0 ? 0 : 2;
        });
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(logged(r, "boot/boot_mount", c.logLine)) << describe(r);
    }
}
