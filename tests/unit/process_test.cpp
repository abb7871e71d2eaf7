/*
 * Tests the process helpers of vlib: the per-thread table of lock-file streams, the fork wrapper
 * and its flags, running a program and waiting for it, the popen and pclose pair, and the pipe
 * read and write helpers. Most checks run inside a forked child that reports a single yes or no
 * through its exit status, which the parent collects with waitpid. The TempDir fixture gives each
 * test a fresh directory under /tmp, and the tests that set PROCTEST_MARK unset it again before
 * they end.
 */
#include "unit_test_util.hpp"
#include "vlib.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Gives the target of a symbolic link, or "" when readlink fails; it is used on /proc/self/fd/N to
// see what a descriptor refers to. readlink writes no terminator, so the string is built from the
// returned length n.
std::string LinkTarget(const std::string &path)
{
    char buf[256];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, n);
}

// F_GETFD succeeds only on an open descriptor, so a negative result means fd is closed.
bool FdOpen(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

// Exit status of a child that ran check() after VLIBCProcFork(flags).
int ForkAndCheck(int flags, const std::function<bool()> &check)
{
    const int pid = VLIBCProcFork(flags);
    // _exit, not exit, so the child neither flushes the stdio buffers copied from the parent nor
    // runs the test framework's exit handlers.
    if (pid == 0)
        _exit(check() ? 0 : 1);
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    // The raw wait status is returned, so 0 means the child exited with code 0; a failed check
    // exits with 1, which gives 256. A failed fork or wait gives -1.
    return status;
}

// Per-test scratch directory: mkdtemp replaces XXXXXX to make a unique directory, and TearDown
// removes it through the shell, with the name quoted.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/proctest.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string Path(const char *name) const { return dir_ + "/" + name; }
    std::string dir_;
};
using ExecInDir = TempDir;
using PopenInDir = TempDir;

// ---- lock table ----------------------------------------------------------

TEST(LockTable, RowsAndTerminator)
{
    // The table is per thread and lasting, so a second call in the same thread must give the same
    // pointer.
    FILE_LOCK_ENTRY *t = VLIBCFileLockTableGet();
    ASSERT_TRUE(t);
    EXPECT_EQ(VLIBCFileLockTableGet(), t);
    EXPECT_STREQ(t[0].path, "/run/vornsdk/lock/lock_vorninfo");
    EXPECT_EQ(t[0].bit, 1u << 11);
    EXPECT_STREQ(t[26].path, "/run/vornsdk/lock/lock_sshd_refernce");
    EXPECT_EQ(t[27].bit, 1u << 31);
    EXPECT_EQ(t[28].bit, 0u);
    EXPECT_STREQ(t[28].path, "");
    // Each of the 28 rows has exactly one bit set. Their OR, 0xFFFFFFF0, has exactly 28 bits set
    // (bits 4 to 31), so no two rows share a bit and bits 0 to 3 are unused. Row 28, with bit 0
    // and an empty path, ends the table.
    uint32_t all = 0;
    for (int i = 0; i < 28; ++i) {
        EXPECT_EQ(__builtin_popcount(t[i].bit), 1) << i;
        // 23 is the length of the prefix "/run/vornsdk/lock/lock_".
        EXPECT_EQ(strncmp(t[i].path, "/run/vornsdk/lock/lock_", 23), 0) << i;
        all |= t[i].bit;
    }
    EXPECT_EQ(all, 0xFFFFFFF0u);
}

TEST(LockTable, ForkedChildDropsLockStreamsParentKeepsThem)
{
    FILE_LOCK_ENTRY *t = VLIBCFileLockTableGet();
    ASSERT_TRUE(t);
    FILE *fp = tmpfile();
    ASSERT_TRUE(fp);
    const int fd = fileno(fp);
    // Putting a stream in row 3 makes it look as if that lock is held, and the nonzero state
    // values show whether the row is cleared.
    t[3].stream = fp;
    t[3].state1 = 7;
    t[3].state2 = 9;

    // Plain fork: the fork handler alone must close it in the child.
    const pid_t pid = fork();
    if (pid == 0) {
        const bool ok = !FdOpen(fd) && !t[3].stream && !t[3].state1 && !t[3].state2;
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    // Only the child's copy is cleared: the parent's descriptor and row stay as they were.
    EXPECT_TRUE(FdOpen(fd));
    EXPECT_EQ(t[3].stream, fp);
    EXPECT_EQ(t[3].state1, 7);

    // ReleaseAll closes the planted stream in this process and zeroes its row, so fp is not used
    // afterwards.
    EXPECT_EQ(VLIBCFileLockReleaseAll(), 0);
    EXPECT_FALSE(FdOpen(fd));
    EXPECT_EQ(t[3].stream, nullptr);
    EXPECT_EQ(t[3].state1, 0);
}

TEST(LockTable, EachThreadHasItsOwnTableClosedAtExit)
{
    FILE_LOCK_ENTRY *mine = VLIBCFileLockTableGet();
    FILE_LOCK_ENTRY *theirs = nullptr;
    int fd = -1;
    // fd is written inside the thread, and join makes that value visible here.
    std::thread th([&] {
        theirs = VLIBCFileLockTableGet();
        FILE *fp = tmpfile();
        if (theirs && fp) {
            fd = fileno(fp);
            theirs[0].stream = fp;
        }
    });
    th.join();
    ASSERT_TRUE(theirs);
    EXPECT_NE(theirs, mine);
    ASSERT_GE(fd, 0);
    // The descriptor is closed once the thread has ended, so the thread's table streams are closed
    // when the thread exits.
    EXPECT_FALSE(FdOpen(fd));
}

// ---- fork wrapper --------------------------------------------------------

TEST(ProcFork, FlagsPrepareTheChild)
{
    FILE *marker = tmpfile();
    ASSERT_TRUE(marker);
    const int fd = fileno(marker);
    // Clearing close-on-exec makes sure that any closing seen in the child comes from the flag
    // under test.
    ASSERT_EQ(fcntl(fd, F_SETFD, 0), 0);
    // The marker lets the clear-env case show that other variables are dropped, and the no-flag
    // case that they stay.
    setenv("PROCTEST_MARK", "1", 1);
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    // True only when the environment has exactly one entry, equal to "PATH=" followed by the
    // parent's PATH.
    auto onlyPath = [&] { return environ && environ[0] && !environ[1] && "PATH=" + path == environ[0]; };
    auto stdioNull = [] {
        for (int i = 0; i < 3; ++i)
            if (LinkTarget("/proc/self/fd/" + std::to_string(i)) != "/dev/null")
                return false;
        return true;
    };
    auto cwdRoot = [] {
        char buf[64];
        // getcwd fails on a path longer than the 64-byte buffer, which also counts as "not /".
        return getcwd(buf, sizeof buf) && strcmp(buf, "/") == 0;
    };
    const struct {
        const char *what;
        int flags;
        std::function<bool()> check;
    } cases[] = {
        {"stdio on /dev/null", VLIB_FORK_STDIO_NULL, stdioNull},
        {"drop locks keeps other fds", VLIB_FORK_DROP_LOCKS, [&] { return FdOpen(fd); }},
        {"close fds", VLIB_FORK_CLOSE_FDS, [&] { return !FdOpen(fd) && FdOpen(2); }},
        {"environment only PATH", VLIB_FORK_CLEAR_ENV, onlyPath},
        {"no flag keeps the environment", 0, [] { return getenv("PROCTEST_MARK") != nullptr; }},
        {"cwd /", VLIB_FORK_CHDIR_ROOT, cwdRoot},
        {"new session", VLIB_FORK_SETSID, [] { return getsid(0) == getpid(); }},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ForkAndCheck(c.flags, c.check), 0) << c.what;
    unsetenv("PROCTEST_MARK");
    fclose(marker);
}

// Started from a process of lowered priority, a child with the reset flag
// runs at priority 0 again; without it, it keeps its parent's.
TEST(ProcFork, ResetNiceGivesTheChildPriorityZero)
{
    // Lowering the priority needs no privilege, but the reset raises it back to 0, which does.
    if (geteuid() != 0)
        GTEST_SKIP() << "raising a priority again needs root";
    // The whole check runs in a child, so the test process keeps its own priority.
    const int rc = in_child([] {
        // 100 marks a failed setup, apart from the result bits.
        if (setpriority(PRIO_PROCESS, 0, 7) != 0)
            return 100;
        const auto niceIs = [](int want) {
            return [want] {
                // getpriority can return -1 on success, so errno is cleared first and checked
                // afterwards.
                errno = 0;
                return getpriority(PRIO_PROCESS, 0) == want && errno == 0;
            };
        };
        // Bit 1 means the reset case failed and bit 2 means the no-flag case failed; 3 means both
        // failed.
        return (ForkAndCheck(VLIB_FORK_RESET_NICE, niceIs(0)) == 0 ? 0 : 1) |
               (ForkAndCheck(0, niceIs(7)) == 0 ? 0 : 2);
    });
    EXPECT_EQ(rc, 0);
}

TEST(ProcFork, DoubleForkReturnsOneAndTheGrandchildRuns)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With the daemon flag the call returns 1 in the caller, not a pid. Only the grandchild gets
    // 0, so it reports through the pipe instead of an exit status.
    const int rc = VLIBCProcFork(VLIB_FORK_DAEMON | VLIB_FORK_SETSID);
    if (rc == 0) {
        const char c = getsid(0) == getpid() ? 'x' : 'y';
        (void)!write(p[1], &c, 1);
        _exit(0);
    }
    // The caller's write end is closed, so read returns 0 rather than blocking if the grandchild
    // ends without writing.
    close(p[1]);
    EXPECT_EQ(rc, 1);
    char c = 0;
    EXPECT_EQ(read(p[0], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    close(p[0]);
}

TEST(ProcFork, CloseIOChildHasNullStdio)
{
    const int pid = VLIBCProcForkCloseIO();
    if (pid == 0) {
        bool ok = true;
        for (int i = 0; i < 3; ++i)
            ok = ok && LinkTarget("/proc/self/fd/" + std::to_string(i)) == "/dev/null";
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
}

// ---- run and wait --------------------------------------------------------

TEST(Exec, ExitCodesAndFailures)
{
    // Each case gives the program, its script, VLIBCExec's expected return and the error code
    // expected afterwards.
    const struct {
        const char *path, *script;
        int result, code;
    } cases[] = {
        {"/bin/sh", "exit 3", 3, 0},
        {"/bin/sh", "exit 0", 0, 0},
        {"/bin/sh", "kill -9 $$", -1, VLIB_ERR_SYSTEM},
        {"/nonexistent/program", "x", 255, 0},
        {"sh", "exit 0", 255, 0}, // no search along PATH
    };
    for (const auto &c : cases) {
        // The error is reset before each run, so a code seen afterwards was set by that run.
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCExec(c.path, "-c", c.script, nullptr, nullptr), c.result) << c.script;
        EXPECT_EQ(VLIBCErrGet(), c.code) << c.script;
    }
    // After the script, "sh" becomes $0 and "a" and "b" become $1 and $2, so $# is 2 and the shell
    // exits with 2.
    EXPECT_EQ(VLIBCExecl("/bin/sh", 0, "-c", "exit $#", "sh", "a", "b", nullptr), 2);
}

TEST_F(ExecInDir, DefaultFlagsGiveRootAndOnlyPath)
{
    // The test changes directory, so the old one is kept to restore at the end.
    char saved[4096];
    ASSERT_TRUE(getcwd(saved, sizeof saved));
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    setenv("PROCTEST_MARK", "1", 1);
    // cat is not the last command, so the shell forks it rather than
    // exec'ing it, and it shows the environment the shell was started with.
    const std::string script = "cat /proc/$$/environ > " + Path("env") + "; pwd > " + Path("cwd");
    const struct {
        int flags;
        std::string cwd;
    } cases[] = {{VLIB_EXEC_DEFAULT, "/"}, {VLIB_EXEC_KEEP_CWD, dir_}};
    for (const auto &c : cases) {
        EXPECT_EQ(VLIBCExecl("/bin/sh", c.flags, "-c", script.c_str(), nullptr), 0);
        EXPECT_EQ(slurp(Path("cwd")), c.cwd + "\n") << c.flags;
        // /proc/PID/environ separates its entries with NUL bytes, so a single PATH entry reads as
        // "PATH=...\0".
        EXPECT_EQ(slurp(Path("env")), "PATH=" + std::string(getenv("PATH")) + '\0') << c.flags;
    }
    unsetenv("PROCTEST_MARK");
    ASSERT_EQ(chdir(saved), 0);
}

// A caller that lets the kernel reap its children (SIGCHLD ignored, or
// SA_NOCLDWAIT) still gets the program's own result, and keeps its setting.
TEST(Exec, StatusSurvivesChildrenReapedByTheKernel)
{
    const struct {
        const char *what;
        void (*handler)(int);
        int flags;
    } settings[] = {
        {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
        {"SIGCHLD ignored", SIG_IGN, 0},
    };
    const struct {
        const char *script;
        int result;
    } runs[] = {{"exit 3", 3}, {"exit 0", 0}, {"kill -9 $$", -1}};
    for (const auto &s : settings) {
        // Value-initialising act leaves sa_mask empty and every other field zero.
        struct sigaction act = {}, old;
        act.sa_handler = s.handler;
        act.sa_flags = s.flags;
        ASSERT_EQ(sigaction(SIGCHLD, &act, &old), 0);
        for (const auto &r : runs) {
            // Both entry points are checked under each setting; the run killed by a signal must
            // give -1 in both.
            EXPECT_EQ(VLIBCExec("/bin/sh", "-c", r.script, nullptr, nullptr), r.result) << s.what << ": " << r.script;
            EXPECT_EQ(VLIBCExecl("/bin/sh", VLIB_EXEC_KEEP_CWD, "-c", r.script, nullptr), r.result)
                << s.what << ": " << r.script;
        }
        // The setting is read back before the old one is restored, so the checks below show that
        // the exec calls left it as they found it.
        struct sigaction now;
        sigaction(SIGCHLD, nullptr, &now);
        sigaction(SIGCHLD, &old, nullptr);
        EXPECT_EQ(now.sa_handler, s.handler) << s.what;
        EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, s.flags) << s.what;
    }
}

// ---- pipes ---------------------------------------------------------------

std::string ReadAll(FILE *fp)
{
    // Pieces are appended until VLIBCProcFgets returns null. A line longer than 127 characters
    // arrives in several pieces, which are joined here.
    std::string out;
    char buf[128];
    while (VLIBCProcFgets(buf, sizeof buf, fp))
        out += buf;
    return out;
}

TEST(Popen, ReadModesPickTheStreams)
{
    // From this table, B takes both output and error in either order, E takes error alone, and e
    // marks the caller's stream close-on-exec.
    const struct {
        const char *mode, *text;
        bool cloexec;
    } cases[] = {
        {"r", "out\n", false},
        {"rB", "out\nerr\n", false},
        {"Br", "out\nerr\n", false},
        {"rE", "err\n", false},
        {"re", "out\n", true},
    };
    for (const auto &c : cases) {
        FILE *fp = VLIBCPopen("/bin/sh", c.mode, "-c", "echo out; echo err >&2", nullptr);
        ASSERT_TRUE(fp) << c.mode;
        EXPECT_EQ((fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC) != 0, c.cloexec) << c.mode;
        EXPECT_EQ(ReadAll(fp), c.text) << c.mode;
        // The shell exits with 0, so pclose's wait status is 0.
        EXPECT_EQ(VLIBCPclose(fp), 0) << c.mode;
    }
}

TEST(Popen, BadModesAreRefused)
{
    char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
    // Refused modes include two directions, an empty mode, a flag with no direction, an unknown
    // letter, "+" and "b".
    for (const char *mode : {"rw", "", "e", "x", "rx", "r+", "wb"}) {
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCPopen("/bin/true", mode, nullptr), nullptr) << mode;
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER) << mode;
    }
    // Null mode, program or argv are refused as well; only the last call's error code is checked.
    EXPECT_EQ(VLIBCPopen("/bin/true", nullptr, nullptr), nullptr);
    EXPECT_EQ(VLIBCPopen(nullptr, "r", nullptr), nullptr);
    EXPECT_EQ(VLIBCPopenv("/bin/true", "r", nullptr), nullptr);
    EXPECT_EQ(VLIBCPopenv(nullptr, "r", argv), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

TEST(Popen, PcloseReturnsTheWaitStatus)
{
    // pclose gives the raw wait status: exit 2 gives 2<<8, which is 512. A program that cannot be
    // run still yields a stream, with status 127<<8, which is 32512.
    const struct {
        const char *path, *script;
        int status;
    } cases[] = {
        {"/bin/sh", "exit 2", 2 << 8},
        {"/bin/sh", "exit 0", 0},
        {"/nonexistent/program", "", 127 << 8},
    };
    for (const auto &c : cases) {
        FILE *fp = VLIBCPopen(c.path, "r", "-c", c.script, nullptr);
        ASSERT_TRUE(fp) << c.path;
        EXPECT_EQ(VLIBCPclose(fp), c.status) << c.script;
    }
}

TEST(Popen, PcloseLeavesForeignStreamsOpen)
{
    FILE *fp = tmpfile();
    ASSERT_TRUE(fp);
    // A stream that VLIBCPopen did not open is refused and left open; the fputs below shows it is
    // still usable.
    EXPECT_EQ(VLIBCPclose(fp), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_POPEN_STREAM);
    EXPECT_TRUE(FdOpen(fileno(fp)));
    EXPECT_GE(fputs("still usable", fp), 0);
    fclose(fp);
    EXPECT_EQ(VLIBCPclose(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

TEST_F(PopenInDir, WritePipeFeedsTheChild)
{
    const std::string out = Path("fed");
    FILE *fp = VLIBCPopen("/bin/sh", "w", "-c", ("cat > " + out).c_str(), nullptr);
    ASSERT_TRUE(fp);
    const char text[] = "hello\n";
    // The raw write reaches the pipe at once, while the fputs text waits in the stdio buffer until
    // pclose. pclose then closes the pipe, cat sees end of input, and the file is complete when it
    // is read.
    EXPECT_EQ(VLIBCProcWrite(fileno(fp), text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    EXPECT_GE(fputs("world\n", fp), 0);
    EXPECT_EQ(VLIBCPclose(fp), 0);
    EXPECT_EQ(slurp(out), "hello\nworld\n");
}

// A later child must not hold an earlier pipe open, or that pipe's reader
// would never see its end.
TEST_F(PopenInDir, ChildrenCloseTheOtherListedPipes)
{
    FILE *first = VLIBCPopen("/bin/sh", "w", "-c", ("cat > " + Path("first")).c_str(), nullptr);
    ASSERT_TRUE(first);
    const int fd = fileno(first);
    // The first pipe is not close-on-exec, so only popen's own bookkeeping can keep it out of the
    // second child.
    ASSERT_FALSE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // The second shell checks its own descriptor table for the number of the first pipe.
    const std::string probe = "test -e /proc/$$/fd/" + std::to_string(fd) + " && echo open || echo closed";
    FILE *second = VLIBCPopen("/bin/sh", "r", "-c", probe.c_str(), nullptr);
    ASSERT_TRUE(second);
    EXPECT_EQ(ReadAll(second), "closed\n");
    fputs("data\n", first);
    // cat sees end of input here only because the second child does not hold the write end too.
    EXPECT_EQ(VLIBCPclose(first), 0);
    EXPECT_EQ(VLIBCPclose(second), 0);
    EXPECT_EQ(slurp(Path("first")), "data\n");
}

TEST(ProcIo, BadArgumentsAreRefused)
{
    char buf[8];
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FILE *fp = fdopen(fds[0], "r");
    ASSERT_TRUE(fp);
    const struct {
        const char *what;
        bool failed;
    } cases[] = {
        {"write 0 bytes", VLIBCProcWrite(fds[1], "x", 0) == -1},
        {"write null", VLIBCProcWrite(fds[1], nullptr, 1) == -1},
        {"write fd -1", VLIBCProcWrite(-1, "x", 1) == -1},
        {"fgets null buf", VLIBCProcFgets(nullptr, 8, fp) == nullptr},
        {"fgets size 0", VLIBCProcFgets(buf, 0, fp) == nullptr},
        {"fgets null fp", VLIBCProcFgets(buf, 8, nullptr) == nullptr},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(c.failed) << c.what;
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);

    // errno is set to an arbitrary value first, so the checks below show that successful calls
    // leave it untouched.
    errno = 1234;
    const ssize_t written = VLIBCProcWrite(fds[1], "ab\n", 3);
    const int errnoAfterWrite = errno;
    // "ab\n" and its terminator fit in the 8-byte buffer, so the whole line comes back in one
    // call.
    const char *line = VLIBCProcFgets(buf, sizeof buf, fp);
    const int errnoAfterFgets = errno;
    EXPECT_EQ(written, 3);
    EXPECT_STREQ(line, "ab\n");
    EXPECT_EQ(errnoAfterWrite, 1234);
    EXPECT_EQ(errnoAfterFgets, 1234);
    fclose(fp);
    close(fds[1]);
}

} // namespace
