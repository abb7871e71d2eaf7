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

} // namespace
