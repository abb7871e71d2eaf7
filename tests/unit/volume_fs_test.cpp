/*
 * Tests vlib's volume and file-system helpers: classifying volume paths, reading file-system facts
 * of mount points, listing mount points by prefix and mode, and creating directory chains with a
 * mode and owner. Tests that mount run as root in a forked child that has its own private mount
 * namespace. The child's tmpfs and loop mounts vanish when it exits, and its assertion results
 * come back to the parent only as an exit status. The FsMkdirP tests pin the umask to 022 and
 * restore it afterwards, because modes are checked bit for bit.
 */
#include "unit_test_util.hpp"
#include "vlib.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Lets a std::unique_ptr release a VLIBSZLIST through the library's own free call.
struct ListDeleter {
    void operator()(VLIBSZLIST *l) const { VLIBCListFree(l); }
};
using List = std::unique_ptr<VLIBSZLIST, ListDeleter>;

List MakeList(const std::vector<std::string> &items)
{
    // VLIBCListPush takes the list pointer's address, so it can replace it. Ownership passes to
    // List only after all pushes, so the wrapper holds the final pointer.
    VLIBSZLIST *raw = VLIBCListAlloc(0);
    for (const std::string &s : items)
        VLIBCListPush(&raw, s.c_str());
    return List(raw);
}

// Copies the first nItem strings of l in index order; l must be non-null.
std::vector<std::string> Items(VLIBSZLIST *l)
{
    std::vector<std::string> out;
    for (int i = 0; i < l->nItem; ++i)
        out.emplace_back(VLIBCListGet(l, i));
    return out;
}


// Each row gives a path, the expected return value (1 accepted, 0 rejected), and the volume number
// and type that an accepted path must yield. Rejected rows include digits followed by stray text
// and a number too long to fit.
TEST(VolumePath, ClassifiesPathForms)
{
    const struct {
        const char *path;
        int rc, number, type;
    } cases[] = {
        {"/volume1", 1, 1, VOL_TYPE_INTERNAL},
        {"/volume12/share", 1, 12, VOL_TYPE_INTERNAL},
        {"/volumeX2/", 1, 2, VOL_TYPE_X},
        {"/volumeUSB1/usbshare1-1", 1, 1, VOL_TYPE_USB},
        {"/volumeSATA", 1, 0, VOL_TYPE_SATA},
        {"/volumeSATA2x", 1, 2, VOL_TYPE_SATA},
        {"/volumeGluster3/brick", 1, 3, VOL_TYPE_GLUSTER},
        {"/volume1a", 0, 0, 0},
        {"/volumes", 0, 0, 0},
        {"/volumeX2b", 0, 0, 0},
        {"/tmp", 0, 0, 0},
        {"volume1", 0, 0, 0},
        {"/volume99999999999", 0, 0, 0},
    };
    for (const auto &c : cases) {
        // The -7 values are set beforehand so that a call which accepts a path but leaves the
        // fields unwritten cannot pass.
        VOL_PATH_INFO info{-7, -7};
        EXPECT_EQ(VLIBCVolumePathParse(c.path, &info), c.rc) << c.path;
        if (c.rc == 1) {
            EXPECT_EQ(info.nVolume, c.number) << c.path;
            EXPECT_EQ(info.nType, c.type) << c.path;
        }
    }
    // A null path and a null output both return -1; only the null path's error code is checked.
    VOL_PATH_INFO info;
    EXPECT_EQ(VLIBCVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCVolumePathParse("/volume1", nullptr), -1);
}

TEST(FsInfo, RejectsMissingArguments)
{
    // A null path and a path that does not exist both report 0 bytes available.
    EXPECT_EQ(VLIBCFSGetFSAvailSize(nullptr), 0u);
    EXPECT_EQ(VLIBCFSGetFSAvailSize("/nonexistent/volfs"), 0u);

    // The outputs start as a non-null bogus pointer, which proves that a failing call resets them
    // to nullptr and does not leave them untouched.
    FS_INFO **infos = reinterpret_cast<FS_INFO **>(1);
    EXPECT_EQ(VLIBCFSInfoGetAll(nullptr, &infos), -1);
    EXPECT_EQ(infos, nullptr);
    FS_INFO *info = reinterpret_cast<FS_INFO *>(1);
    EXPECT_EQ(VLIBCFSInfoGet(nullptr, &info), -1);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(VLIBCFSInfoGet("/", nullptr), -1);
    // Freeing a null FS_INFO must be harmless, because later tests free array slots that may be
    // empty.
    VLIBCFSInfoFree(nullptr);

    VLIBSZLIST *none = nullptr;
    // A missing output list is rejected whether or not a filter is given.
    EXPECT_EQ(VLIBCFSPathEnum(nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCFSPathEnum(nullptr, &none), -1);
}

// Runs body in a child with its own mount namespace, so that its mounts
// vanish with it. Returns the child's exit status: 0 when body's assertions
// held (and, under the sanitizer, nothing leaked), kSkip when mounts cannot
// be made here.
constexpr int kSkip = 77;

// The fork keeps the namespace change and the mounts out of the gtest process itself.
int InMountNamespace(const std::function<void()> &body)
{
    // Buffered stdout and stderr are flushed before the fork; otherwise text still buffered would
    // be written twice, once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Making "/" recursively private stops the child's mounts from spreading back to the
        // host's namespace. If either step fails, _exit reports kSkip without running exit
        // handlers.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(kSkip);
        body();
        fflush(nullptr);
        // exit, not _exit, lets exit-time handlers such as the sanitizer's leak check run.
        // HasFailure turns the child's gtest results into status 1.
        exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = -1;
    // A failed fork, a failed wait or death by a signal all come back as -1, which the macro
    // reports as a failure.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// GTEST_SKIP returns from the enclosing test body, so a skipped child ends the test without the
// EXPECT_EQ below.
#define EXPECT_CHILD_PASSES(...)                                               \
    do {                                                                       \
        int rc_ = InMountNamespace(__VA_ARGS__);                               \
        if (rc_ == kSkip)                                                      \
            GTEST_SKIP() << "cannot make mounts here";                         \
        EXPECT_EQ(rc_, 0) << "the child's failures are printed above";       \
    } while (0)

class FsMount : public TempDirTest {
protected:
    void SetUp() override
    {
        // The skip comes before TempDirTest::SetUp, so no temporary directory is made when the
        // tests cannot run.
        if (geteuid() != 0)
            GTEST_SKIP() << "mount tests need root";
        TempDirTest::SetUp();
    }

    // Makes the directory and mounts a tmpfs of the given size there.
    void Tmpfs(const std::string &rel, const char *device, const char *size, unsigned long flags)
    {
        // The device string has no meaning to tmpfs, but it appears as the source in the mount
        // table; the tests read it back to tell mounts apart. The ASSERT only returns from this
        // helper, so callers check HasFatalFailure afterwards.
        fs::create_directories(At(rel));
        std::string opts = std::string("size=") + size;
        ASSERT_EQ(mount(device, At(rel).c_str(), "tmpfs", flags, opts.c_str()), 0)
            << rel << ": " << strerror(errno);
    }
};

constexpr uint64_t kMiB = 1024 * 1024;

// "plain" is made before the fork and never mounted, so it must yield an empty slot. "dup" is
// mounted twice, and only the later 3 MiB mount (volfs_dup2), which hides the first, may be
// reported.
TEST_F(FsMount, InfoOfTmpfsMounts)
{
    fs::create_directories(At("plain"));
    EXPECT_CHILD_PASSES([&] {
        Tmpfs("rw", "volfs_rw", "4m", 0);
        Tmpfs("ro", "volfs_ro", "2m", MS_RDONLY);
        Tmpfs("dup", "volfs_dup1", "1m", 0);
        Tmpfs("dup", "volfs_dup2", "3m", 0);
        if (::testing::Test::HasFatalFailure())
            return;

        // Not in mount order, so that the search has to wrap around.
        List paths = MakeList({At("dup"), At("plain"), At("ro"), At("rw")});
        FS_INFO **infos = nullptr;
        // The return value counts the given paths that are mount points: 3 of the 4 here. The
        // array has one slot per path, in the list's order.
        ASSERT_EQ(VLIBCFSInfoGetAll(paths.get(), &infos), 3);
        ASSERT_NE(infos, nullptr);
        const struct {
            int slot;
            const char *device;
            int status;
            uint64_t size;
        } want[] = {
            {0, "volfs_dup2", 1, 3 * kMiB},
            {2, "volfs_ro", 2, 2 * kMiB},
            {3, "volfs_rw", 1, 4 * kMiB},
        };
        // Slot 1 is "plain", which is not a mount point.
        EXPECT_EQ(infos[1], nullptr);
        for (const auto &w : want) {
            const FS_INFO *info = infos[w.slot];
            ASSERT_NE(info, nullptr) << w.device;
            EXPECT_STREQ(info->szMountPath, paths->rgszItem[w.slot]);
            EXPECT_STREQ(info->szDevice, w.device);
            EXPECT_EQ(info->nStatus, w.status) << w.device;
            EXPECT_EQ(info->nFSType, 1) << w.device;
            // The total may differ from the requested tmpfs size by rounding, so a 64 KiB
            // tolerance is allowed. Status 1 is expected for read-write mounts and 2 for the
            // read-only one, and type code 1 for tmpfs.
            EXPECT_NEAR(static_cast<double>(info->cbTotal), static_cast<double>(w.size), 64 * 1024)
                << w.device;
            EXPECT_GT(info->cbAvail, 0u);
            EXPECT_LE(info->cbAvail, info->cbTotal);
            EXPECT_GT(info->nTotalInodes, 0u);
            EXPECT_LE(info->nFreeInodes, info->nTotalInodes);
        }
        // Each slot is freed, including the null one, and then the array itself is freed with
        // free.
        for (int i = 0; i < 4; i++)
            VLIBCFSInfoFree(infos[i]);
        free(infos);

        FS_INFO *info = reinterpret_cast<FS_INFO *>(1);
        // For a directory that is not a mount point, the return value is 0 and the output is set
        // to nullptr. For a mount point, it is 1 with the uppermost mount's facts.
        EXPECT_EQ(VLIBCFSInfoGet(At("plain").c_str(), &info), 0);
        EXPECT_EQ(info, nullptr);
        EXPECT_EQ(VLIBCFSInfoGet(At("dup").c_str(), &info), 1);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->szDevice, "volfs_dup2");
        EXPECT_EQ(VLIBCFSGetFSAvailSize(At("dup").c_str()), info->cbAvail);
        VLIBCFSInfoFree(info);
    });
}

// The images are built in the parent, before the fork, so a missing mkfs tool skips the test
// before any mount is tried.
TEST_F(FsMount, ExtMountsAreTypedByTheMountTable)
{
    // The type code comes from the mount table's type string: ext4 gives 2 and ext3 gives 1, so
    // ext3 shares the code tmpfs got above.
    const struct {
        const char *type;
        int code;
    } cases[] = {{"ext4", 2}, {"ext3", 1}};
    for (const auto &c : cases) {
        std::string img = At(std::string(c.type) + ".img");
        std::string cmd = std::string("truncate -s 8M ") + img + " && mkfs." + c.type +
                          " -q -F " + img + " >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0)
            GTEST_SKIP() << "cannot make an " << c.type << " image";
        fs::create_directories(At(c.type));
    }
    EXPECT_CHILD_PASSES([&] {
        for (const auto &c : cases) {
            std::string cmd = std::string("mount -o loop -t ") + c.type + " " + At(c.type) +
                              ".img " + At(c.type) + " >/dev/null 2>&1";
            // A loop mount that fails, for example with no loop device, is treated as a skip and
            // not as a failure.
            if (system(cmd.c_str()) != 0)
                _exit(kSkip);
        }
        for (const auto &c : cases) {
            FS_INFO *info = nullptr;
            EXPECT_EQ(VLIBCFSInfoGet(At(c.type).c_str(), &info), 1) << c.type;
            if (info) {
                EXPECT_EQ(info->nFSType, c.code) << c.type;
            }
            VLIBCFSInfoFree(info);
        }
    });
}

// All four tmpfs mounts share the device name "volfs", so the results can differ only by mount
// path and mode.
TEST_F(FsMount, PathEnumFiltersByPrefixAndMode)
{
    EXPECT_CHILD_PASSES([&] {
        Tmpfs("volume1", "volfs", "1m", 0);
        Tmpfs("volume2", "volfs", "1m", MS_RDONLY);
        Tmpfs("volumeUSB1", "volfs", "1m", 0);
        Tmpfs("other", "volfs", "1m", 0);
        if (::testing::Test::HasFatalFailure())
            return;

        // The prefix is a plain string prefix: it matches volume1, volume2 and volumeUSB1 but not
        // "other". Mode 0 means either mode. The expected order is the order of mounting.
        const std::string prefix = At("volume");
        const struct {
            int mode;
            std::vector<std::string> want;
        } cases[] = {
            {FS_MOUNT_RW, {At("volume1"), At("volumeUSB1")}},
            {FS_MOUNT_RO, {At("volume2")}},
            {0, {At("volume1"), At("volume2"), At("volumeUSB1")}},
        };
        for (const auto &c : cases) {
            FS_PATH_FILTER filter{prefix.c_str(), c.mode};
            // The caller allocates the list; VLIBCFSPathEnum fills it and returns 0 on success.
            VLIBSZLIST *raw = VLIBCListAlloc(0);
            EXPECT_EQ(VLIBCFSPathEnum(&filter, &raw), 0);
            List l(raw);
            EXPECT_EQ(Items(l.get()), c.want) << "mode " << c.mode;
        }

        VLIBSZLIST *raw = VLIBCListAlloc(0);
        // With no filter, every mount point is listed, including the host's own, so only paths
        // under this test's directory are compared.
        EXPECT_EQ(VLIBCFSPathEnum(nullptr, &raw), 0);
        List all(raw);
        std::vector<std::string> ours;
        for (const std::string &p : Items(all.get()))
            if (p.starts_with(dir_ + "/"))
                ours.push_back(p);
        EXPECT_EQ(ours, (std::vector<std::string>{At("volume1"), At("volume2"), At("volumeUSB1"),
                                                  At("other")}));
    });
}

class FsMkdirP : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // A fixed umask of 022 makes the tests' expected modes independent of the environment;
        // TearDown puts the caller's umask back.
        saved_ = umask(022);
    }
    void TearDown() override
    {
        umask(saved_);
        TempDirTest::TearDown();
    }
    void Touch(const std::string &rel)
    {
        FILE *f = fopen(At(rel).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    // umask cannot be read without being set, so the mask is set to 0 and then restored at once;
    // the test process is assumed to be single-threaded meanwhile.
    static mode_t CurrentUmask()
    {
        mode_t m = umask(0);
        umask(m);
        return m;
    }
    // A failed stat is recorded as a test failure and returns a zeroed struct, so the later field
    // checks fail instead of reading garbage.
    static struct stat Stat(const std::string &path)
    {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st;
    }

    mode_t saved_ = 0;
};

TEST_F(FsMkdirP, FileInTheMiddleFailsOrIsReplaced)
{
    fs::create_directory(At("a"));
    Touch("a/b");
    const std::string path = At("a/b/c");
    // The index of the slash that follows "b", where the failing component ends.
    const size_t slashAfterB = At("a/b").size();

    char *failed = nullptr;
    errno = 0;
    // With the replace flag 0, a regular file in the middle of the path stops the walk with
    // ENOTDIR. *failed then points at the slash after that component in the caller's own string.
    EXPECT_EQ(VORNFSMkdirP(path.c_str(), &failed, 0, -1, -1, 0755), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_NOT_DIR);
    EXPECT_EQ(failed, path.c_str() + slashAfterB);
    // The function may change the umask while it works, but it must leave the umask as it found
    // it, even on failure.
    EXPECT_EQ(CurrentUmask(), 022u);
    EXPECT_TRUE(fs::is_regular_file(At("a/b")));

    // With the replace flag 1, the file "a/b" gives way to a directory. *failed then points at the
    // terminating NUL, which marks that every component was made.
    EXPECT_EQ(VORNFSMkdirP(path.c_str(), &failed, 1, -1, -1, 0755), 0);
    EXPECT_EQ(failed, path.c_str() + path.size());
    EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(FsMkdirP, FileAsLastComponentExists)
{
    Touch("f");
    const std::string path = At("f");
    char *failed = nullptr;
    errno = 0;
    // When the last component exists and is not a directory, the result is EEXIST, and *failed
    // points at the end of the string.
    EXPECT_EQ(VORNFSMkdirP(path.c_str(), &failed, 0, -1, -1, -1), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_EXISTS);
    EXPECT_EQ(failed, path.c_str() + path.size());
    EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(FsMkdirP, ModeIsExactUnderRestrictiveUmask)
{
    umask(077);
    // A trailing slash is accepted. Each component created gets exactly 0751 despite the 077
    // umask, intermediate ones too.
    EXPECT_EQ(VORNFSMkdirP(At("x/y/").c_str(), nullptr, 0, -1, -1, 0751), 0);
    EXPECT_EQ(Stat(At("x")).st_mode & 07777, 0751u);
    EXPECT_EQ(Stat(At("x/y")).st_mode & 07777, 0751u);
    EXPECT_EQ(CurrentUmask(), 077u);

    // -1: the umask in force applies.
    EXPECT_EQ(VORNFSMkdirP(At("z").c_str(), nullptr, 0, -1, -1, -1), 0);
    // Mode -1 leaves the default 0777 to the umask: 0777 & ~077 = 0700.
    EXPECT_EQ(Stat(At("z")).st_mode & 07777, 0700u);
}

TEST_F(FsMkdirP, ExistingDirectoryIsLeftAlone)
{
    const std::string path = At("e");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // The ownership change is made only as root; otherwise the uid and gid comparison below
    // compares the test user with itself.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), 1234, 2345), 0);
    }
    const struct stat before = Stat(path);

    char *failed = nullptr;
    // Even with the replace flag set and an explicit owner and mode, an existing directory keeps
    // its mode, owner and group.
    EXPECT_EQ(VORNFSMkdirP(path.c_str(), &failed, 1, 0, 0, 0755), 0);
    EXPECT_EQ(failed, path.c_str() + path.size());
    const struct stat after = Stat(path);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(FsMkdirP, CreatedDirectoriesGetTheOwner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    // Both components created, "o" and "o/p", get uid 1234 and gid 2345. The pre-existing test
    // directory stays owned by root.
    EXPECT_EQ(VORNFSMkdirP(At("o/p").c_str(), nullptr, 0, 1234, 2345, 0755), 0);
    for (const char *rel : {"o", "o/p"}) {
        EXPECT_EQ(Stat(At(rel)).st_uid, 1234u) << rel;
        EXPECT_EQ(Stat(At(rel)).st_gid, 2345u) << rel;
    }
    EXPECT_EQ(Stat(dir_).st_uid, 0u);

    // -1 for one of them stands for the effective id.
    EXPECT_EQ(VORNFSMkdirP(At("q").c_str(), nullptr, 0, -1, 2345, 0755), 0);
    // The test runs as root, so a uid of -1 leaves the owner as the effective uid, 0.
    EXPECT_EQ(Stat(At("q")).st_uid, 0u);
    EXPECT_EQ(Stat(At("q")).st_gid, 2345u);
}

TEST_F(FsMkdirP, MissingPathIsBadParameter)
{
    EXPECT_EQ(VORNFSMkdirP(nullptr, nullptr, 0, -1, -1, -1), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    // The error state is cleared between the calls, so the second check proves that the empty
    // string sets the error itself.
    VLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VORNFSMkdirP("", nullptr, 0, -1, -1, -1), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

} // namespace
