// What the management layer sees of the updater's entry: exit statuses, the
// progress file, the update log and the system log, for each option and run
// mode, with the real binary in a simulated appliance.
#include "patch.hpp"
#include "scenario.hpp"
#include "system_test_util.hpp"
#include "updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <regex>
#include <sstream>

namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Not;

constexpr char kUpdater[] = "/volume1/upd@te/updater";

class Entry : public ::testing::Test {
protected:
    void SetUp() override
    {
        VORNSIM_REQUIRE_ROOT();
        s.version({{"majorversion", "7"}, {"minorversion", "1"}, {"buildphase", "0"}, {"buildnumber", "7321"}});
        s.platform({{"unique", "vorn_x86_ds"}, {"support_emmc_boot", "no"}});
        s.volume("/volume1", 64 * sim::MiB);
        s.updater(kUpdater);
        ASSERT_TRUE(s.ok()) << s.error();
    }

    std::string progress() const { return s.read(UPDT_PROGRESS_FILE).value_or("<none>"); }

    sim::Scenario s;
};

TEST_F(Entry, HelpPrintsBannerAndUsageAndStillLogsTheStart)
{
    sim::Result r = s.run({kUpdater, "-h", "-k", "middle"});
    EXPECT_EQ(r.status, 0);

    std::vector<std::string> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 10u) << r.out;
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(" 20[0-9][0-9]\\.")));
    const std::vector<std::string> usage(lines.begin() + 1, lines.end());
    EXPECT_THAT(usage, ElementsAreArray({
                           "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
                           " -g: for group update",
                           " -v: specify an avaible volume for upgrade task.",
                           " -x: decompress hda1.tgz to VornUpgrade.tar, default to mv hda1.tgz to VornUpgrade.tar.gz",
                           " -d: specify an upd@ter path and check version of system on disk.",
                           " -a: check the recover patch is available or not.",
                           " -k: execute pre/post hook",
                           " -f: update factory partition.",
                           " -b: update bios.",
                       }));

    EXPECT_TRUE(logged(r, "updater", "Start of the updater...")) << describe(r);
    const std::string log = s.read(UPDT_UPDATE_LOG).value_or("");
    EXPECT_TRUE(std::regex_match(
        log, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\tStart of the update\\.\\.\\.\n")))
        << log;
    // Options after -h are not read: nothing was refused.
    EXPECT_EQ(progress(), "<none>");
}

TEST_F(Entry, RefusedOptionsEndWithA21)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-k", "middle"}, "updater: invalid option for -k [pre/post]"},
        {{"-q"}, "updater: invalid option [?]"},
        {{"-v"}, "updater: invalid option [?]"},
        {{"-k", "pre", "-k", "PRE"}, "updater: invalid option for -k [pre/post]"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{kUpdater};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        sim::Result r = s.run(argv);
        EXPECT_EQ(r.status, 255) << c.message;
        EXPECT_TRUE(logged(r, "updater", c.message)) << describe(r);
        EXPECT_EQ(progress(), "A:-21:      ") << c.message;
    }
}

TEST_F(Entry, HooksRunOnlyOutsideANetworkInstallation)
{
    // The shipped tables: one no-op hard pre-hook, no post-hooks. Children
    // are counted by tracing process creation.
    s.env("ASAN_OPTIONS", "detect_leaks=0");
    for (const auto &[phase, children] : {std::pair{"pre", 1}, std::pair{"post", 0}}) {
        sim::Result r = s.run({"/usr/bin/strace", "-f", "-qq", "-e", "trace=fork,vfork,clone,clone3", "-o",
                               "/tmp/children.trace", kUpdater, "-k", phase});
        EXPECT_EQ(r.status, 0) << describe(r);
        // The start is the only line: the no-op pre-hook logs nothing.
        EXPECT_EQ(r.syslog.size(), 1u) << describe(r);
        std::istringstream trace(s.read("/tmp/children.trace").value_or(""));
        int made = 0;
        for (std::string line; std::getline(trace, line);)
            made += line.find("clone") != std::string::npos || line.find("fork(") != std::string::npos;
        EXPECT_EQ(made, children) << phase;
    }
    EXPECT_EQ(progress(), "<none>");

    // Without "/initrd" the option is read but ignored: the full update runs
    // (and finds no patch VERSION to inspect).
    s.networkInstall(true);
    sim::Result r = s.run({kUpdater, "-k", "pre"});
    EXPECT_EQ(r.status, 7) << describe(r);
    EXPECT_EQ(progress(), "A:-7:      ");
}

// While another process holds the run lock, the modes that change the
// appliance (a full update, whatever its options, -b and -f) end at once
// with 21, writing nothing; the others run as they would.
TEST_F(Entry, RunLockHeldByAnotherProcess)
{
    s.file("/run/updater.lock", "4242\n", 0600);
    ASSERT_TRUE(s.ok()) << s.error();
    const int lock = open(s.hostPath("/run/updater.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    const struct {
        std::vector<std::string> args;
        bool network;
        int status; // -1: the lock is taken, and refused
    } cases[] = {
        {{}, false, -1},
        {{"-x", "-g"}, false, -1},
        {{"-r", "/volume1"}, false, -1},
        {{"-b", "/volume1/upd@te"}, false, -1},
        {{"-f", "/volume1/upd@te"}, false, -1},
        {{"-k", "pre"}, true, -1}, // the full update of a network installation
        {{"-p"}, true, -1},
        {{"-h"}, false, 0},
        {{"-p"}, false, 62},
        {{"-k", "pre"}, false, 0},
        {{"-k", "post"}, false, 0},
        {{"-a", "/nowhere"}, false, 255},
        {{"-d", "/volume1"}, false, 255},
        {{"-d", "/volume1/upd@te"}, true, 5},
        {{"-q"}, false, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + (c.network ? " without /initrd" : ""));
        s.networkInstall(c.network);
        unlink(s.hostPath(UPDT_PROGRESS_FILE).c_str());
        unlink(s.hostPath(UPDT_UPDATE_LOG).c_str());
        std::vector<std::string> argv{kUpdater};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        sim::Result r = s.run(argv);
        const bool refused = c.status == -1;
        EXPECT_EQ(r.status, refused ? 21 : c.status) << describe(r);
        EXPECT_EQ(logged(r, "updater", "another update is running, pid 4242"), refused) << describe(r);
        EXPECT_EQ(logged(r, "updater", "Start of the updater..."), !refused) << describe(r);
        if (refused) {
            EXPECT_EQ(r.syslog.size(), 1u) << describe(r);
            EXPECT_EQ(s.read(UPDT_UPDATE_LOG), std::nullopt);
            EXPECT_EQ(s.read(UPDT_PROGRESS_FILE), std::nullopt);
        }
    }
    close(lock);
    EXPECT_EQ(s.read("/run/updater.lock"), "4242\n");
}

// Where /run takes no lock file (read-only), the run lock is held in /tmp
// instead: the run goes ahead under it and says why, and a second run meets
// it there whether its own /run is writable or not. Where no lock can be
// held at all, a full update changes nothing and says so in its logs and its
// progress record.
TEST_F(Entry, RunLockWhereRunTakesNoFile)
{
    // The lock file of a run that started before /run turned read-only is
    // still held there: it keeps a later run out, and once free it is the
    // lock of the next run.
    s.file("/run/updater.lock", "4242\n", 0600);
    ASSERT_TRUE(s.ok()) << s.error();
    const int before = open(s.hostPath("/run/updater.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(before, 0);
    ASSERT_EQ(flock(before, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(s.run({"/bin/mount", "-o", "remount,ro", "/run"}).status, 0);
    sim::Result r = s.run({kUpdater});
    EXPECT_EQ(r.status, 21) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "another update is running, pid 4242")) << describe(r);
    EXPECT_EQ(s.read(UPDT_PROGRESS_FILE), std::nullopt);
    close(before);
    r = s.run({kUpdater});
    EXPECT_EQ(r.status, 7) << describe(r);
    EXPECT_FALSE(logged(r, "updater", "fail to hold /run/updater.lock [Read-only file system]")) << describe(r);
    EXPECT_FALSE(exists(s.hostPath("/tmp/updater.lock")));

    // No lock file in /run, which takes none.
    ASSERT_EQ(s.run({"/bin/mount", "-o", "remount,rw", "/run"}).status, 0);
    unlink(s.hostPath("/run/updater.lock").c_str());
    ASSERT_EQ(s.run({"/bin/mount", "-o", "remount,ro", "/run"}).status, 0);
    r = s.run({kUpdater});
    EXPECT_EQ(r.status, 7) << describe(r); // the run went ahead, and found no patch
    EXPECT_TRUE(logged(r, "updater", "Start of the updater...")) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "fail to hold /run/updater.lock [Read-only file system]")) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "the run lock is /tmp/updater.lock")) << describe(r);
    EXPECT_EQ(progress(), "A:-7:      ");
    struct stat st;
    ASSERT_EQ(lstat(s.hostPath("/tmp/updater.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 && (st.st_mode & 07777) == 0600);
    EXPECT_TRUE(std::regex_match(s.read("/tmp/updater.lock").value_or(""), std::regex("[0-9]+\n")));

    s.file("/tmp/updater.lock", "4242\n", 0600);
    ASSERT_TRUE(s.ok()) << s.error();
    const int lock = open(s.hostPath("/tmp/updater.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
    for (const char *mode : {"remount,ro", "remount,rw"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(s.run({"/bin/mount", "-o", mode, "/run"}).status, 0);
        unlink(s.hostPath(UPDT_PROGRESS_FILE).c_str());
        unlink(s.hostPath(UPDT_UPDATE_LOG).c_str());
        r = s.run({kUpdater});
        EXPECT_EQ(r.status, 21) << describe(r);
        EXPECT_TRUE(logged(r, "updater", "another update is running, pid 4242")) << describe(r);
        EXPECT_FALSE(logged(r, "updater", "Start of the updater...")) << describe(r);
        EXPECT_EQ(s.read(UPDT_PROGRESS_FILE), std::nullopt);
        EXPECT_EQ(s.read(UPDT_UPDATE_LOG), std::nullopt);
    }
    close(lock);
    EXPECT_EQ(s.read("/tmp/updater.lock"), "4242\n");

    // Neither lock can be held.
    unlink(s.hostPath("/run/updater.lock").c_str());
    ASSERT_EQ(s.run({"/bin/mount", "-o", "remount,ro", "/run"}).status, 0);
    s.onEvent([](size_t, const std::string &event) {
        return event == "flock /tmp/updater.lock LOCK_EX|LOCK_NB" ? sim::Answer::fail(ENOLCK) : sim::Answer::go();
    });
    r = s.run({kUpdater});
    s.onEvent(nullptr);
    EXPECT_EQ(r.status, 21) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "Start of the updater...")) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "fail to hold /run/updater.lock [Read-only file system]")) << describe(r);
    EXPECT_TRUE(logged(r, "updater",
                       "fail to hold /tmp/updater.lock [No locks available]: no run lock, the update does not go ahead"))
        << describe(r);
    EXPECT_TRUE(logged(r, "updater", "Failed to accomplish the update! (errno = 21)")) << describe(r);
    EXPECT_EQ(progress(), "A:-21:      ");
    EXPECT_TRUE(std::regex_search(s.read(UPDT_UPDATE_LOG).value_or(""),
                                  std::regex("\tFailed to accomplish the update! \\(errno = 21\\)\n$")));
    ASSERT_EQ(s.run({"/bin/mount", "-o", "remount,rw", "/run"}).status, 0);
}

TEST_F(Entry, DiskCheckNeedsANetworkInstallation)
{
    sim::Result r = s.run({kUpdater, "-d", "/volume1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(logged(r, "updater", "Bad parameters: is network install: 0")) << describe(r);
}

// Started by its bare name, the updater looks for the patch in "upd@te" on the
// volume the options chose; a later option overrides an earlier one. Each
// candidate holds a patch whose tool reports the patch directory and volume
// it is given.
TEST_F(Entry, VolumeOptionsChooseThePatchDirectory)
{
    s.platform({{"unique", "vorn_x86_ds"}, {"support_emmc_boot", "yes"}, {"supportraid", "yes"}});
    s.systemPartition("/dev/md0", {}, 64 * sim::MiB);
    s.volume("/volume2", 16 * sim::MiB);
    s.updater("/usr/bin/updater");
    const std::string cut = "/volume1/abcdefghijklmnopqrstuv"; // 31 characters
    for (const std::string &dir : {std::string("/volume1"), std::string("/volume2"), std::string("/tmp"), cut}) {
        s.file(dir + "/upd@te/VERSION",
               "unique=vorn_x86_ds\nmajorversion=7\nminorversion=2\nbuildphase=0\nbuildnumber=7400\n"
               "extractsize=1\npackageextractsize=1\nindexdbextractsize=1\nvornhdpackimgextractsize=1\n");
        s.file(dir + "/upd@te/updater_manutil", "#!/bin/sh\necho \"$1 $2\" > /tmp/manutil.out\n", 0755);
    }
    ASSERT_TRUE(s.ok()) << s.error();

    const struct {
        std::vector<std::string> args;
        std::string volume;
    } cases[] = {
        {{}, "/volume1"},
        {{"-v", "/volume2"}, "/volume2"},
        {{"-g", "-v", "/volume2"}, "/volume2"},
        {{"-v", "/volume2", "-g"}, "/tmp"},
        {{"-r", "/volume2"}, "/volume2"},
        {{"-v", cut + "wxyz"}, cut},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{"updater"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        s.run({"/bin/rm", "-f", "/tmp/manutil.out"});
        sim::Result r = s.run(argv);
        EXPECT_EQ(s.read("/tmp/manutil.out"), c.volume + "/upd@te " + c.volume + "\n") << describe(r);
    }

    s.run({"/bin/rm", "-f", UPDT_PROGRESS_FILE});
    sim::Result r = s.run({"updater", "-v", "/volume9"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(logged(r, "updater", "fail to chdir, errno = 2, No such file or directory")) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "Failed to accomplish the update! (errno = 3)")) << describe(r);
    EXPECT_EQ(progress(), "A:-3:      ");
    const std::string log = s.read(UPDT_UPDATE_LOG).value_or("");
    EXPECT_NE(log.find("\tFailed to accomplish the update! (errno = 3)\n"), std::string::npos) << log;
}

// The NCQ script runs only where "/initrd" is missing (a network
// installation), and its success alone is reported.
TEST_F(Entry, NcqScriptRunsOnlyInANetworkInstallation)
{
    const char kScript[] = "/usr/vorn/etc/rc.d/J30DisableNCQ.sh";
    const struct {
        bool network;
        int exitStatus;
        bool runs, done;
    } cases[] = {{false, 0, false, false}, {true, 0, true, true}, {true, 3, true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "network " << c.network << " exit " << c.exitStatus);
        s.networkInstall(c.network);
        s.file(kScript, "#!/bin/sh\nexit " + std::to_string(c.exitStatus) + "\n", 0755);
        sim::Result r = s.run({kUpdater, "-k", "post"});
        EXPECT_EQ(r.status, c.network ? 7 : 0) << describe(r);
        const std::vector<std::string> lines = r.shellLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), kScript), c.runs ? 1 : 0);
        EXPECT_EQ(logged(r, "updater", "Disable NCQ done"), c.done) << describe(r);
    }
}

// Where "/initrd" is missing the disk check and the recover check are tried
// first, as everywhere; -p (like -k) is read but the full update runs.
TEST_F(Entry, OptionsOfANetworkInstallation)
{
    const struct {
        bool network;
        std::vector<std::string> args;
        int status;
        const char *progress; // nullptr: none written
        const char *message;
    } cases[] = {
        {false, {"-p"}, 62, nullptr, nullptr},
        {true, {"-p"}, 7, "A:-7:      ", nullptr},
        {true, {"-a", "/nowhere"}, 255, nullptr, "fail to verify recover patch at /nowhere/.vorn/patch"},
        {true, {"-d", "/volume1/upd@te"}, 5, nullptr, "fail to mount root partition at /tmpRoot"},
        {true, {"-a", "/nowhere", "-d", "/volume1/upd@te"}, 5, nullptr, "fail to mount root partition at /tmpRoot"},
        {true, {"-p", "-a", "/nowhere"}, 255, nullptr, "fail to verify recover patch at /nowhere/.vorn/patch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args) + (c.network ? " without /initrd" : " with /initrd"));
        s.networkInstall(c.network);
        unlink(s.hostPath(UPDT_PROGRESS_FILE).c_str());
        std::vector<std::string> argv{kUpdater};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        sim::Result r = s.run(argv);
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(s.read(UPDT_PROGRESS_FILE), c.progress ? std::optional<std::string>(c.progress) : std::nullopt);
        if (c.message) {
            EXPECT_TRUE(logged(r, "updater", c.message)) << describe(r);
        }
    }
}

// Arguments longer than their settings are cut: the language code to 7
// characters, the recover check's root to 31, the program path to 1023.
TEST_F(Entry, LongArgumentsAreCutToTheirSettings)
{
    s.version({{"majorversion", "5"}, {"minorversion", "2"}, {"buildphase", "0"}, {"buildnumber", "5564"}});
    s.file("/volume1/upd@te/texts/abcdefg/strings", "not_enough_version=\"Get %s.\"\n");
    sim::Result r = s.run({kUpdater, "-p", "-l", "abcdefgh"});
    EXPECT_EQ(r.status, 62) << describe(r);
    EXPECT_EQ(s.read("/tmp/customized_reason"), "can_continue=no\nreason=Get Orvo 5.2-5565.\n");

    const std::string root = "/r23456789012345678901234567890";
    ASSERT_EQ(root.size(), 31u);
    s.file(root + "/.vorn/patch/zImage", "kernel");
    ASSERT_TRUE(sim::writeManifest(s, root + "/.vorn/patch", {}, true));
    r = s.run({kUpdater, "-a", root + "xyz"});
    EXPECT_EQ(r.status, 0) << describe(r);

    // The program's directory ends at character 1023: the path cut there
    // names its parent, where the strings are.
    std::string parent = "/volume1";
    for (char c : std::string("pqrs"))
        parent += "/" + std::string(200, c);
    const std::string dir = parent + "/" + std::string(1023 - parent.size() - 1, 't');
    ASSERT_EQ(dir.size(), 1023u);
    s.updater(dir + "/updater");
    s.file(parent + "/texts/enu/strings", "not_enough_version=\"Parent: %s.\"\n");
    s.file(dir + "/texts/enu/strings", "not_enough_version=\"Own: %s.\"\n");
    ASSERT_TRUE(s.ok()) << s.error();
    r = s.run({dir + "/updater", "-p"});
    EXPECT_EQ(r.status, 62) << describe(r);
    EXPECT_EQ(s.read("/tmp/customized_reason"), "can_continue=no\nreason=Parent: Orvo 5.2-5565.\n");
}

// The exact bytes the management layer reads after a sequence of records.
TEST_F(Entry, ProgressRecordsAreRewrittenInPlace)
{
    const struct {
        std::vector<std::pair<char, int>> records;
        std::string file;
    } cases[] = {
        {{{'P', 100}, {'C', 0}}, "C:0:        "},
        {{{'P', 250}}, "P:100:      "},
        {{{'A', -21}}, "A:-21:      "},
        {{{'C', 70}, {'R', 0}}, "R:0:       "},
        // Capped above 100, never below.
        {{{'P', 100}}, "P:100:      "},
        {{{'P', 101}}, "P:100:      "},
        {{{'P', INT_MAX}}, "P:100:      "},
        {{{'C', 0}}, "C:0:      "},
        {{{'A', INT_MIN}}, "A:-2147483648:      "},
    };
    for (const auto &c : cases) {
        sim::Result r = s.runBody([&c] {
            unlink(UPDT_PROGRESS_FILE);
            for (const auto &[stage, value] : c.records)
                UPDTSetProgress(stage, value);
            return 0;
        });
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(progress(), c.file);
    }
}

// A record that reaches the file only in part (here the file may not grow
// beyond four bytes) is no record written: the run says so.
TEST_F(Entry, AProgressRecordWrittenInPartIsReported)
{
    sim::Result r = s.runBody([] {
        unlink(UPDT_PROGRESS_FILE);
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit part = {4, 4};
        BODY_CHECK(setrlimit(RLIMIT_FSIZE, &part) == 0);
        UPDTSetProgress('P', 10);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(progress(), "P:10");
    EXPECT_TRUE(logged(r, "updater", "progress P:10 not written to /tmp/update.progress (-3)")) << describe(r);
}

// The file held locked beyond every wait, by a holder that may be the
// management layer (here one this run cannot see), is left to its holder:
// the record goes into a new file that takes the name.
TEST_F(Entry, ALockedProgressFileIsLeftToItsHolderAfterTheLongWait)
{
    s.file(UPDT_PROGRESS_FILE, "held");
    ASSERT_TRUE(s.ok()) << s.error();
    const std::string path = s.hostPath(UPDT_PROGRESS_FILE);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);

    // Leak checking cannot work under a tracer.
    s.env("ASAN_OPTIONS", "detect_leaks=0");
    // The lock is held for the whole run: the run ending at all shows that
    // the writer never blocks.
    sim::Result r = s.run({"/usr/bin/strace", "-f", "-qq", "-e", "trace=flock", "-o", "/tmp/flock.trace",
                           kUpdater, "-k", "middle"});
    char held[16] = {};
    EXPECT_EQ(pread(fd, held, sizeof held - 1, 0), 4);
    close(fd);
    EXPECT_STREQ(held, "held");
    EXPECT_EQ(r.status, 255) << describe(r);
    EXPECT_EQ(progress(), "A:-21:      ");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 && (st.st_mode & 07777) == 0644);

    std::istringstream trace(s.read("/tmp/flock.trace").value_or(""));
    int attempts = 0;
    for (std::string line; std::getline(trace, line);)
        attempts += line.find("LOCK_EX|LOCK_NB") != std::string::npos;
    EXPECT_EQ(attempts, 521);
}

// A status file locked by another process: without the wait flag the
// writer gives up at the first refusal; with it, it tries 21 times with a
// pause of 337 microseconds after each refusal. A holder that is a user's
// process is no management layer: the writer then puts a new file with the
// record at the name and leaves the held one to its holder. Any other holder
// is waited for 500 times more, 2 milliseconds each, before that is done.
// Unlocked, it writes in place.
TEST_F(Entry, StatusFileWriterWaitsOnlyWhenAllowed)
{
    enum Holder { None, Hidden, User };
    const struct {
        int wait;
        Holder holder;
        int rc;
        size_t attempts;
        const char *after;
    } cases[] = {
        {0, Hidden, -2, 1, "held"},
        {1, Hidden, 0, 521, "new"},
        {1, User, 0, 21, "new"},
        {0, None, 0, 1, "newd"},
        {1, None, 0, 1, "newd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "wait " << c.wait << ", holder " << c.holder);
        s.file(UPDT_PROGRESS_FILE, "held");
        ASSERT_TRUE(s.ok()) << s.error();
        const int fd = open(s.hostPath(UPDT_PROGRESS_FILE).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        if (c.holder == Hidden) {
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
        }
        const int wait = c.wait;
        const bool user = c.holder == User;
        sim::Result r = s.runBody([wait, user] {
            BODY_CHECK(!user || userInBackground(
                                    [] {
                                        const int held = open(UPDT_PROGRESS_FILE, O_RDONLY | O_CLOEXEC);
                                        return held >= 0 && flock(held, LOCK_SH) == 0;
                                    },
                                    [] { pause(); }) > 0);
            return -UPDTWriteStatusFile(UPDT_PROGRESS_FILE, "new", wait);
        });
        char held[8] = {};
        EXPECT_EQ(pread(fd, held, sizeof held - 1, 0), 4);
        EXPECT_STREQ(held, c.holder != None ? "held" : "newd");
        close(fd);
        EXPECT_EQ(r.status, -c.rc) << describe(r);
        EXPECT_EQ(std::count(r.events.begin(), r.events.end(),
                             "flock " UPDT_PROGRESS_FILE " LOCK_EX|LOCK_NB"),
                  static_cast<long>(c.attempts));
        ASSERT_EQ(r.sleeps.size(), c.attempts - 1);
        for (size_t i = 0; i < r.sleeps.size(); i++)
            EXPECT_NEAR(r.sleeps[i], i < 20 ? 337e-6 : 2e-3, 1e-9) << i;
        EXPECT_EQ(progress(), c.after);
    }
}

// The management layer keeps the progress file open and reads it under its
// lock, which it holds for 100 milliseconds at a time (far beyond the
// writer's first wait of about 7): here each record is written while it
// holds the lock. Every record still goes into the file it holds open, and
// it reads the last one there.
TEST_F(Entry, AReaderThatHoldsTheLockAWhileKeepsSeeingTheRecords)
{
    s.file(UPDT_PROGRESS_FILE, "C:55:      ");
    ASSERT_TRUE(s.ok()) << s.error();
    sim::Result r = s.runBody([] {
        const int fd = open(UPDT_PROGRESS_FILE, O_RDONLY | O_CLOEXEC);
        int go[2], held[2];
        BODY_CHECK(fd >= 0 && pipe(go) == 0 && pipe(held) == 0);
        const pid_t reader = fork();
        if (reader == 0) {
            const int own = open(UPDT_PROGRESS_FILE, O_RDONLY | O_CLOEXEC);
            for (char c; read(go[0], &c, 1) == 1;) {
                flock(own, LOCK_SH);
                if (write(held[1], "h", 1) != 1)
                    _exit(1);
                usleep(100000);
                flock(own, LOCK_UN);
            }
            _exit(0);
        }
        for (int value = 0; value <= 100; value += 10) {
            char c;
            BODY_CHECK(write(go[1], "g", 1) == 1 && read(held[0], &c, 1) == 1);
            UPDTSetProgress('C', value);
        }
        kill(reader, SIGKILL);
        waitpid(reader, nullptr, 0);
        char text[16] = {};
        BODY_CHECK(pread(fd, text, sizeof text - 1, 0) > 0);
        std::printf("%s", text);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "C:100:      ");
    for (const std::string &t : r.logTexts())
        EXPECT_THAT(t, Not(::testing::HasSubstr("not written"))) << t;
}

TEST_F(Entry, ProgressFileDoesNotFollowALink)
{
    s.file("/etc/victim", "precious\n");
    ASSERT_EQ(symlink("/etc/victim", s.hostPath(UPDT_PROGRESS_FILE).c_str()), 0);
    sim::Result r = s.run({kUpdater, "-k", "middle"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(s.read("/etc/victim"), "precious\n");
}

TEST_F(Entry, UpdateLogGetsOneDatedLinePerMessage)
{
    sim::Result r = s.runBody([] {
        UPDTWriteUpdateLog(nullptr);
        UPDTWriteUpdateLog("first");
        UPDTWriteUpdateLog("second");
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    const std::string log = s.read(UPDT_UPDATE_LOG).value_or("");
    EXPECT_TRUE(std::regex_match(log, std::regex(stamp + "\tfirst\n" + stamp + "\tsecond\n"))) << log;
}

// ---- version hooks, with tables of test hooks -------------------------

int touchMarker(const char *path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    return fd < 0 ? 1 : close(fd);
}
int ran7000()
{
    return touchMarker("/tmp/ran-7000") == 0 ? 5 : 1;
}
int returns3()
{
    return 3;
}
int returns256()
{
    return 256;
}
int ranAfter()
{
    touchMarker("/tmp/ran-after");
    return 0;
}

// Ends by a signal before it can return.
int endsBySignal()
{
    raise(SIGTERM);
    return 3;
}

const UPDT_HOOK kSoft7000[] = {{7000, ran7000, 0}, {0, nullptr, 0}};
// The highest build a version can name: above every build, as an unsigned
// number.
const UPDT_HOOK kSoftTop[] = {{0xFFFFFFFF, ran7000, 0}, {0, nullptr, 0}};
// Only type 2 is hard.
const UPDT_HOOK kOtherTypes[] = {{0, returns3, 1}, {0, returns3, 3}, {0, ranAfter, 0}, {0, nullptr, 0}};
const UPDT_HOOK kHardSignal[] = {{0, endsBySignal, UPDT_HOOK_HARD}, {0, ranAfter, 0}, {0, nullptr, 0}};
const UPDT_HOOK kHard3[] = {{0, returns3, UPDT_HOOK_HARD}, {0, ranAfter, 0}, {0, nullptr, 0}};
const UPDT_HOOK kHard256[] = {{0, returns256, UPDT_HOOK_HARD}, {0, ranAfter, 0}, {0, nullptr, 0}};

TEST_F(Entry, HookTablesRunByBuildAndType)
{
    const struct {
        const char *build; // nullptr: no VERSION file
        const UPDT_HOOK *table;
        int pre;
        int result;
        bool ran7000;
        bool ranAfter;
        const char *message; // nullptr: nothing is logged
        bool childrenIgnored = false; // the updater runs with SIGCHLD ignored
    } cases[] = {
        {"7000", kSoft7000, 1, 0, true, false, "execute hook action for version: 7000"},
        {"7001", kSoft7000, 1, 0, false, false, nullptr},
        {nullptr, kSoft7000, 1, 0, true, false, "Failed to get buildnum from /etc.defaults/VERSION"},
        {"7000", kSoft7000, 0, 0, true, false, "post-hook of version 7000 failed, err=5"},
        {"7000", kHard3, 1, 3, false, false, "upgrade flow is interruptted by hard type pre-hook, err=3"},
        {"7000", kHard3, 0, 0, false, true, "post-hook of version 0 failed, err=3"},
        {"7000", kHard256, 1, 0, false, true, nullptr},
        // With SIGCHLD ignored, the action's status still counts.
        {"7000", kHard3, 1, 3, false, false, "upgrade flow is interruptted by hard type pre-hook, err=3", true},
        {"7000", kHard3, 0, 0, false, true, "post-hook of version 0 failed, err=3", true},
        // A child killed by a signal has no exit status: it counts as 0.
        {"7000", kHardSignal, 1, 0, false, true, nullptr},
        {"7000", kHardSignal, 1, 0, false, true, nullptr, true},
        {"7000", kOtherTypes, 1, 0, false, true, "failed to execute action: 0"},
        {"7000", kSoftTop, 1, 0, true, false, "execute hook action for version: -1"},
        // Compared as unsigned numbers, a negative build is above every
        // version.
        {"-5", kSoft7000, 1, 0, false, false, nullptr},
        // The build is read into 16 bytes: 15 digits fit, 16 do not.
        {"000000000007001", kSoft7000, 1, 0, false, false, nullptr},
        {"0000000000007001", kSoft7000, 1, 0, true, false, "Failed to get buildnum from /etc.defaults/VERSION"},
    };
    for (const auto &c : cases) {
        if (c.build)
            s.version({{"majorversion", "7"}, {"minorversion", "1"}, {"buildnumber", c.build}});
        else
            unlink(s.hostPath("/etc.defaults/VERSION").c_str());
        sim::Result r = s.runBody([&c] {
            unlink("/tmp/ran-7000");
            unlink("/tmp/ran-after");
            if (c.childrenIgnored)
                signal(SIGCHLD, SIG_IGN);
            return UPDTRunHookTable(c.table, c.pre);
        });
        const std::string row = std::string(c.build ? c.build : "none") + " row " +
                                std::to_string(&c - cases) + "\n" + describe(r);
        EXPECT_EQ(r.status, c.result) << row;
        EXPECT_EQ(s.read("/tmp/ran-7000").has_value(), c.ran7000) << row;
        EXPECT_EQ(s.read("/tmp/ran-after").has_value(), c.ranAfter) << row;
        if (c.message) {
            EXPECT_TRUE(logged(r, "updater_hook", c.message)) << row;
        } else {
            EXPECT_EQ(r.syslog.size(), 0u) << row;
        }
    }
}

} // namespace
