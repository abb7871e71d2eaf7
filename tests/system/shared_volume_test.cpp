// A volume root that users other than root may write, as some
// installations have it, with a real unprivileged user planting
// objects at the program's names or racing it. With the sticky bit (1777)
// root's entries there are its own and the update goes ahead; without it
// (0777, or 0775 with the user in the folder's group) the program keeps no
// backup and stages nothing there. Either way no image the program did not
// take from the patch or from its own backup is installed, nothing outside
// the program's own names is written or removed, no run hangs, and no run
// that dropped work exits 0.
#include "fault_matrix.hpp"
#include "update_run.hpp"
#include "system_test_util.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace updt;

constexpr char kUserKernel[] = "the user's kernel\n";

// Runs the update (with option, when given) while race, as the user, runs
// over and over in a process of its own: the update's result.
sim::Result updateWhileRacing(Appliance &a, const char *option, void (*race)())
{
    a.s.timeLimit(120);
    return a.s.runBody([option, race] {
        const pid_t racer = fork();
        if (racer == 0)
            _exit(asUser([race] {
                for (;;)
                    race();
                return 0;
            }));
        const pid_t updater = fork();
        if (updater == 0) {
            execl(kUpdater, kUpdater, option, static_cast<char *>(nullptr));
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
            if (root.shared) {
                EXPECT_EQ(r.status, 15) << describe(r);
                EXPECT_TRUE(logged(r, "updater",
                                   "/volume1 may be changed by users other than root: no backup of the boot images there"))
                    << describe(r);
                // What the user put there stays as it was.
                struct stat st;
                ASSERT_EQ(lstat(a.s.hostPath("/volume1/vornb@ckup").c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, kUser);
            } else {
                EXPECT_EQ(r.status, 21) << describe(r);
                EXPECT_TRUE(logged(r, "updater", "Restoring [zImage]")) << describe(r);
                EXPECT_FALSE(logged(r, "updater", "keep vornb@ckup of an interrupted update: the partition holds no "
                                                  "set of its own to save"));
                EXPECT_FALSE(exists(a.s.hostPath("/volume1/vornb@ckup")));
            }
        }
}

// A root that only root's own group may write is root's: no other user can
// change its entries, so the update keeps its backup there and completes,
// and a failure after the backup restores from it.
TEST(SharedVolume, RootOnlyGroupWritableRootTakesTheUpdate)
{
    VORNSIM_REQUIRE_ROOT();
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "a failure after the backup" : "a full update");
        Appliance a;
        a.patch();
        if (fails)
            a.s.kernelFile("vorn_hw_revision", "r2");
        makeRoot(a, {"0775, root's group", 0775, 0, false});
        const sim::Result r = a.update();
        EXPECT_EQ(r.status, fails ? 21 : 0) << describe(r);
        EXPECT_EQ(a.boot2(), fails ? Appliance::oldBoot2() : a.newBoot2());
        EXPECT_EQ(logged(r, "updater", "Restoring [zImage]"), fails) << describe(r);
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
        const sim::Result r = updateWhileRacing(a, nullptr, [] {
            static int n = 0;
            struct stat st;
            if (lstat("/volume1/vornb@ckup", &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
                rename("/volume1/vornb@ckup", ("/volume1/taken" + std::to_string(n++)).c_str()) == 0)
                symlink("/srv/keep", "/volume1/vornb@ckup");
        });
        EXPECT_FALSE(r.timedOut);
        expectKeptAlone(a.s);
        // In a sticky root, root's folder is out of the user's reach.
        EXPECT_EQ(r.status, root.shared ? 15 : 0) << describe(r);
        EXPECT_EQ(a.boot2(), root.shared ? Appliance::oldBoot2() : a.newBoot2());
    }
}

// Directories a user put at the staged names: where others can rename
// root's entries nothing is staged (26, every item left in the patch);
// with the sticky bit they are cleared and root's items take the names.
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
        if (root.shared) {
            EXPECT_EQ(r.status, 26) << describe(r);
            EXPECT_TRUE(logged(r, "updater", "/volume1 may be changed by users other than root: nothing is staged there"))
                << describe(r);
            for (const char *item : {"hda1.tgz", "packages/base.spk", "indexdb.txz", "vornhdpack_img.txz"})
                EXPECT_TRUE(a.s.read(std::string(kPatchDir) + "/" + item).has_value()) << item;
            EXPECT_EQ(packages.st_uid, kUser);
            EXPECT_EQ(a.s.read("/volume1/VornUpgradePackages/mine"), "the user's\n");
        } else {
            EXPECT_EQ(r.status, 0) << describe(r);
            EXPECT_TRUE(S_ISDIR(packages.st_mode) && packages.st_uid == 0);
            EXPECT_TRUE(S_ISREG(indexdb.st_mode) && indexdb.st_uid == 0);
            EXPECT_EQ(a.s.read("/volume1/VornUpgradePackages/base.spk"), "package set\n");
            EXPECT_EQ(a.s.read("/volume1/VornUpgradePackages/mine"), std::nullopt);
            EXPECT_EQ(a.s.read("/volume1/VornUpgradeIndexdb.txz"), "index database\n");
        }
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
    const sim::Result r = updateWhileRacing(a, "-x", [] {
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
    const sim::Result r = updateWhileRacing(a, nullptr, [] {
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


// A sticky root: a user's own files at the names beside the staged names
// where the program keeps, sets aside or writes what it replaces
// (".NAME.old", ".NAME.new", ".NAME." and six or twelve characters) are the
// user's: an update that moves the archive, one that decompresses it, and
// an update after a completed one, leaves every one of them.
TEST(SharedVolume, UsersFilesBesideTheStagedNamesStay)
{
    VORNSIM_REQUIRE_ROOT();
    const VolumeRoot &root = kRoots[0];
    const std::vector<std::string> names = {
        ".VornUpgradePackages.old",          ".VornUpgradeIndexdb.txz.old",  ".VornUpgradeVornhdpackImg.txz.old",
        ".VornUpgrade.tar.gz.old",           ".VornUpgradePackages.new",     ".VornUpgrade.tar.gz.new",
        ".VornUpgrade.tar.old",              ".checksum.vorn.old",           ".VornUpgradePackages.Ab3dEf6hIj9l",
        ".VornUpgrade.tar.gz.Q7wE5rT3yU1i",  ".checksum.vorn.new",           ".VornUpgrade.tar.new",
        ".checksum.vorn.Zx9Yw8",             ".VornUpgrade.tar.Mn4Op2",
    };
    const struct {
        const char *what;
        std::vector<std::string> options;
        bool afterCompleted;
    } cases[] = {
        {"an update", {}, false},
        {"an update that decompresses", {"-x"}, false},
        {"an update after a completed one", {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Appliance a;
        a.patch(movedArchive());
        makeRoot(a, root);
        if (c.afterCompleted) {
            const sim::Result first = a.update();
            ASSERT_EQ(first.status, 0) << describe(first);
            a.patch(movedArchive());
        }
        ASSERT_EQ(a.s.runBody([names] {
                      return asUser([names] {
                          for (const std::string &n : names)
                              std::ofstream("/volume1/" + n) << "the user's\n";
                          return 0;
                      });
                  }).status,
                  0);
        const sim::Result r = a.update(c.options);
        // After a completed update the earlier staged system is kept under
        // the names the user holds: the staging fails truthfully, saying so.
        if (c.afterCompleted) {
            EXPECT_EQ(r.status, 26) << describe(r);
            EXPECT_TRUE(logged(r, "updater", "/volume1/.VornUpgradePackages.old is not the program's own: "
                                             "/volume1/VornUpgradePackages is not set aside over it"))
                << describe(r);
        } else {
            EXPECT_EQ(r.status, 0) << describe(r);
            EXPECT_TRUE(a.s.bootStaged()) << describe(r);
        }
        for (const std::string &n : names)
            EXPECT_EQ(a.s.read("/volume1/" + n).value_or("<removed>"), "the user's\n") << n;
        expectOneBuild(a.s, kernelsOf(a.s));
    }
}

// A sticky root: the manifest and the decompressed archive are written
// under random temporary names there. A run killed while one stands leaves
// it; the next run clears it and completes, leaving nothing behind.
TEST(SharedVolume, WhatAKilledRunLeftUnderItsRandomNamesIsCleared)
{
    VORNSIM_REQUIRE_ROOT();
    sim::PatchLayout layout;
    layout.extra = {{"noflashupdate", ""}};
    const auto setUp = [&layout](Appliance &a) {
        a.patch(layout);
        makeRoot(a, kRoots[0]);
    };
    // The kill points at which one of them stands: the rename that gives
    // each its final name.
    const std::regex temporary(R"(rename /volume1/\.(VornUpgrade\.tar|checksum\.vorn)\.[A-Za-z0-9]{6} .*)");
    std::vector<size_t> points;
    {
        Appliance a;
        setUp(a);
        const sim::Result clean = a.update({"-x"});
        ASSERT_EQ(clean.status, 0) << describe(clean);
        for (size_t i = 0; i < clean.events.size(); i++)
            if (std::regex_match(clean.events[i], temporary))
                points.push_back(i + 1);
        ASSERT_EQ(points.size(), 2u);
    }
    for (size_t k : points) {
        SCOPED_TRACE("killed at kill point " + std::to_string(k));
        Appliance a;
        setUp(a);
        a.s.onEvent([k](size_t i, const std::string &) { return i != k; });
        const sim::Result killed = a.update({"-x"});
        a.s.onEvent(nullptr);
        ASSERT_EQ(killed.killedAt, k) << describe(killed);
        EXPECT_EQ(fm::leftovers(a.s).size(), 1u);
        const sim::Result again = a.update({"-x"});
        EXPECT_EQ(again.status, 0) << describe(again);
        EXPECT_EQ(fm::leftovers(a.s), std::vector<std::string>{});
        EXPECT_TRUE(a.s.bootStaged()) << describe(again);
    }
}

} // namespace
