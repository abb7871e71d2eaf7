// What an interrupted or failed run left behind, met by the next run: the
// backup of boot partition 2 (what the run keeps of it, and what its
// rollback puts back), and patch items left staged on the volume.
#include "update_run.hpp"
#include "system_test_util.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using namespace updt;

// The update to 7400 is cut off at its first rename on boot partition 2:
// the backup of the installed set is whole, the partition holds a mixed set.
void cutOffWhileInstalling(Appliance &a)
{
    a.s.onEvent([](size_t, const std::string &e) { return !e.starts_with("rename /tmp/bootmnt/.zImage.new "); });
    const sim::Result killed = a.update();
    a.s.onEvent(nullptr);
    ASSERT_GT(killed.killedAt, 0u) << describe(killed);
}

// Boot partition 2 holds a root archive in its set, which an update
// removes. The first patch carries none, so its backup holds no copy of
// it; the run again comes with one. It fails in its staging and rolls
// back: the installed root archive must be back, and the installed set
// whole.
TEST(KeptBackup, AnImageTheKeptBackupNeverSavedIsBackAfterTheRollback)
{
    VORNSIM_REQUIRE_ROOT();
    sim::KeyValues installed(kOldBoot2.begin(), kOldBoot2.begin() + 4);
    installed.emplace_back("hda1.tgz", "old root archive\n");
    Appliance a(verifiedSet(installed));
    sim::PatchLayout noArchive = movedArchive();
    noArchive.rootArchive = false;
    a.patch(noArchive);
    ASSERT_TRUE(a.s.ok()) << a.s.error();
    cutOffWhileInstalling(a);

    a.patch();
    failWhen(a.s, "/usr/bin/cksum", "VornUpgrade.tar.gz");
    const sim::Result again = a.update();
    EXPECT_EQ(again.status, 26) << describe(again);
    EXPECT_EQ(a.s.bootFile(2, "hda1.tgz").value_or("<none>"), "old root archive\n") << describe(again);
    EXPECT_EQ(bootSet(a.s), OldSet);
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
