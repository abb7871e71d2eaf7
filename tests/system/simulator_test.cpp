// The appliance simulator itself: what a program inside sees, what the
// simulator collects, and that nothing outlives a scenario.
#include "crashstates.hpp"
#include "scenario.hpp"
#include "system_test_util.hpp"
#include "vlib.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Whether loop device node (/dev/loopN) is still attached to a file below dir.
bool loopAttachedBelow(const std::string &node, const std::string &dir)
{
    int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    loop_info64 info{};
    int rc = ::ioctl(fd, LOOP_GET_STATUS64, &info);
    ::close(fd);
    return rc == 0 && std::strncmp(reinterpret_cast<const char *>(info.lo_file_name),
                                   dir.c_str(), dir.size()) == 0;
}

TEST(Simulator, InsideSeesOnlyTheScenarioMounts)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    s.volume("/volume1", 64 * sim::MiB);
    sim::Result r = s.run({"/bin/cat", "/proc/mounts"});
    ASSERT_EQ(r.status, 0) << r.err;

    std::set<std::string> points;
    std::string rootType;
    std::istringstream lines(r.out);
    for (std::string dev, point, type, rest; lines >> dev >> point >> type && std::getline(lines, rest);) {
        points.insert(point);
        if (point == "/")
            rootType = type;
    }
    EXPECT_EQ(points, (std::set<std::string>{"/", "/tmp", "/dev", "/etc.defaults", "/etc", "/var",
                                             "/run", "/volume1", "/proc", "/proc/sys/kernel"}))
        << r.out;
    EXPECT_EQ(rootType, "overlay");
}

TEST(Simulator, SystemLogKeepsEveryMessageAsSent)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    // Far more datagrams than a socket queue holds: the simulator must read
    // while the program runs.
    sim::Result r = s.runBody([] {
        syslog(LOG_ERR, "%s:%d %s", "updater", 42, "hello");
        for (int i = 0; i < 500; i++)
            syslog(LOG_DEBUG, "n %d", i);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.syslog.size(), 501u);
    const sim::LogMessage &first = r.syslog[0];
    EXPECT_EQ(first.text, "updater:42 hello");
    EXPECT_EQ(first.priority, LOG_ERR);
    EXPECT_EQ(first.facility, LOG_USER);
    EXPECT_THAT(first.raw, StartsWith("<11>"));
    EXPECT_EQ(first.raw.substr(first.raw.size() - 18), ": updater:42 hello");
    EXPECT_FALSE(first.ident.empty());
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(r.syslog[i + 1].text, "n " + std::to_string(i));
    EXPECT_EQ(r.syslog[1].priority, LOG_DEBUG);
}

// A semaphore set of the build machine, removed at the end of the test.
struct HostSemaphore {
    int id;
    explicit HostSemaphore(key_t key) : id(semget(key, 1, IPC_CREAT | 0600)) {}
    ~HostSemaphore()
    {
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
    }
};

TEST(Simulator, SemaphoresAreTheAppliancesOwnAndOutliveARun)
{
    VORNSIM_REQUIRE_ROOT();
    const key_t bootKey = 0x7257127;
    const key_t hostKey = 0x7e570051;
    HostSemaphore host(hostKey);
    ASSERT_GE(host.id, 0) << std::strerror(errno);

    // Each appliance starts without the set, whatever exists elsewhere, and
    // keeps the one a run made; the host's set is never visible.
    auto body = [=] {
        if (semget(hostKey, 1, 0) >= 0 || errno != ENOENT)
            return 2;
        if (semget(bootKey, 1, IPC_CREAT | IPC_EXCL | 0666) >= 0)
            return 0;
        return errno == EEXIST ? 1 : 3;
    };
    for (int round = 0; round < 2; round++) {
        sim::Scenario s;
        EXPECT_EQ(s.runBody(body).status, 0) << "scenario " << round;
        EXPECT_EQ(s.runBody(body).status, 1) << "second run of scenario " << round;
    }
}

// A run's mounts stay for the next run, as on a machine; mounts the
// simulator adds later reach the running appliance; the processes of a run
// end with it.
TEST(Simulator, ApplianceKeepsItsMountsButNotItsProcesses)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    s.bootPartition(2, {{"zImage", "kernel"}});
    sim::Result r = s.run({"/bin/sh", "-c",
                           "mkdir /tmp/m && mount /dev/vornboot2 /tmp/m && "
                           "(sleep 1000 >/dev/null 2>&1 & echo $! > /tmp/sleeper)"});
    ASSERT_EQ(r.status, 0) << describe(r);
    s.volume("/volume2", 16 * sim::MiB);
    r = s.run({"/bin/sh", "-c",
               "cat /tmp/m/zImage; grep -c ' /volume2 ' /proc/mounts; "
               "kill -0 $(cat /tmp/sleeper) 2>/dev/null && echo alive || echo gone"});
    EXPECT_EQ(r.out, "kernel1\ngone\n") << describe(r);
}

// A reboot ends what a run mounted and made in memory and empties /tmp and
// /run; the next boot with a staged system makes its VERSION the root's and
// takes the staged names off the volume.
TEST(Simulator, RebootForgetsTheRunAndTheNextBootInstallsWhatIsStaged)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    s.volume("/volume1", 16 * sim::MiB);
    s.bootPartition(2, {{"zImage", "kernel"}});
    s.version({{"buildnumber", "7321"}});
    sim::Result r = s.run({"/bin/sh", "-c",
                           "mkdir /tmp/m && mount /dev/vornboot2 /tmp/m && touch /tmp/t /run/r /volume1/v && "
                           "ipcmk -S 1 >/dev/null"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_FALSE(s.bootStaged());
    const std::string look = "ls -A /tmp /run; grep -c ' /tmp/m ' /proc/mounts; ipcs -s | grep -c 0x; ls /volume1";
    r = s.run({"/bin/sh", "-c", look});
    EXPECT_EQ(r.out, "/run:\nlock\n\n/tmp:\n0\n0\nv\n") << describe(r);
    EXPECT_EQ(s.read("/etc.defaults/VERSION"), "buildnumber=\"7321\"\n");

    s.file("/tmp/staged/etc.defaults/VERSION", "buildnumber=\"7400\"\n");
    r = s.run({"/bin/sh", "-c",
               "tar -C /tmp/staged -cf - . | xz -c > /volume1/VornUpgrade.tar.gz && "
               "mkdir /volume1/VornUpgradePackages && touch /volume1/VornUpgradeIndexdb.txz"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_FALSE(s.bootStaged()); // no manifest vouches for it
    r = s.run({"/bin/sh", "-c", "cd /volume1 && echo \"$(cksum VornUpgrade.tar.gz) 1 2\" > checksum.vorn"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(s.bootStaged());
    EXPECT_EQ(s.read("/etc.defaults/VERSION"), "buildnumber=\"7400\"\n");
    r = s.run({"/bin/ls", "-A", "/volume1", "/tmp"});
    EXPECT_EQ(r.out, "/tmp:\n\n/volume1:\nv\n") << describe(r);
}

// A timed wait for a lock that cannot be granted: with the time stand-in
// it gives up at once, as if its hour had passed; one that is granted at
// once still succeeds. Each lists its limit.
TEST(Simulator, TimeStandInEndsTimedWaitsForALock)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    s.quickTime();
    s.timeLimit(60);
    sim::Result r = s.runBody([] {
        const int id = semget(IPC_PRIVATE, 1, 0600);
        BODY_CHECK(id >= 0);
        struct sembuf take = {0, -1, 0};
        struct timespec hour = {3600, 0};
        BODY_CHECK(semtimedop(id, &take, 1, &hour) < 0 && errno == EAGAIN);
        SemArg arg;
        arg.val = 1;
        BODY_CHECK(semctl(id, 0, SETVAL, arg) == 0);
        struct timespec again = {7, 500000000};
        BODY_CHECK(semtimedop(id, &take, 1, &again) == 0);
        return 0;
    });
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_THAT(r.lockWaits, ElementsAre(3600.0, 7.5));
}

// What the supervisor sees of the program run() starts: its progress
// records, the commands started, its kill points and pauses; the time
// stand-in answers the pauses; a kill point can end the program before the
// call is made.
TEST(Simulator, SupervisorSeesTheProgramAndCanStopIt)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    s.file("/tmp/a", "moved?");
    s.quickTime();
    s.timeLimit(60); // a pause the stand-in missed would last an hour
    const std::vector<std::string> program = {
        "/usr/bin/perl", "-e",
        "open(my $f, '+>', '/tmp/update.progress') or die; syswrite($f, 'A:10:      ');"
        "sysseek($f, 0, 0); syswrite($f, 'P:0:      '); close($f);"
        "system('/bin/true x; exit 0'); sleep 3600; rename('/tmp/a', '/tmp/b') or die;"};
    sim::Result r = s.run(program);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_THAT(r.progress, ElementsAre("A:10:", "P:0:"));
    EXPECT_THAT(r.shellLines(), ElementsAre("/bin/true x; exit 0"));
    ASSERT_EQ(r.commands.size(), 2u);
    EXPECT_THAT(r.commands[1].argv, ElementsAre("/bin/true", "x"));
    EXPECT_FALSE(r.commands[1].byProgram);
    EXPECT_THAT(r.sleeps, ElementsAre(3600.0));
    const std::vector<std::string> expected = {
        "create /tmp/update.progress", "write /tmp/update.progress", "write /tmp/update.progress",
        "start a child", "wait for a child", "rename /tmp/a /tmp/b"};
    std::vector<std::string> seen = r.events;
    std::erase_if(seen, [&](const std::string &e) {
        return std::find(expected.begin(), expected.end(), e) == expected.end();
    });
    EXPECT_EQ(seen, expected) << ::testing::PrintToString(r.events);
    EXPECT_EQ(r.killedAt, 0u);

    s.run({"/bin/mv", "/tmp/b", "/tmp/a"});
    size_t renameAt = 0;
    s.onEvent([&](size_t index, const std::string &event) {
        if (event == "rename /tmp/a /tmp/b")
            renameAt = index;
        return renameAt == 0;
    });
    r = s.run(program);
    EXPECT_EQ(r.status, 128 + SIGKILL) << describe(r);
    EXPECT_EQ(r.killedAt, renameAt);
    EXPECT_EQ(r.events.size(), renameAt);
    EXPECT_EQ(s.read("/tmp/a"), "moved?");
}

// A call made to fail returns the error without being made, and the program
// goes on; a child that meets an error meets it at its own calls (or cannot
// start its program); the children after it run as ever.
TEST(Simulator, SupervisorFailsACallOrAChildWithAnError)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    s.file("/tmp/a", "kept");
    const std::vector<std::string> program = {
        "/usr/bin/perl", "-e",
        "open(my $f, '+>', '/tmp/update.progress') or die; syswrite($f, 'A:10:      ') or print \"w1 $!\\n\";"
        "sysseek($f, 0, 0); syswrite($f, 'P:0:      ') or print \"w2 $!\\n\"; close($f);"
        "rename('/tmp/a', '/tmp/b') or print \"rename $!\\n\";"
        "print 'cp ', system('/bin/cp', '/tmp/a', '/tmp/c') == 0 ? 0 : 1, \"\\n\";"
        "print 'true ', system('/bin/true'), \"\\n\";"
        "print 'cp ', system('/bin/cp', '/tmp/a', '/tmp/d'), \"\\n\";"};
    for (int childError : {ENOSPC, EIO}) {
        SCOPED_TRACE(childError);
        int writes = 0, starts = 0;
        size_t renameAt = 0;
        s.onEvent([&](size_t index, const std::string &event) {
            if (event == "write /tmp/update.progress" && ++writes == 2)
                return sim::Answer::fail(EIO);
            if (event == "rename /tmp/a /tmp/b") {
                renameAt = index;
                return sim::Answer::fail(EROFS);
            }
            if (event == "start a child" && ++starts == 1)
                return sim::Answer::failChild(childError);
            return sim::Answer::go();
        });
        const sim::Result r = s.run(program);
        s.onEvent(nullptr);
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, "w2 Input/output error\nrename Read-only file system\ncp 1\ntrue 0\ncp 0\n");
        EXPECT_THAT(r.progress, ElementsAre("A:10:"));
        EXPECT_EQ(r.failedAt, renameAt);
        EXPECT_THAT(r.failed, ElementsAre("write /tmp/update.progress", "rename /tmp/a /tmp/b",
                                          childError == EIO ? "child: exec" : "child: create /tmp/c"));
        EXPECT_EQ(s.read("/tmp/a"), "kept");
        EXPECT_EQ(s.read("/tmp/c"), std::nullopt);
        // The last child's own calls, after the program started it.
        const size_t started = r.events.size() - 1;
        ASSERT_EQ(r.events[started - 1], "start a child");
        EXPECT_THAT(r.childCalls, ::testing::Contains(::testing::Pair(::testing::Ge(started), "create /tmp/d")));
        s.run({"/bin/rm", "/tmp/d"});
    }
}

TEST(Simulator, ErrorsFitTheCallsThatCanMeetThem)
{
    const struct {
        const char *event;
        std::vector<int> errors;
    } calls[] = {
        {"write /volume1/x", {EIO, ENOSPC, EROFS}},   {"create /tmp/bootmnt/.x.new", {EIO, ENOSPC, EROFS}},
        {"rename /a /b", {EIO, ENOSPC, EROFS}},       {"mkdir /volume1/vornb@ckup", {EIO, ENOSPC, EROFS}},
        {"unlink /volume1/x", {EIO, EROFS}},          {"rmdir /volume1/x", {EIO, EROFS}},
        {"fsync /volume1/x", {EIO, ENOSPC}},          {"syncfs /volume1", {EIO, ENOSPC}},
        {"mount /dev/vornboot2 /tmp/bootmnt", {EIO}}, {"umount /tmp/bootmnt", {EIO}},
        {"flock /run/updater.lock LOCK_EX", {EIO}},   {"exec", {EIO}},
        {"start a child", {EAGAIN}},                  {"wait for a child", {EINTR}},
        {"semop -1", {EINTR}},                        {"semop 1", {}},
    };
    for (const auto &c : calls) {
        std::vector<int> fit;
        for (int error : {EIO, ENOSPC, EROFS, EAGAIN, EINTR})
            if (sim::errorFits(error, c.event))
                fit.push_back(error);
        EXPECT_EQ(fit, c.errors) << c.event;
    }
}

TEST(Simulator, BootPartitionWrittenInsideIsReadBack)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    s.bootPartition(1, {{"grub.conf", "factory\n"}});
    s.bootPartition(2, {{"zImage", "old kernel"}, {"EFI/boot/checksum.vorn", "sums\n"}});
    sim::Result r = s.runBody([] {
        mkdir("/tmp/bootmnt", 0755);
        if (mount("/dev/vornboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr) != 0)
            return 1;
        std::string content = slurp("/tmp/bootmnt/zImage");
        std::ofstream("/tmp/bootmnt/zImage") << "new kernel";
        std::ofstream("/tmp/bootmnt/rd.gz") << "ramdisk";
        if (umount("/tmp/bootmnt") != 0)
            return 2;
        return content == "old kernel" ? 0 : 3;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.bootFile(2, "zImage"), "new kernel");
    EXPECT_EQ(s.bootFile(2, "rd.gz"), "ramdisk");
    EXPECT_EQ(s.bootFile(2, "EFI/boot/checksum.vorn"), "sums\n");
    EXPECT_EQ(s.bootFile(1, "grub.conf"), "factory\n");
    EXPECT_EQ(s.bootFile(1, "zImage"), std::nullopt);
}

// The cp that VORNSIM_BOOT_COPY=in-place puts in the appliance, to measure
// the other order of the copies onto a boot partition: a copy into an empty
// file under the boot mount point leaves what the real cp leaves (the
// bytes; with -a the mode and the times), and its blocks reach the disk
// before its data: zeros of its length, a flush, then the data. The real
// cp (the default) writes the data into new blocks at once.
TEST(Simulator, InPlaceCopyMakesTheBlocksDurableBeforeTheData)
{
    VORNSIM_REQUIRE_ROOT();
    std::string kernel;
    for (int i = 0; kernel.size() < 40 * 1024; i++)
        kernel += "kernel line " + std::to_string(i) + "\n";
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "the real cp");
        if (inPlace)
            ::setenv("VORNSIM_BOOT_COPY", "in-place", 1);
        sim::Scenario s;
        ::unsetenv("VORNSIM_BOOT_COPY");
        s.recordDevices();
        s.bootPartition(2, {{"zImage", "old kernel"}}, 8 * sim::MiB);
        s.file("/tmp/kernel", kernel, 0640);
        s.startBlockLog();
        ASSERT_TRUE(s.ok()) << s.error();
        sim::Result r = s.runBody([] {
            mkdir("/tmp/bootmnt", 0755);
            BODY_CHECK(mount("/dev/vornboot2", "/tmp/bootmnt", "ext2", MS_SILENT, nullptr) == 0);
            const int fd = open("/tmp/bootmnt/.zImage.new", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            BODY_CHECK(fd >= 0 && syncfs(fd) == 0 && close(fd) == 0);
            BODY_CHECK(std::system("/bin/cp -af /tmp/kernel /tmp/bootmnt/.zImage.new") == 0);
            struct stat from, to;
            BODY_CHECK(stat("/tmp/kernel", &from) == 0 && stat("/tmp/bootmnt/.zImage.new", &to) == 0);
            BODY_CHECK(slurp("/tmp/bootmnt/.zImage.new") == slurp("/tmp/kernel"));
            BODY_CHECK(to.st_mode == from.st_mode && to.st_mtim.tv_sec == from.st_mtim.tv_sec);
            return umount("/tmp/bootmnt") == 0 ? 0 : 2;
        });
        ASSERT_EQ(r.status, 0) << describe(r);
        const sim::BlockLog log = s.blockLog();
        ASSERT_TRUE(s.ok()) << s.error();
        // Zeros of the file's blocks written (16 KiB at least, in one write)
        // and flushed before the first write of its data.
        bool zeros = false, zerosFlushed = false;
        for (const sim::BlockLog::Entry &e : log.entries) {
            if (e.kind == sim::BlockLog::Entry::Flush)
                zerosFlushed = zerosFlushed || zeros;
            if (e.kind != sim::BlockLog::Entry::Write)
                continue;
            if (e.data.find("kernel line") != std::string::npos)
                break;
            zeros = zeros || (e.length >= 16 * 1024 && e.data.find_first_not_of('\0') == std::string::npos);
        }
        EXPECT_EQ(zerosFlushed, inPlace);
        EXPECT_EQ(s.bootFile(2, ".zImage.new"), kernel);
    }
}

TEST(Simulator, ScenariosLeaveNoMountsOrLoopDevicesBehind)
{
    VORNSIM_REQUIRE_ROOT();
    { sim::Scenario first; } // the process's private mount namespace exists from here
    const std::string before = slurp("/proc/self/mountinfo");
    // The second round on recording block devices and an ext4 volume.
    for (int round = 0; round < 2; round++) {
        std::string work, loop1, loop2;
        {
            sim::Scenario s;
            if (round == 1)
                s.recordDevices();
            s.volume("/volume1", 16 * sim::MiB, round == 1 ? sim::Ext4 : sim::Tmpfs);
            s.bootPartition(1, {{"a", "1"}});
            s.bootPartition(2, {{"b", "2"}});
            // A mount left behind by the program goes with the appliance.
            sim::Result r = s.run({"/bin/sh", "-c", "mkdir /tmp/m && mount /dev/vornboot2 /tmp/m"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(s.bootFile(2, "b"), "2");
            ASSERT_TRUE(s.ok()) << s.error();
            work = s.workDir();
            loop1 = s.bootLoopDevice(1);
            loop2 = s.bootLoopDevice(2);
            ASSERT_TRUE(loopAttachedBelow(loop2, work));
        }
        EXPECT_FALSE(loopAttachedBelow(loop1, work)) << loop1;
        EXPECT_FALSE(loopAttachedBelow(loop2, work)) << loop2;
        struct stat st;
        EXPECT_NE(stat(work.c_str(), &st), 0) << work << " still exists";
    }
    EXPECT_EQ(slurp("/proc/self/mountinfo"), before);
}

TEST(Simulator, FilesFollowSymbolicLinksInsideTheRootOnly)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    s.volume("/volume1", 16 * sim::MiB);
    ASSERT_EQ(s.run({"/bin/ln", "-s", "/etc/vornsim-link-target", "/volume1/link"}).status, 0);
    s.file("/volume1/link", "inside");
    EXPECT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(s.read("/etc/vornsim-link-target"), "inside");
    struct stat st;
    EXPECT_NE(stat("/etc/vornsim-link-target", &st), 0) << "written on the build machine";
}

TEST(Simulator, VolumesHaveTheirSizeAndReadOnlyRefusesWrites)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    s.volume("/volume1", 64 * sim::MiB);
    s.volume("/volume2", 16 * sim::MiB, sim::ReadOnly);
    s.file("/volume2/seed", "filled before the run");
    sim::Result r = s.runBody([] {
        for (const char *vol : {"/volume1", "/volume2"}) {
            struct statvfs vfs;
            if (statvfs(vol, &vfs) != 0)
                return 1;
            errno = 0;
            int fd = open((std::string(vol) + "/new").c_str(), O_WRONLY | O_CREAT, 0644);
            std::printf("%s %llu %s\n", vol,
                        static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize,
                        fd >= 0 ? "written" : std::strerror(errno));
        }
        std::ifstream seed("/volume2/seed");
        std::string line;
        std::getline(seed, line);
        std::printf("%s\n", line.c_str());
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "/volume1 67108864 written\n"
                     "/volume2 16777216 " + std::string(std::strerror(EROFS)) + "\n"
                     "filled before the run\n");
}

TEST(Simulator, KernelFilesAreReadAndWrittenInside)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    s.kernelFile("vorn_hw_version", "ABC-j\n");
    sim::Result r = s.run({"/bin/sh", "-c",
                           "cd /proc/sys/kernel && cat vorn_hw_version vorn_hw_revision "
                           "vorn_install_flag && printf 1 > vorn_install_flag"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ABC-j\n0\n");
    EXPECT_EQ(s.readKernelFile("vorn_install_flag"), "1");
}

TEST(Simulator, ShellCommandStatusAndOutput)
{
    VORNSIM_REQUIRE_ROOT();
    struct Case {
        const char *script;
        int status;
        const char *out, *err;
    } cases[] = {
        {"echo $PATH; echo oops >&2; exit 3", 3, "/usr/sbin:/usr/bin:/sbin:/bin\n", "oops\n"},
        {"echo before; kill -TERM $$", 128 + SIGTERM, "before\n", ""},
        // The appliance's cksum takes "-o 3" for the POSIX checksum.
        {"printf abc > /tmp/f; /usr/bin/cksum -o 3 /tmp/f", 0, "1219131554 3 /tmp/f\n", ""},
        {"/usr/bin/cksum -o 1 /etc/passwd", 1, "", "cksum: algorithm 1 is not supported here\n"},
    };
    sim::Scenario s;
    for (const Case &c : cases) {
        sim::Result r = s.run({"/bin/sh", "-c", c.script});
        EXPECT_EQ(r.status, c.status) << c.script;
        EXPECT_EQ(r.out, c.out) << c.script;
        EXPECT_EQ(r.err, c.err) << c.script;
    }
    sim::Result missing = s.run({"/no/such/program"});
    EXPECT_EQ(missing.status, 127);
    EXPECT_THAT(missing.err, ::testing::HasSubstr("/no/such/program"));
    EXPECT_TRUE(s.ok()) << s.error();
}

} // namespace

// The same bytes give the same available space on both kinds of volume; on
// ext4 the blocks reserved for root are free but not available.
TEST(Simulator, Ext4VolumesKeepReservedBlocksBesideTheAvailableOnes)
{
    VORNSIM_REQUIRE_ROOT();
    const struct {
        unsigned kind;
        uint64_t bytes;
    } cases[] = {{sim::Tmpfs, 64 * sim::MiB}, {sim::Ext4, 64 * sim::MiB}, {sim::Ext4, 600004 * sim::KiB},
                 {sim::Ext4, 1 * sim::MiB}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.bytes));
        sim::Scenario s;
        s.volume("/volume1", c.bytes, c.kind);
        ASSERT_TRUE(s.ok()) << s.error();
        const auto inside = [&s] {
            return s.runBody([] {
                struct statvfs vfs;
                BODY_CHECK(statvfs("/volume1", &vfs) == 0);
                std::printf("%llu %llu %s\n", static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_bsize,
                            static_cast<unsigned long long>(vfs.f_bfree - vfs.f_bavail) * 100 / vfs.f_blocks,
                            slurp("/volume1/seed").c_str());
                return 0;
            });
        };
        sim::Result r = inside();
        ASSERT_EQ(r.status, 0) << describe(r);
        unsigned long long available = 0, reservedPercent = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str(), "%llu %llu", &available, &reservedPercent), 2) << r.out;
        EXPECT_EQ(available, c.bytes);
        if (c.kind == sim::Ext4) {
            EXPECT_GE(reservedPercent, 5u);
        } else {
            EXPECT_EQ(reservedPercent, 0u);
        }
        s.file("/volume1/seed", "written by the simulator");
        r = inside();
        EXPECT_THAT(r.out, ::testing::EndsWith(" written by the simulator\n"));
    }
}

// The recording block device logs the writes in the order the device
// completes them, each flush where it is sent, and a mark at each kill
// point in its place among them; the crash states rebuilt from the log hold
// the writes they should.
TEST(Simulator, RecordedDeviceLogsWritesFlushesAndKillPointsInOrder)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    s.recordDevices();
    s.bootPartition(2, {{"zImage", "old kernel"}}, 8 * sim::MiB);
    s.startBlockLog();
    ASSERT_TRUE(s.ok()) << s.error();
    // Blocks written straight to the device, in this order, a flush (fsync)
    // after the third.
    const std::vector<int> blocks = {5, 3, 9, 7};
    sim::Result r = s.runBody([&blocks] {
        const int fd = open("/dev/vornboot2", O_RDWR | O_DIRECT | O_CLOEXEC);
        BODY_CHECK(fd >= 0);
        void *buf = nullptr;
        BODY_CHECK(posix_memalign(&buf, 4096, 4096) == 0);
        for (size_t i = 0; i < blocks.size(); i++) {
            std::memset(buf, 'a' + blocks[i], 4096);
            BODY_CHECK(pwrite(fd, buf, 4096, off_t(blocks[i]) * 4096) == 4096);
            if (i == 2)
                BODY_CHECK(fsync(fd) == 0);
        }
        free(buf);
        return close(fd) == 0 ? 0 : 1;
    });
    ASSERT_EQ(r.status, 0) << describe(r);
    const sim::BlockLog log = s.blockLog();
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_EQ(log.devices, std::vector<std::string>{"boot2"});
    std::vector<std::string> seen;
    for (const sim::BlockLog::Entry &e : log.entries) {
        if (e.kind == sim::BlockLog::Entry::Write)
            seen.push_back("write " + std::to_string(e.offset / 4096) + " " + e.data.substr(0, 1) + " " +
                           std::to_string(e.length));
        else if (e.kind == sim::BlockLog::Entry::Flush)
            seen.push_back("flush");
        else
            seen.push_back(std::to_string(e.killPoint) + " " + e.event);
    }
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_THAT(seen, ElementsAre("write 5 f 4096", "write 3 d 4096", "write 9 j 4096",
                                  "1 " + r.events[0], "flush", "write 7 h 4096"));

    // Each state as the kinds of states and the blocks it holds.
    const std::string image = s.workDir() + "/state.img";
    const auto explore = [&](uint64_t seed) {
        std::vector<std::string> states;
        std::string err;
        EXPECT_TRUE(sim::exploreCrashStates(log, "boot2", image, 3, seed, [&](const sim::CrashState &state) {
            std::string held;
            vlib::Fd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
            for (int b : {3, 5, 7, 9}) {
                char c = 0;
                EXPECT_EQ(pread(fd.get(), &c, 1, off_t(b) * 4096), 1);
                held += c >= 'a' ? std::to_string(b) : "";
            }
            const char *kinds[] = {"flush", "prefix", "subset"};
            states.push_back(std::string(kinds[state.kind]) + " " + held + " " + std::to_string(state.earliest) +
                             "-" + std::to_string(state.latest));
            return true;
        }, &err)) << err;
        return states;
    };
    // The start, two prefixes, three subsets of the three writes before
    // the flush, the flush, and the last write (no flush after it).
    const std::vector<std::string> states = explore(7);
    ASSERT_EQ(states.size(), 8u);
    EXPECT_THAT(std::vector<std::string>(states.begin(), states.begin() + 3),
                ElementsAre("flush  0-0", "prefix 5 1-1", "prefix 35 2-2"));
    EXPECT_THAT(std::vector<std::string>(states.end() - 2, states.end()), ElementsAre("flush 359 5-5", "prefix 3579 6-6"));
    // Subsets of blocks 5, 3 and 9 (as written) that are no prefix, each
    // once, up to the flush.
    std::set<std::string> subsets;
    for (size_t i = 3; i < 6; i++) {
        EXPECT_THAT(states[i], ::testing::AnyOf("subset 3 2-4", "subset 9 3-4", "subset 59 3-4", "subset 39 3-4"));
        subsets.insert(states[i]);
    }
    EXPECT_EQ(subsets.size(), 3u);
    EXPECT_EQ(explore(7), states);
}
