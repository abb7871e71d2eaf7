// Whole-file replacement and fixed names in directories that others may
// write: what a crash, a second writer or a planted object can and cannot do.
#include "../planted_tree.hpp"
#include "unit_test_util.hpp"
#include "vlib.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <json-c/json.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class FileSafety : public TempDirTest {
protected:
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(dir_))
            out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

bool writeAll(int fd, const std::string &text)
{
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// ---- Replacement --------------------------------------------------------

TEST_F(FileSafety, ReplacementIsSeenWholeOrNotAtAll)
{
    const std::string file = At("zImage");
    spit(file, "old kernel");
    VLIB_REPLACE r{};
    const int fd = VLIBCFileReplaceBeginFixed(&r, file.c_str(), 0640);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::string(r.temp), At(".zImage.new"));
    ASSERT_TRUE(writeAll(fd, "new kernel"));
    ASSERT_EQ(VLIBCFileReplaceSeal(&r), 0);
    // Sealed but not published: the name still holds the old file.
    EXPECT_EQ(slurp(file), "old kernel");
    ASSERT_EQ(VLIBCFileReplaceCommit(&r), 0);
    VLIBCFileReplaceEnd(&r);
    EXPECT_EQ(slurp(file), "new kernel");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(names(), std::vector<std::string>{"zImage"});

    // Given up (a failed write, a crash's next run): the old file stays,
    // the temporary file goes.
    ASSERT_GE(VLIBCFileReplaceBeginFixed(&r, file.c_str(), 0644), 0);
    ASSERT_TRUE(writeAll(r.fd, "half a kern"));
    VLIBCFileReplaceEnd(&r);
    VLIBCFileReplaceEnd(&r); // ending twice does nothing
    EXPECT_EQ(slurp(file), "new kernel");
    EXPECT_EQ(names(), std::vector<std::string>{"zImage"});
}

// A writer under a lock uses a fixed temporary name. A crash leaves at most
// that file, which the next replacement takes over, whatever stands there
// (a directory too); a dangling link at the final name is replaced, never
// written through.
TEST_F(FileSafety, FixedReplacementAfterACrashAndOverALink)
{
    const struct {
        const char *what;
        std::function<void()> left;
    } cases[] = {
        {"a killed run's file", [&] { spit(At(".zImage.new"), "left by a killed run"); }},
        {"a directory",
         [&] {
             fs::create_directories(At(".zImage.new/deeper"));
             spit(At(".zImage.new/deeper/file"), "x");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(At("zImage"));
        c.left();
        ASSERT_EQ(symlink(At("elsewhere").c_str(), At("zImage").c_str()), 0);
        VLIB_REPLACE r{};
        ASSERT_GE(VLIBCFileReplaceBeginFixed(&r, At("zImage").c_str(), 0644), 0);
        ASSERT_TRUE(writeAll(r.fd, "kernel"));
        ASSERT_EQ(VLIBCFileReplaceCommit(&r), 0);
        VLIBCFileReplaceEnd(&r);
        EXPECT_EQ(names(), std::vector<std::string>{"zImage"});
        EXPECT_EQ(slurp(At("zImage")), "kernel");
    }
}

// Any other writer gets a name of its own that no second writer of the same
// file can take or remove, in a directory only its owner may write too.
TEST_F(FileSafety, ReplacementsOfOneFileEachHaveTheirOwnName)
{
    spit(At("conf"), "old");
    VLIB_REPLACE a{}, b{};
    ASSERT_GE(VLIBCFileReplaceBegin(&a, At("conf").c_str(), 0644), 0);
    ASSERT_GE(VLIBCFileReplaceBegin(&b, At("conf").c_str(), 0644), 0);
    EXPECT_NE(std::string(a.temp), std::string(b.temp));
    for (VLIB_REPLACE *r : {&a, &b})
        EXPECT_EQ(std::string(r->temp).rfind(At(".conf."), 0), 0u) << r->temp;
    ASSERT_TRUE(writeAll(a.fd, "first"));
    ASSERT_TRUE(writeAll(b.fd, "second"));
    ASSERT_EQ(VLIBCFileReplaceCommit(&a), 0);
    ASSERT_EQ(VLIBCFileReplaceCommit(&b), 0);
    VLIBCFileReplaceEnd(&a);
    VLIBCFileReplaceEnd(&b);
    EXPECT_EQ(slurp(At("conf")), "second");
    EXPECT_EQ(names(), std::vector<std::string>{"conf"});
}

// In a directory that others may write, the temporary name cannot be
// guessed, so a name planted beforehand is never written through.
TEST_F(FileSafety, ReplacementInASharedDirectoryTakesAnUnguessableName)
{
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    const std::string canary = At("canary");
    spit(canary, "precious");
    ASSERT_EQ(symlink(canary.c_str(), At(".message.new").c_str()), 0);
    VLIB_REPLACE r{};
    ASSERT_GE(VLIBCFileReplaceBegin(&r, At("message").c_str(), 0644), 0);
    EXPECT_NE(std::string(r.temp), At(".message.new"));
    EXPECT_EQ(std::string(r.temp).rfind(At(".message."), 0), 0u) << r.temp;
    ASSERT_TRUE(writeAll(r.fd, "text"));
    ASSERT_EQ(VLIBCFileReplaceCommit(&r), 0);
    VLIBCFileReplaceEnd(&r);
    EXPECT_EQ(slurp(At("message")), "text");
    EXPECT_EQ(slurp(canary), "precious");
}

// ---- Fixed names ----------------------------------------------------------

// What another user put at a fixed name beforehand (or the file of ours).
enum class Plant { Nothing, Own, OtherUsers, LinkToCanary, DanglingLink, Fifo, Directory, HardLink, DeepTree };

// Deeper than any path can name (PATH_MAX): only descriptors reach its
// bottom.
constexpr int kTreeDepth = 2100;

struct PlantCase {
    const char *what;
    Plant plant;
    bool reused; // the file there is taken as it is
};

const PlantCase kPlants[] = {
    {"nothing", Plant::Nothing, false},
    {"own file", Plant::Own, true},
    {"another user's file", Plant::OtherUsers, false},
    {"link to a canary", Plant::LinkToCanary, false},
    {"dangling link", Plant::DanglingLink, false},
    {"FIFO", Plant::Fifo, false},
    {"directory", Plant::Directory, false},
    {"second link to a canary", Plant::HardLink, false},
    {"another user's tree 2100 levels deep", Plant::DeepTree, false},
};

class FixedName : public FileSafety {
protected:
    // Fixed names live on tmpfs (/tmp, /run); taking deep trees apart on a
    // disk file system costs much more time.
    FixedName() { base_ = "/dev/shm"; }
    void SetUp() override
    {
        FileSafety::SetUp();
        ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
        ASSERT_EQ(mkdir(At("private").c_str(), 0700), 0);
        spit(At("private/canary"), "precious");
    }
    void plant(const std::string &path, Plant p)
    {
        switch (p) {
        case Plant::Nothing:
            break;
        case Plant::Own:
            spit(path, "own");
            break;
        case Plant::OtherUsers:
            spit(path, "planted");
            ASSERT_EQ(chown(path.c_str(), 1234, 1234), 0);
            break;
        case Plant::LinkToCanary:
            ASSERT_EQ(symlink(At("private/canary").c_str(), path.c_str()), 0);
            break;
        case Plant::DanglingLink:
            ASSERT_EQ(symlink(At("private/created").c_str(), path.c_str()), 0);
            break;
        case Plant::Fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
            break;
        case Plant::Directory:
            ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
            spit(path + "/inside", "x");
            ASSERT_EQ(chown(path.c_str(), 1234, 1234), 0);
            break;
        case Plant::HardLink:
            ASSERT_EQ(link(At("private/canary").c_str(), path.c_str()), 0);
            break;
        case Plant::DeepTree:
            ASSERT_TRUE(plantTree(path, kTreeDepth, At("private"), 1234, At("private/canary")));
            break;
        }
    }
    // Nothing outside the name was touched.
    void expectUntouched(const char *what)
    {
        EXPECT_EQ(slurp(At("private/canary")), "precious") << what;
        EXPECT_FALSE(fs::exists(At("private/created"))) << what;
    }
    // What stands at path is a regular file of ours with a single link.
    void expectOwnFile(const std::string &path, const char *what)
    {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
        EXPECT_EQ(st.st_uid, geteuid()) << what;
        EXPECT_EQ(st.st_nlink, 1u) << what;
    }
};

TEST_F(FixedName, OpenReusesOnlyItsOwnFile)
{
    for (const PlantCase &c : kPlants) {
        const std::string path = At(std::string("status.") + std::to_string(int(c.plant)));
        plant(path, c.plant);
        const int fd = VLIBCFixedOpen(path.c_str(), O_RDWR | O_APPEND, 0644);
        ASSERT_GE(fd, 0) << c.what;
        EXPECT_TRUE(writeAll(fd, "+"));
        close(fd);
        expectUntouched(c.what);
        expectOwnFile(path, c.what);
        EXPECT_EQ(slurp(path), c.reused ? "own+" : "+") << c.what;

        // Truncation, on the file that is there now.
        const int again = VLIBCFixedOpen(path.c_str(), O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(again, 0) << c.what;
        close(again);
        EXPECT_EQ(slurp(path), "") << c.what;
    }
}

TEST_F(FixedName, MarkersDirectoriesAndRemoval)
{
    for (const PlantCase &c : kPlants) {
        const std::string marker = At("marker." + std::to_string(int(c.plant)));
        plant(marker, c.plant);
        EXPECT_EQ(VLIBCFixedIsOwn(marker.c_str()), c.reused ? 1 : 0) << c.what;
        EXPECT_EQ(fs::exists(fs::symlink_status(marker)), c.reused) << c.what;

        // A mount point: only a real directory of ours is kept.
        const std::string dir = At("mnt." + std::to_string(int(c.plant)));
        plant(dir, c.plant);
        ASSERT_EQ(VLIBCFixedDirMake(dir.c_str(), 0755), 0) << c.what;
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == geteuid()) << c.what;
        expectUntouched(c.what);
    }
    // A directory of ours stays with what it holds.
    ASSERT_EQ(mkdir(At("kept").c_str(), 0755), 0);
    spit(At("kept/file"), "x");
    EXPECT_EQ(VLIBCFixedDirMake(At("kept").c_str(), 0755), 0);
    EXPECT_EQ(slurp(At("kept/file")), "x");

    // Removal takes a tree apart without following links out of it.
    ASSERT_EQ(mkdir(At("tree").c_str(), 0777), 0);
    fs::create_directories(At("tree/a/b/c"));
    spit(At("tree/a/b/c/f"), "deep");
    ASSERT_EQ(symlink(At("private").c_str(), At("tree/a/out").c_str()), 0);
    EXPECT_EQ(VLIBCFixedRemove(At("tree").c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(At("tree"))));
    EXPECT_EQ(VLIBCFixedRemove(At("tree").c_str()), 0); // nothing there is fine
    expectUntouched("tree");
}

// Another user plants at the name again as fast as he can (on every core),
// each time it is free: every file or directory made there still ends as
// ours, through nothing of his. A writer that loses one round in a hundred
// fails here all but surely.
TEST_F(FixedName, AUserWhoPlantsAgainNeverWins)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    constexpr int kRounds = 5000;
    const std::string path = At("fixed"), canary = At("private/canary");
    const struct {
        const char *what;
        std::function<bool()> make; // true when a thing of ours stands at the name
        std::function<bool()> plant, unplant, free;
    } cases[] = {
        {"open",
         [&] {
             const int fd = VLIBCFixedOpen(path.c_str(), O_WRONLY | O_TRUNC, 0644);
             struct stat st;
             const bool ours = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                               st.st_nlink == 1;
             if (fd >= 0)
                 close(fd);
             return ours;
         },
         [&] { return mkdir(path.c_str(), 0777) == 0; }, [&] { return rmdir(path.c_str()) == 0; },
         [&] { return unlink(path.c_str()) == 0; }},
        {"directory",
         [&] {
             struct stat st;
             return VLIBCFixedDirMake(path.c_str(), 0755) == 0 && lstat(path.c_str(), &st) == 0 &&
                    S_ISDIR(st.st_mode) && st.st_uid == 0;
         },
         [&] { return symlink(canary.c_str(), path.c_str()) == 0; }, [&] { return unlink(path.c_str()) == 0; },
         [&] { return rmdir(path.c_str()) == 0; }},
        // The verdict and message files: a directory planted again while
        // the new file is written must not keep it from the name.
        {"key=value file",
         [&] {
             struct stat st;
             return VLIBCFileSetKeyValue(path.c_str(), "reason", "", VLIB_KV_FORMAT) == 1 &&
                    lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                    slurp(path) == "reason=\n";
         },
         [&] { return mkdir(path.c_str(), 0777) == 0; }, [&] { return rmdir(path.c_str()) == 0; },
         [&] { return unlink(path.c_str()) == 0; }},
    };
    for (const auto &c : cases) {
        pid_t racers[2];
        for (pid_t &racer : racers) {
            racer = fork();
            ASSERT_GE(racer, 0);
            if (racer == 0) {
                if (setresgid(1234, 1234, 1234) != 0 || setresuid(1234, 1234, 1234) != 0)
                    _exit(1);
                // Takes the name whenever it is free; what it plants there
                // it also takes away now and then, so that the name is free
                // more often.
                for (unsigned i = 0;; i++)
                    if (c.plant() && i % 4 == 0)
                        c.unplant();
            }
        }
        struct stat st;
        while (lstat(path.c_str(), &st) != 0)
            usleep(1000);
        int failed = 0;
        for (int i = 0; i < kRounds; i++) {
            failed += !c.make();
            c.free(); // the name is free again for the racer
        }
        for (const pid_t racer : racers) {
            kill(racer, SIGKILL);
            waitpid(racer, nullptr, 0);
        }
        EXPECT_EQ(failed, 0) << c.what << ", of " << kRounds;
        expectUntouched(c.what);
        // Nothing was left under a name of the maker's own.
        unlink(path.c_str());
        rmdir(path.c_str());
        EXPECT_EQ(names(), std::vector<std::string>{"private"}) << c.what;
    }
}

// The key=value writer at a fixed name of a shared directory: another
// user's object there is neither followed nor read nor kept, the file the
// run writes is its own.
TEST_F(FixedName, KeyValueWriterReplacesWhatOthersPlanted)
{
    // Folders others may write: everyone with the sticky bit, a user's
    // group, or a user owning it.
    const struct {
        const char *what;
        uid_t owner;
        gid_t group;
        mode_t mode;
    } folders[] = {{"1777", 0, 0, 01777}, {"0775, a user's group", 0, 1234, 0775}, {"a user's 0755", 1234, 1234, 0755}};
    for (const auto &f : folders) {
        if (f.owner != geteuid() && geteuid() != 0)
            continue;
        ASSERT_EQ(chown(dir_.c_str(), f.owner, f.group), 0);
        ASSERT_EQ(chmod(dir_.c_str(), f.mode), 0);
        for (const PlantCase &c : kPlants) {
            const std::string what = std::string(f.what) + ": " + c.what;
            const std::string path = At("message." + std::to_string(int(c.plant)) + "." + std::to_string(f.mode));
            plant(path, c.plant);
            if (c.plant == Plant::OtherUsers)
                spit(path, "extramsg=\"spoofed\"\nother=\"spoofed\"\n");
            EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), "extramsg", "real", VLIB_KV_FORMAT_QUOTED), 1) << what;
            expectUntouched(what.c_str());
            expectOwnFile(path, what.c_str());
            EXPECT_EQ(slurp(path), c.reused ? "own\nextramsg=\"real\"\n" : "extramsg=\"real\"\n") << what;
        }
    }
    ASSERT_EQ(chown(dir_.c_str(), geteuid(), getegid()), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
}

// Root's own file there keeps its group and mode when rewritten, as in any
// other folder.
TEST_F(FixedName, KeyValueWriterKeepsGroupAndModeOfItsOwnFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing groups needs root";
    const std::string path = At("message");
    spit(path, "extramsg=\"old\"\n");
    ASSERT_EQ(chown(path.c_str(), 0, 1000), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "extramsg", "new", VLIB_KV_FORMAT_QUOTED), 1);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 1000u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(slurp(path), "extramsg=\"new\"\n");
}

// ---- Writers at once ---------------------------------------------------------

// What the processes of one round of writers saw, in memory they share.
struct Tally {
    std::atomic<int> failedCalls{0};
    std::atomic<int> reads{0};
    std::atomic<int> badReads{0};
    std::atomic<int> writersLeft{0};
};

constexpr int kRounds = 2000;

// Two writers, each rewriting its own part of one file kRounds times through
// write(i), and a reader checking every read with whole() until both are
// done, in dir (a tmpfs of its own when the test may mount one, so that the
// durable rewrites do not wait for a disk), made with mode. Runs in a child
// process; returns the tally.
Tally *race(const std::string &dir, mode_t mode, const std::function<bool(int writer, int i)> &write,
            const std::function<bool()> &whole)
{
    void *mem = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
    Tally *t = new (mem) Tally;
    const int rc = in_child([&] {
        if (geteuid() == 0 && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                               mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) != 0))
            return 100;
        if (chmod(dir.c_str(), mode) != 0 || !whole())
            return 101;
        t->writersLeft = 2;
        pid_t pids[3];
        for (int w = 0; w < 2; w++)
            if ((pids[w] = fork()) == 0) {
                for (int i = 1; i <= kRounds; i++)
                    if (!write(w, i))
                        t->failedCalls++;
                t->writersLeft--;
                _exit(0);
            }
        if ((pids[2] = fork()) == 0) {
            while (t->writersLeft > 0) {
                t->reads++;
                if (!whole())
                    t->badReads++;
            }
            _exit(0);
        }
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
        return whole() ? 0 : 102;
    });
    EXPECT_EQ(rc, 0);
    return t;
}

// A key=value file of 400 lines that no writer touches and, at lines 100
// and 300, the keys the two writers rewrite.
std::string kvLines(int a, int b)
{
    std::string text;
    for (int i = 0; i < 400; i++) {
        // Appended piece by piece: GCC 12 at -O3 takes "literal" +
        // std::string for an overlapping copy (-Wrestrict).
        const std::string n = std::to_string(i);
        text.append("k").append(n).append("=\"untouched value ").append(n).append("\"\n");
        if (i == 99)
            text.append("a=").append(std::to_string(a)).append("\n");
        if (i == 299)
            text.append("b=").append(std::to_string(b)).append("\n");
    }
    return text;
}

// Whether text is that file with some values of the two keys.
bool kvWhole(const std::string &text)
{
    std::istringstream in(text);
    int a = -1, b = -1;
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("a=", 0) == 0)
            a = std::atoi(l.c_str() + 2);
        if (l.rfind("b=", 0) == 0)
            b = std::atoi(l.c_str() + 2);
    }
    return a >= 0 && b >= 0 && text == kvLines(a, b);
}

// Two processes rewriting one key=value file at once may lose each other's
// update, never the file: every call succeeds, every read is the whole file
// with every line neither writer touched. In a folder only root may write,
// and in one others may write (with the sticky bit, as /tmp).
TEST(ConcurrentWriters, KeyValueFileStaysWhole)
{
    for (mode_t mode : {0755, 01777}) {
        SCOPED_TRACE(::testing::Message() << std::oct << mode);
        char tmpl[] = "/tmp/vlibrace.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string dir = tmpl, file = dir + "/settings.conf";
        Tally *t = race(
            dir, mode,
            [&](int w, int i) {
                return VLIBCFileSetKeyValue(file.c_str(), w ? "b" : "a", std::to_string(i).c_str(), nullptr) == 1;
            },
            [&] {
                if (!fs::exists(file))
                    spit(file, kvLines(0, 0));
                return kvWhole(slurp(file));
            });
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->failedCalls, 0);
        EXPECT_EQ(t->badReads, 0) << "of " << t->reads << " reads";
        EXPECT_GT(t->reads, 0);
        munmap(t, sizeof *t);
        fs::remove_all(dir);
    }
}

// The same for a service record: each writer reads the record, changes its
// own member and writes it back, as a layer is rewritten; a record that
// cannot be read would start afresh and lose the member "keep".
TEST(ConcurrentWriters, ServiceRecordStaysWhole)
{
    for (mode_t mode : {0755, 01777}) {
        SCOPED_TRACE(::testing::Message() << std::oct << mode);
        char tmpl[] = "/tmp/vlibrace.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string dir = tmpl, file = dir + "/service.cfg";
        const auto keeps = [&] {
            json_object *obj = json_object_from_file(file.c_str());
            json_object *keep = nullptr;
            const bool ok = obj && json_object_object_get_ex(obj, "keep", &keep) &&
                            std::string(json_object_get_string(keep)) == "untouched";
            json_object_put(obj);
            return ok;
        };
        Tally *t = race(
            dir, mode,
            [&](int w, int i) {
                json_object *obj = json_object_from_file(file.c_str());
                if (!obj)
                    obj = json_object_new_object();
                json_object_object_add(obj, w ? "b" : "a", json_object_new_int(i));
                const bool ok = VLIBCServiceCfgObjectWrite(file.c_str(), obj) == 0;
                json_object_put(obj);
                return ok;
            },
            [&] {
                if (!fs::exists(file)) {
                    json_object *obj = json_object_new_object();
                    json_object_object_add(obj, "keep", json_object_new_string("untouched"));
                    VLIBCServiceCfgObjectWrite(file.c_str(), obj);
                    json_object_put(obj);
                }
                return keeps();
            });
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->failedCalls, 0);
        EXPECT_EQ(t->badReads, 0) << "of " << t->reads << " reads";
        munmap(t, sizeof *t);
        fs::remove_all(dir);
    }
}

} // namespace
