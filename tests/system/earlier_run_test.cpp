// What an interrupted or failed run left behind, met by the next run: the
// backup of boot partition 2 (what the run keeps of it, and what its
// rollback puts back), and patch items left staged on the volume.
#include "update_run.hpp"
#include "system_test_util.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <memory>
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

} // namespace
