// A volume root that users other than root may write, as some
// installations have it, with a real unprivileged user planting
// objects at the program's names or racing it. The update goes ahead
// there as on a root of root's alone; a user's object at one of the
// program's names stays as it is, and the step that needs the name fails
// and says so. No image the program did not take from the patch or from
// its own backup is installed, nothing outside the program's own names is
// written or removed, no run hangs, and no run that dropped work exits 0.
#include "update_run.hpp"
#include "system_test_util.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <filesystem>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace updt;

constexpr char kUserKernel[] = "the user's kernel\n";

// Runs the update with options while race, as the user, runs over and
// over in a process of its own: the update's result.
sim::Result updateWhileRacing(Appliance &a, const std::vector<std::string> &options, void (*race)())
{
    a.s.timeLimit(120);
    return a.s.runBody([options, race] {
        const pid_t racer = fork();
        if (racer == 0)
            _exit(asUser([race] {
                for (;;)
                    race();
                return 0;
            }));
        const pid_t updater = fork();
        if (updater == 0) {
            std::vector<char *> argv{const_cast<char *>(kUpdater)};
            for (const std::string &o : options)
                argv.push_back(const_cast<char *>(o.c_str()));
            argv.push_back(nullptr);
            execv(kUpdater, argv.data());
            _exit(127);
        }
        int status;
        waitpid(updater, &status, 0);
        kill(racer, SIGKILL);
        waitpid(racer, nullptr, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    });
}

struct VolumeRoot {
    const char *what;
    mode_t mode;
    gid_t group;
    bool shared; // others may rename or remove root's entries
};
const VolumeRoot kRoots[] = {
    {"1777", 01777, 0, false},
    {"0777", 0777, 0, true},
    {"0775, the user in its group", 0775, kUserGroup, true},
};

// A file of root's in a folder of root's, at which the user points links.
constexpr char kKept[] = "/srv/keep/precious";

// Nothing was written in root's folder: it holds its one file as it was.
void expectKeptAlone(const sim::Scenario &s)
{
    EXPECT_EQ(s.read(kKept), "root's own\n");
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(s.hostPath("/srv/keep")))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"precious"});
}

void makeRoot(Appliance &a, const VolumeRoot &root)
{
    const std::string v = a.s.hostPath("/volume1");
    ASSERT_EQ(chown(v.c_str(), 0, root.group), 0);
    ASSERT_EQ(chmod(v.c_str(), root.mode), 0);
}

// What the program's mark says of a saved image: its size and digest.
std::string fingerprint(const std::string &content)
{
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : content)
        hash = (hash ^ c) * 1099511628211ULL;
    char text[64];
    snprintf(text, sizeof text, "%zu %016llx", content.size(), static_cast<unsigned long long>(hash));
    return text;
}

// The user's backup folder: their own kernel and RAM disk with the mark of
// a whole backup of this build that vouches for them, as the program
// writes it.
int plantBackup()
{
    if (mkdir("/volume1/vornb@ckup", 0755) != 0)
        return 1;
    const std::string ramdisk = "the user's ramdisk\n";
    std::ofstream("/volume1/vornb@ckup/zImage") << kUserKernel;
    std::ofstream("/volume1/vornb@ckup/rd.gz") << ramdisk;
    std::ofstream("/volume1/vornb@ckup/.complete") << "build=7321\nsaved=zImage " << fingerprint(kUserKernel)
                                                    << "\nsaved=rd.gz " << fingerprint(ramdisk) << "\nend\n";
    return 0;
}

TEST(SharedVolume, BackupFolderIsOnlyEverTheProgramsOwn)
{
    VORNSIM_REQUIRE_ROOT();
    const struct {
        const char *what;
        std::function<int()> plant; // run as the user before the update
    } routes[] = {
        {"a planted backup with a manifest and mark", plantBackup},
        {"a link to a folder of root's at the backup's name",
         [] { return symlink("/srv/keep", "/volume1/vornb@ckup") == 0 ? 0 : 1; }},
        {"a FIFO at the mark of a planted backup",
         [] { return plantBackup() || unlink("/volume1/vornb@ckup/.complete") || mkfifo("/volume1/vornb@ckup/.complete", 0666); }},
    };
    for (const VolumeRoot &root : kRoots)
        for (const auto &route : routes) {
            SCOPED_TRACE(std::string(root.what) + ": " + route.what);
            Appliance a;
            a.patch();
            // The update fails late, so that the rollback restores.
            a.s.kernelFile("vorn_hw_revision", "r2");
            makeRoot(a, root);
            a.s.file(kKept, "root's own\n", 0600);
            a.s.timeLimit(120);
            const auto plant = route.plant;
            ASSERT_EQ(a.s.runBody([plant] { return asUser(plant); }).status, 0);
            const sim::Result r = a.update();
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(a.boot2(), Appliance::oldBoot2());
            expectKeptAlone(a.s);
            EXPECT_EQ(r.status, 15) << describe(r);
            EXPECT_TRUE(logged(r, "updater",
                               "/volume1/vornb@ckup is not the program's own: no backup of the boot images there"))
                << describe(r);
            EXPECT_FALSE(logged(r, "updater", "keep vornb@ckup of an interrupted update: the partition holds no "
                                              "set of its own to save"));
            // What the user put there stays as it was.
            struct stat st;
            ASSERT_EQ(lstat(a.s.hostPath("/volume1/vornb@ckup").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kUser);
        }
}

// A user who races the update, over and over swapping the backup folder
// root made for a link to a folder of root's, gets nothing written there.
TEST(SharedVolume, RacerNeverRedirectsTheBackup)
{
    VORNSIM_REQUIRE_ROOT();
    for (const VolumeRoot &root : kRoots) {
        SCOPED_TRACE(root.what);
        Appliance a;
        a.patch();
        makeRoot(a, root);
        a.s.file(kKept, "root's own\n", 0600);
        // Once root made its folder: it is taken away and a link to root's
        // folder put in its place, again and again.
        const sim::Result r = updateWhileRacing(a, {}, [] {
            static int n = 0;
            struct stat st;
            if (lstat("/volume1/vornb@ckup", &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
                rename("/volume1/vornb@ckup", ("/volume1/taken" + std::to_string(n++)).c_str()) == 0)
                symlink("/srv/keep", "/volume1/vornb@ckup");
        });
        EXPECT_FALSE(r.timedOut);
        expectKeptAlone(a.s);
        // In a sticky root, root's folder is out of the user's reach.
        // Elsewhere the run keeps to the folder it made, wherever it is
        // moved, or, when the user was first at the name, fails there.
        if (root.shared)
            EXPECT_TRUE(r.status == 0 || r.status == 15) << describe(r);
        else
            EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(a.boot2(), r.status == 0 ? a.newBoot2() : Appliance::oldBoot2());
    }
}

// Directories a user put at the staged names are theirs: they stay as they
// are, and the stage fails (26) with a line that names the first, every
// item left in the patch.
TEST(SharedVolume, PlantedStagedNamesNeverReceiveTheItems)
{
    VORNSIM_REQUIRE_ROOT();
    for (const VolumeRoot &root : kRoots) {
        SCOPED_TRACE(root.what);
        Appliance a;
        sim::PatchLayout layout = movedArchive();
        layout.extra = {{"noflashupdate", ""}};
        a.patch(layout);
        makeRoot(a, root);
        ASSERT_EQ(a.s.runBody([] {
                       return asUser([] {
                           for (const char *name : {"VornUpgradePackages", "VornUpgradeIndexdb.txz"})
                               if (mkdir((std::string("/volume1/") + name).c_str(), 0777) != 0)
                                   return 1;
                           std::ofstream("/volume1/VornUpgradePackages/mine") << "the user's\n";
                           return 0;
                       });
                   }).status,
                  0);
        const sim::Result r = a.update();
        struct stat packages, indexdb;
        ASSERT_EQ(lstat(a.s.hostPath("/volume1/VornUpgradePackages").c_str(), &packages), 0);
        ASSERT_EQ(lstat(a.s.hostPath("/volume1/VornUpgradeIndexdb.txz").c_str(), &indexdb), 0);
        EXPECT_EQ(r.status, 26) << describe(r);
        EXPECT_TRUE(logged(r, "updater", "/volume1/VornUpgradePackages is not the program's own: nothing is staged over it"))
            << describe(r);
        for (const char *item : {"hda1.tgz", "packages/base.spk", "indexdb.txz", "vornhdpack_img.txz"})
            EXPECT_TRUE(a.s.read(std::string(kPatchDir) + "/" + item).has_value()) << item << describe(r);
        EXPECT_TRUE(S_ISDIR(packages.st_mode) && packages.st_uid == kUser);
        EXPECT_TRUE(S_ISDIR(indexdb.st_mode) && indexdb.st_uid == kUser);
        EXPECT_EQ(a.s.read("/volume1/VornUpgradePackages/mine"), "the user's\n");
    }
}

// With the sticky bit a user racing the decompression's temporary names
// with links to a file of root's gets nothing written through them: the
// run stages the archive itself, or fails without reporting success.
TEST(SharedVolume, RacerNeverRedirectsTheDecompression)
{
    VORNSIM_REQUIRE_ROOT();
    Appliance a;
    sim::PatchLayout layout;
    layout.extra = {{"noflashupdate", ""}};
    a.patch(layout);
    makeRoot(a, kRoots[0]);
    a.s.file(kKept, "root's own\n", 0600);
    const sim::Result r = updateWhileRacing(a, {"-x"}, [] {
        for (const char *name : {".VornUpgrade.tar.new", ".checksum.vorn.new", "VornUpgrade.tar"}) {
            const std::string at = std::string("/volume1/") + name;
            unlink(at.c_str());
            symlink(kKept, at.c_str());
        }
    });
    EXPECT_FALSE(r.timedOut);
    expectKeptAlone(a.s);
    EXPECT_TRUE(r.status == 0 || r.status == 26) << describe(r);
    if (r.status == 0) {
        struct stat st;
        ASSERT_EQ(lstat(a.s.hostPath("/volume1/VornUpgrade.tar").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0);
        const sim::Result check = a.s.runBody([] { return VLIBCChecksumVerify("/volume1"); });
        EXPECT_EQ(check.status, 0) << describe(check);
    }
}

// With the sticky bit, a user racing the staging by putting a directory of
// their own at the package set's staged name, again and again, never gets
// root's items moved into it: the run stages them under root's own name or
// fails without reporting success.
TEST(SharedVolume, RacerNeverReceivesTheStagedItems)
{
    VORNSIM_REQUIRE_ROOT();
    Appliance a;
    sim::PatchLayout layout = movedArchive();
    layout.extra = {{"noflashupdate", ""}};
    a.patch(layout);
    makeRoot(a, kRoots[0]);
    const sim::Result r = updateWhileRacing(a, {}, [] {
        if (mkdir("/volume1/VornUpgradePackages", 0777) == 0)
            std::ofstream("/volume1/VornUpgradePackages/mine") << "the user's\n";
    });
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(r.status == 0 || r.status == 26) << describe(r);
    if (r.status == 0) {
        struct stat st;
        ASSERT_EQ(lstat(a.s.hostPath("/volume1/VornUpgradePackages").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0);
        EXPECT_EQ(a.s.read("/volume1/VornUpgradePackages/base.spk"), "package set\n");
    } else {
        EXPECT_EQ(a.s.read(std::string(kPatchDir) + "/packages/base.spk"), "package set\n");
    }
}

// The forms a volume root takes on appliances, with who besides root may
// change its entries.
struct RootForm {
    const char *what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    bool userAcl; // an access-control list entry lets the user write
};
const RootForm kRootForms[] = {
    {"0755", 0, 0, 0755, false},
    {"0775, root's group", 0, 0, 0775, false},
    {"0775, a user's group", 0, kUserGroup, 0775, false},
    {"0777", 0, 0, 0777, false},
    {"1777", 0, 0, 01777, false},
    {"0755 with a list entry letting a user write", 0, 0, 0755, true},
    {"owned by a user", kUser, kUserGroup, 0755, false},
};

// The kernel's form of an access-control list giving the user rwx.
std::string userWritesAcl()
{
    std::string acl;
    const auto add = [&acl](uint16_t tag, uint16_t perm, uint32_t id) {
        acl.append(reinterpret_cast<const char *>(&tag), 2);
        acl.append(reinterpret_cast<const char *>(&perm), 2);
        acl.append(reinterpret_cast<const char *>(&id), 4);
    };
    const uint32_t version = 2;
    acl.append(reinterpret_cast<const char *>(&version), 4);
    add(0x01, 7, ~0U);  // owner
    add(0x02, 7, kUser); // the user
    add(0x04, 5, ~0U);  // owning group
    add(0x10, 7, ~0U);  // mask
    add(0x20, 5, ~0U);  // others
    return acl;
}

void makeRoot(Appliance &a, const RootForm &form)
{
    const std::string v = a.s.hostPath("/volume1");
    ASSERT_EQ(chown(v.c_str(), form.owner, form.group), 0);
    ASSERT_EQ(chmod(v.c_str(), form.mode), 0);
    if (form.userAcl) {
        const std::string acl = userWritesAcl();
        ASSERT_EQ(setxattr(v.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0) << strerror(errno);
    }
}

// Once root's backup folder is there: where the user may, it is moved
// aside and the user's own backup, with a mark that vouches for it, put at
// its name.
void plantOverRootsBackup()
{
    struct stat st;
    if (lstat("/volume1/vornb@ckup", &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
        rename("/volume1/vornb@ckup", "/volume1/aside") == 0)
        plantBackup();
}

// Every form of volume root under a full update, a decompressing one, a
// small one and one that fails after the backup while the user plants a
// backup of their own over root's: the update completes as on a root of
// root's alone, or rolls back to the installed set; the user's kernel is
// never installed and the user's file in the root stays as it was.
TEST(SharedVolume, EveryFormOfVolumeRootTakesTheUpdate)
{
    VORNSIM_REQUIRE_ROOT();
    const struct {
        const char *what;
        std::vector<std::string> options;
        bool failsLate;
    } runs[] = {
        {"full update", {}, false},
        {"decompressing", {"-x"}, false},
        {"small update", {"-r", "/volume1"}, false},
        {"failing after the backup", {}, true},
    };
    for (const RootForm &form : kRootForms)
        for (const auto &run : runs) {
            SCOPED_TRACE(std::string(form.what) + ", " + run.what);
            Appliance a;
            const bool small = !run.options.empty() && run.options[0] == "-r";
            a.patch(!run.options.empty() && run.options[0] == "-x" ? sim::PatchLayout() : movedArchive());
            if (run.failsLate)
                a.s.kernelFile("vorn_hw_revision", "r2");
            makeRoot(a, form);
            a.s.file("/volume1/notes", "the user's notes\n", 0644);
            ASSERT_EQ(chown(a.s.hostPath("/volume1/notes").c_str(), kUser, kUserGroup), 0);
            const sim::Result r =
                run.failsLate ? updateWhileRacing(a, run.options, plantOverRootsBackup) : a.update(run.options);
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(a.s.read("/volume1/notes"), "the user's notes\n");
            EXPECT_NE(a.s.bootFile(2, "zImage"), kUserKernel);
            if (run.failsLate) {
                // Where the user may move root's entries and was quicker
                // than the run at its folder, no backup is made (15).
                if (form.owner == kUser || form.mode == 0777 || form.group == kUserGroup || form.userAcl)
                    EXPECT_TRUE(r.status == 21 || r.status == 15) << describe(r);
                else
                    EXPECT_EQ(r.status, 21) << describe(r);
                EXPECT_EQ(a.boot2(), Appliance::oldBoot2()) << describe(r);
                continue;
            }
            EXPECT_EQ(r.status, 0) << describe(r);
            EXPECT_EQ(a.s.bootFile(2, "zImage"), a.patchFile("zImage"));
            EXPECT_FALSE(exists(a.s.hostPath("/volume1/vornb@ckup")));
            if (small)
                continue;
            EXPECT_EQ(a.boot2(), a.newBoot2());
            const sim::Result check = a.s.runBody([] { return VLIBCChecksumVerify("/volume1"); });
            EXPECT_EQ(check.status, 0) << describe(check);
        }
}

// A user's own files at the names of the program's temporary files, in a
// sticky root: every run leaves them as they were, whether it stages by
// moving or by decompressing, or is refused. A user's file at a staged
// name stays too: the stage fails and names it.
TEST(SharedVolume, UsersFilesAtTheProgramsNamesStay)
{
    VORNSIM_REQUIRE_ROOT();
    const char *const temporaries[] = {".checksum.vorn.old", ".checksum.vorn.new", ".VornUpgrade.tar.old",
                                       ".VornUpgrade.tar.new"};
    const struct {
        const char *what;
        std::vector<std::string> options;
        sim::PatchLayout layout;
        int status;
    } runs[] = {
        {"moving the archive", {}, movedArchive(), 0},
        {"decompressing the archive", {"-x"}, sim::PatchLayout(), 0},
        {"refused", {}, withKey(movedArchive(), "unique", "vorn_other_model"), 12},
    };
    for (const auto &run : runs) {
        SCOPED_TRACE(run.what);
        Appliance a;
        a.patch(run.layout);
        makeRoot(a, kRootForms[4]);
        for (const char *name : temporaries) {
            const std::string path = std::string("/volume1/") + name;
            a.s.file(path, std::string("the user's ") + name + "\n", 0644);
            ASSERT_EQ(chown(a.s.hostPath(path).c_str(), kUser, kUserGroup), 0);
        }
        const sim::Result r = a.update(run.options);
        EXPECT_EQ(r.status, run.status) << describe(r);
        for (const char *name : temporaries)
            EXPECT_EQ(a.s.read(std::string("/volume1/") + name), std::string("the user's ") + name + "\n") << name;
    }
    for (const char *staged : {"VornUpgrade.tar.gz", "checksum.vorn"}) {
        SCOPED_TRACE(staged);
        Appliance a;
        sim::PatchLayout layout = movedArchive();
        layout.extra = {{"noflashupdate", ""}};
        a.patch(layout);
        makeRoot(a, kRootForms[4]);
        const std::string path = std::string("/volume1/") + staged;
        a.s.file(path, "the user's\n", 0644);
        ASSERT_EQ(chown(a.s.hostPath(path).c_str(), kUser, kUserGroup), 0);
        const sim::Result r = a.update();
        EXPECT_EQ(r.status, 26) << describe(r);
        EXPECT_TRUE(logged(r, "updater", path + " is not the program's own: nothing is staged over it")) << describe(r);
        EXPECT_EQ(a.s.read(path), "the user's\n");
        EXPECT_TRUE(a.s.read(std::string(kPatchDir) + "/hda1.tgz").has_value());
    }
}

} // namespace
