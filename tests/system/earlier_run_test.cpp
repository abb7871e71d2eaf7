// What an interrupted or failed run left behind, met by the next run: the
// backup of boot partition 2 (what the run keeps of it, and what its
// rollback puts back), and patch items left staged on the volume.
#include "fault_matrix.hpp"
#include "update_run.hpp"
#include "system_test_util.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace updt;

// Boot partition 2 holds a root archive in its set, which an update
// removes; of two patches, only one carries a root archive. The update with
// one of them is cut off while installing, which leaves its backup; the
// run again, with the other patch, keeps that backup, then fails in its
// staging and rolls back. The installed root archive must be back and the
// installed set whole, whether the kept backup never looked at the root
// archive (the first patch carried none) or the run again does not carry
// one (the first removed it).
TEST(KeptBackup, TheRollbackPutsBackTheWholeSetWhicheverPatchMadeTheBackup)
{
    VORNSIM_REQUIRE_ROOT();
    sim::PatchLayout noArchive = movedArchive();
    noArchive.rootArchive = false;
    const std::string archive = std::string(kPatchDir) + "/hda1.tgz";
    const struct {
        const char *what;
        bool firstCarriesArchive;
        std::string cutOffAt; // the first run is killed at this kill point
        int nth;              // ... the nth time it comes
        std::string failingProgram, failingWhen;
    } cases[] = {
        // The new kernel is in place, the old RAM disk still there.
        {"the run again carries an image the first did not", false, "rename /tmp/bootmnt/.rd.gz.new "
         "/tmp/bootmnt/rd.gz", 1, "/usr/bin/cksum", "VornUpgrade.tar.gz"},
        // The second child after the renames: the root archive's removal
        // has ended.
        {"the run again carries fewer images than the first", true, "start a child", 0, "/bin/mv", "packages"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::KeyValues installed(kOldBoot2.begin(), kOldBoot2.begin() + 4);
        installed.emplace_back("hda1.tgz", "old root archive\n");
        Appliance a(verifiedSet(installed));
        a.patch(c.firstCarriesArchive ? movedArchive() : noArchive);
        ASSERT_TRUE(a.s.ok()) << a.s.error();
        auto renamed = std::make_shared<bool>(false);
        auto seen = std::make_shared<int>(0);
        a.s.onEvent([&c, renamed, seen](size_t, const std::string &e) {
            if (e == "rename /tmp/bootmnt/.checksum.vorn.new /tmp/bootmnt/checksum.vorn")
                *renamed = true;
            if (c.nth > 0)
                return !(e == c.cutOffAt && ++*seen == c.nth);
            return !(*renamed && e == c.cutOffAt && ++*seen == 2);
        });
        const sim::Result killed = a.update();
        a.s.onEvent(nullptr);
        ASSERT_GT(killed.killedAt, 0u) << describe(killed);

        a.patch(c.firstCarriesArchive ? noArchive : movedArchive());
        if (c.firstCarriesArchive) {
            ASSERT_EQ(unlink(a.s.hostPath(archive).c_str()), 0);
        }
        failWhen(a.s, c.failingProgram, c.failingWhen);
        const sim::Result again = a.update();
        EXPECT_EQ(again.status, 26) << describe(again);
        EXPECT_TRUE(logged(again, "updater",
                           "keep vornb@ckup of an interrupted update: the partition holds no set of its own to save"))
            << describe(again);
        EXPECT_EQ(a.s.bootFile(2, "hda1.tgz").value_or("<none>"), "old root archive\n") << describe(again);
        EXPECT_EQ(bootSet(a.s), OldSet);
    }
}

// The root archive was moved out of the patch by a run that ended before
// the staged manifest vouched for it: killed right after the move, or
// failed in its staging with the archive unable to go back. A later run
// must stage it again with its manifest, or fail: a run that reports
// success with the archive unvouched for leaves the next boot installing
// no new system under the new boot images.
TEST(LeftStaged, AnArchiveAnEarlierRunMovedIsStagedAgain)
{
    VORNSIM_REQUIRE_ROOT();
    const std::string putBack = "rename /volume1/VornUpgrade.tar.gz /volume1/upd@te/hda1.tgz";
    const auto failing = [](const std::string &call) {
        return [call](size_t, const std::string &e) { return e == call ? sim::Answer::fail(EIO) : sim::Answer::go(); };
    };
    const struct {
        const char *what;
        bool killed;           // else the staging failed and the archive could not go back
        bool putBackFailsOnce; // the next run cannot put it back either, the one after can
    } cases[] = {
        {"killed right after the move", true, false},
        {"a failed staging could not put it back", false, false},
        {"killed, and the next run cannot put it back", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Appliance a(verifiedBoot2());
        a.patch();
        ASSERT_TRUE(a.s.ok()) << a.s.error();
        const std::string archive = a.s.hostPath(std::string(kPatchDir) + "/hda1.tgz");
        if (c.killed) {
            a.s.onEvent([archive](size_t, const std::string &) { return exists(archive); });
        } else {
            failWhen(a.s, "/usr/bin/cksum", "VornUpgrade.tar.gz");
            a.s.onEvent(failing(putBack));
        }
        const sim::Result first = a.update();
        a.s.onEvent(nullptr);
        if (!c.killed) {
            EXPECT_EQ(first.status, 26) << describe(first);
            a.s.file("/usr/bin/cksum", a.s.read("/usr/libexec/vornsim/real-cksum").value_or(""), 0755);
        }
        ASSERT_FALSE(exists(archive)) << describe(first);
        ASSERT_TRUE(exists(a.s.hostPath("/volume1/VornUpgrade.tar.gz"))) << describe(first);

        if (c.putBackFailsOnce) {
            a.s.onEvent(failing(putBack));
            const sim::Result failed = a.update();
            a.s.onEvent(nullptr);
            EXPECT_EQ(failed.status, 26) << describe(failed);
            EXPECT_TRUE(exists(archive) || exists(a.s.hostPath("/volume1/VornUpgrade.tar.gz")));
        }
        const sim::Result again = a.update();
        EXPECT_EQ(again.status, 0) << describe(again);
        EXPECT_TRUE(a.s.bootStaged()) << describe(again);
        const std::string version = a.s.read("/etc.defaults/VERSION").value_or("");
        EXPECT_NE(version.find("buildnumber=\"7400\""), std::string::npos) << version;
    }
}

// A patch that carries no root archive, run where one that an earlier
// update staged stands on the volume: the archive is not this patch's, so
// it stays where it is, neither taken into the patch nor staged again
// (decompressed: one more 'C' 0 record, or 26 when it is not an xz archive),
// with its manifest as it was. The earlier update's archive is one that
// the test put there, or one that an earlier update from the same patch
// folder moved and staged (whose record of the move went at its end).
TEST(MovedArchive, AnArchiveThePatchDoesNotCarryIsLeftAlone)
{
    VORNSIM_REQUIRE_ROOT();
    const auto without = [](sim::PatchLayout layout) {
        layout.rootArchive = false;
        layout.extra = {{"noflashupdate", ""}};
        return layout;
    };
    const struct {
        const char *what;
        bool earlierUpdate; // else put there, with a manifest, by the test
        sim::PatchLayout layout;
    } cases[] = {
        {"one that is no xz archive, where the archive would be decompressed", false, without({})},
        {"one that is no xz archive, where the archive would be moved", false, without(movedArchive())},
        {"an earlier update's from the same patch folder", true, without({})},
    };
    const std::string archive = "/volume1/VornUpgrade.tar.gz", manifest = "/volume1/checksum.vorn";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Appliance a(verifiedBoot2());
        if (c.earlierUpdate) {
            sim::PatchLayout earlier = movedArchive();
            earlier.extra = {{"noflashupdate", ""}};
            a.patch(earlier);
            const sim::Result first = a.update();
            ASSERT_EQ(first.status, 0) << describe(first);
        } else {
            a.s.file(archive, "an earlier update's archive\n", 0644);
            a.s.file(manifest, "1234 28 VornUpgrade.tar.gz 30 200\n", 0644);
        }
        a.patch(c.layout);
        ASSERT_FALSE(exists(a.s.hostPath(std::string(kPatchDir) + "/hda1.tgz")));
        const std::optional<std::string> before = a.s.read(archive), vouching = a.s.read(manifest);
        ASSERT_TRUE(before.has_value());

        const sim::Result r = a.update();
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(std::count(r.progress.begin(), r.progress.end(), "C:0:"), 1) << describe(r);
        EXPECT_FALSE(logged(r, "updater", archive + " put back as " + kPatchDir + "/hda1.tgz")) << describe(r);
        EXPECT_EQ(a.s.read(archive), before);
        EXPECT_EQ(a.s.read(manifest), vouching);
        EXPECT_FALSE(exists(a.s.hostPath("/volume1/VornUpgrade.tar")));
        EXPECT_FALSE(exists(a.s.hostPath(std::string(kPatchDir) + "/hda1.tgz")));
        EXPECT_EQ(a.s.read("/volume1/VornUpgradePackages/base.spk"), "package set\n");
    }
}

// An archive moved out of the patch with no record of the move (by a run
// killed before it kept one): the patch's manifest lists "hda1.tgz", and
// the archive on the volume is taken back and staged again only when it
// is the one listed there, not another of the same size.
TEST(MovedArchive, AnArchiveThePatchsManifestListsIsTakenBack)
{
    VORNSIM_REQUIRE_ROOT();
    const std::string archive = "/volume1/VornUpgrade.tar.gz", inPatch = std::string(kPatchDir) + "/hda1.tgz";
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "the archive the manifest lists" : "another archive of the same size");
        Appliance a(verifiedBoot2());
        sim::PatchLayout layout = movedArchive();
        layout.extra = {{"noflashupdate", ""}};
        a.patch(layout);
        ASSERT_TRUE(sim::writeManifest(a.s, kPatchDir, {}));
        const std::string content = a.s.read(inPatch).value_or("");
        ASSERT_FALSE(content.empty());
        ASSERT_EQ(unlink(a.s.hostPath(inPatch).c_str()), 0);
        a.s.file(archive, listed ? content : std::string(content.size(), 'x'), 0644);

        const sim::Result r = a.update();
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(logged(r, "updater", archive + " put back as " + inPatch), listed) << describe(r);
        EXPECT_FALSE(exists(a.s.hostPath(inPatch)));
        if (listed) {
            EXPECT_TRUE(a.s.bootStaged()) << describe(r);
            EXPECT_NE(a.s.read("/etc.defaults/VERSION").value_or("").find("buildnumber=\"7400\""),
                      std::string::npos);
        } else {
            EXPECT_EQ(a.s.read(archive), std::string(content.size(), 'x'));
            EXPECT_FALSE(exists(a.s.hostPath("/volume1/checksum.vorn")));
        }
    }
}

} // namespace

namespace {

using namespace updt;

// What a run cut off while taking something apart left set aside beside a
// staged name (".NAME." and twelve random characters): root's is cleared by
// the next run, whether a directory with its content or a file; a user's
// file at such a name is not the program's and stays.
TEST(SetAside, WhatAnEarlierRunSetAsideIsClearedButNotAUsersFile)
{
    VORNSIM_REQUIRE_ROOT();
    Appliance a(verifiedBoot2());
    a.patch(movedArchive());
    const std::string packages = "/volume1/.VornUpgradePackages.Ab3dEf6hIj9l";
    const std::string archive = "/volume1/.VornUpgrade.tar.gz.Q7wE5rT3yU1i";
    const std::string users = "/volume1/.VornUpgradeIndexdb.txz.Zz9yXx8wVv7u";
    a.s.directory(packages);
    a.s.file(packages + "/base.spk", "package of an earlier update\n");
    a.s.file(archive, "archive of an earlier update\n");
    a.s.file(users, "a user's file\n");
    ASSERT_EQ(chown(a.s.hostPath(users).c_str(), 1000, 1000), 0);
    ASSERT_TRUE(a.s.ok()) << a.s.error();
    EXPECT_NE(fm::leftovers(a.s), std::vector<std::string>{});
    const sim::Result r = a.update();
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_FALSE(exists(a.s.hostPath(packages)));
    EXPECT_FALSE(exists(a.s.hostPath(archive)));
    EXPECT_EQ(a.s.read(users).value_or("<none>"), "a user's file\n");
    EXPECT_EQ(fm::leftovers(a.s), std::vector<std::string>{users + " left"});
}

} // namespace

namespace {

using namespace updt;

// A model that boots from eMMC keeps the root archive on boot partition 2
// with its manifest line. An update whose archive is moved is killed once
// the staging has moved it out of the patch, and run again: success means
// the partition's manifest vouches for every image on it, the archive too.
TEST(EmmcRunAgain, TheArchiveMovedByAKilledRunIsVouchedForOnBootPartition2)
{
    VORNSIM_REQUIRE_ROOT();
    const sim::KeyValues boot2 = emmcBoot2();
    // Killed once the archive is moved: before its manifest line is
    // written, before the manifest takes its name, and before the backup's
    // mark is taken away.
    std::vector<size_t> points;
    {
        Appliance a(boot2);
        emmcModel(a);
        const sim::Result clean = a.update();
        ASSERT_EQ(clean.status, 0) << describe(clean);
        EXPECT_EQ(unvouched(a.s), "");
        for (size_t i = 0; i < clean.events.size(); i++)
            if (clean.events[i] == "unlink /volume1/.checksum.vorn.new" ||
                clean.events[i].starts_with("rename /volume1/.checksum.vorn.new ") ||
                clean.events[i] == "unlink /volume1/vornb@ckup/.complete")
                points.push_back(i + 1);
        ASSERT_EQ(points.size(), 3u);
    }
    for (size_t k : points) {
        SCOPED_TRACE("killed at kill point " + std::to_string(k));
        Appliance a(boot2);
        emmcModel(a);
        a.s.onEvent([k](size_t i, const std::string &) { return i != k; });
        const sim::Result killed = a.update();
        a.s.onEvent(nullptr);
        ASSERT_NE(killed.killedAt, 0u);
        EXPECT_FALSE(exists(a.s.hostPath(std::string(kPatchDir) + "/hda1.tgz")));
        const sim::Result again = a.update();
        EXPECT_EQ(again.status, 0) << describe(again);
        EXPECT_EQ(unvouched(a.s), "");
        EXPECT_EQ(a.s.bootFile(2, "hda1.tgz"), a.s.read("/volume1/VornUpgrade.tar.gz"));
    }
    // The same kill, then a run again that fails late (a BIOS image the
    // board needs is missing): the installed set, the old archive with it,
    // vouched for, with nothing staged.
    for (size_t k : points) {
        SCOPED_TRACE("killed at kill point " + std::to_string(k) + ", the run again fails");
        Appliance a(boot2);
        emmcModel(a);
        const std::map<std::string, std::string> kernels = kernelsOf(a.s);
        a.s.onEvent([k](size_t i, const std::string &) { return i != k; });
        ASSERT_NE(a.update().killedAt, 0u);
        a.s.onEvent(nullptr);
        a.s.kernelFile("vorn_hw_revision", "r2");
        const sim::Result again = a.update();
        EXPECT_EQ(again.status, 21) << describe(again);
        EXPECT_EQ(unvouched(a.s), "");
        EXPECT_EQ(a.s.bootFile(2, "hda1.tgz").value_or("<none>"), "old root archive\n");
        expectOneBuild(a.s, kernels);
    }
}


// The same model and patch, killed at any point from the archive's move on,
// run again: success means every image on boot partition 2 is vouched for.
TEST(EmmcRunAgain, KilledAtAnyPointAfterTheMoveEveryImageIsVouchedFor)
{
    VORNSIM_REQUIRE_ROOT();
    const sim::KeyValues boot2 = emmcBoot2();
    std::vector<std::string> events;
    {
        Appliance a(boot2);
        emmcModel(a);
        const sim::Result clean = a.update();
        ASSERT_EQ(clean.status, 0) << describe(clean);
        events = clean.events;
    }
    size_t from = 0;
    for (size_t i = 0; i < events.size() && !from; i++)
        if (events[i].find("VornUpgrade.tar.gz") != std::string::npos ||
            events[i] == "unlink /volume1/.checksum.vorn.new")
            from = i + 1;
    ASSERT_NE(from, 0u);
    for (size_t k = from; k <= events.size(); k += 2) {
        SCOPED_TRACE("killed at kill point " + std::to_string(k) + ": " + events[k - 1]);
        Appliance a(boot2);
        emmcModel(a);
        a.s.onEvent([k](size_t i, const std::string &) { return i != k; });
        const sim::Result killed = a.update();
        a.s.onEvent(nullptr);
        if (killed.killedAt == 0)
            continue;
        const sim::Result again = a.update();
        EXPECT_EQ(again.status, 0) << describe(again);
        EXPECT_EQ(unvouched(a.s), "");
    }
}

// An eMMC-boot model updated to 7400 (not booted); the update to 7401 (its
// own kernel, its archive moved) is killed anywhere from its setting aside
// of 7400's staged system to its dropping of it, and run again: ending well,
// or failing late (a BIOS image the board needs is missing). Boot partition
// 2 vouches for every image on it, its root archive is the staged one, and
// its set and the staged system belong to one build.
TEST(EmmcRunAgain, AfterACompletedRunKilledWhileTheEarlierSystemIsSetAside)
{
    VORNSIM_REQUIRE_ROOT();
    const sim::KeyValues boot2 = emmcBoot2();
    sim::PatchLayout own7401 = withKey(movedArchive(), "buildnumber", "7401");
    own7401.extra = {{"zImage", "kernel of 7401\n"}, {"rd.gz", "ramdisk of 7401\n"}};
    const auto to7400 = [&](Appliance &a, std::map<std::string, std::string> *kernels) {
        emmcModel(a);
        *kernels = kernelsOf(a.s);
        (*kernels)["kernel of 7401\n"] = "7401";
        const sim::Result r = a.update();
        EXPECT_EQ(r.status, 0) << describe(r);
        a.patch(own7401);
        EXPECT_TRUE(sim::writeManifest(a.s, kPatchDir, {}));
    };
    std::vector<std::string> events;
    {
        Appliance a(boot2);
        std::map<std::string, std::string> kernels;
        to7400(a, &kernels);
        const sim::Result r = a.update();
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(unvouched(a.s), "");
        events = r.events;
    }
    size_t from = 0, to = 0;
    for (size_t i = 0; i < events.size(); i++)
        if (events[i].find("/volume1/.") != std::string::npos && events[i].find(".old") != std::string::npos &&
            events[i].find("vornb@ckup") == std::string::npos) {
            from = from ? from : i + 1;
            to = i + 2;
        }
    ASSERT_NE(from, 0u);
    // Ending well, every third point; failing, every point.
    for (int status : {0, 21})
        for (size_t k = from; k <= to; k += status == 0 ? 3 : 1) {
            SCOPED_TRACE("killed at kill point " + std::to_string(k) + ": " + events[k - 1] + ", run again exits " +
                         std::to_string(status));
            Appliance a(boot2);
            std::map<std::string, std::string> kernels;
            to7400(a, &kernels);
            a.s.onEvent([k](size_t i, const std::string &) { return i != k; });
            const sim::Result killed = a.update();
            a.s.onEvent(nullptr);
            if (killed.killedAt == 0)
                continue;
            if (status == 21)
                a.s.kernelFile("vorn_hw_revision", "r2");
            const sim::Result again = a.update();
            EXPECT_EQ(again.status, status) << describe(again);
            EXPECT_EQ(unvouched(a.s), "");
            expectOneBuild(a.s, kernels);
            EXPECT_EQ(a.s.bootFile(2, "hda1.tgz"), a.s.read("/volume1/VornUpgrade.tar.gz"));
            EXPECT_EQ(fm::leftovers(a.s), std::vector<std::string>{});
        }
}

} // namespace
