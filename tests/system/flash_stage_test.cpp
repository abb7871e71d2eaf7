// The flash stage of a full update, row by row of its failures: what each
// costs (exit status, stage letter, rollback or not) and what boot partition
// 2, the factory partition, the BIOS image and the volume hold afterwards.
#include "update_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace {

using namespace updt;

const Records kUpToMount = {"A:10:", "P:0:"};
const Records kUpToBackup = {"A:10:", "P:0:", "P:10:", "P:30:", "P:40:"};
const Records kUpToRelease = {"A:10:", "P:0:", "P:10:", "P:30:", "P:40:", "P:60:", "P:70:", "P:80:"};
// A group update saves nothing.
const Records kGroupUpToRelease = {"A:10:", "P:0:", "P:10:", "P:30:", "P:60:", "P:70:", "P:80:"};

// Writes the patch, then gives a file new content of the same size: its
// manifest line no longer matches.
void spoiled(Appliance &a, const sim::PatchLayout &layout, const std::string &name, const std::string &content)
{
    a.patch(layout);
    a.s.file(std::string(kPatchDir) + "/" + name, content);
}

const std::string kSpoiledKernel = std::string(40000, 'k') + "new kernEl\n";

// A patch that brings a newer GRUB (version 4; the factory partition has 3).
sim::PatchLayout newGrub()
{
    sim::PatchLayout layout = movedArchive();
    layout.extra = {{"VornBootLoader.efi", "efi bootloader 4"}, {"GRUB_VER", "GRUB_VERSION=\"4\"\n"}};
    return layout;
}

TEST(FlashStage, EachFailureEndsWithItsCodeLetterAndRollback)
{
    VORNSIM_REQUIRE_ROOT();
    const std::string verifyFailed = "failed to verify images, retry ";
    const Row rows[] = {
        {"boot partition 2 cannot be mounted to remove the i211 tools",
         [](Appliance &a) { a.patch(); a.failBoot2Mount(1); }, {}, 21, {"A:-21:"},
         {"Failed to mount boot partition"}, kUntouched, {}, 0, {}},
        {"the patch directory is gone when the stage enters it",
         [](Appliance &a) {
             a.patch();
             const std::string dir = a.s.hostPath(kPatchDir), gone = dir + ".gone";
             auto unmounts = std::make_shared<int>(0);
             a.s.onEvent([=](size_t, const std::string &event) {
                 if (event == "umount /tmp/bootmnt" && ++*unmounts == 2)
                     std::rename(dir.c_str(), gone.c_str());
                 return true;
             });
         },
         {}, 3, {"A:-3:"}, {"fail to chdir, errno = 2, No such file or directory"}, kOld, {}, 0, {}},
        {"boot partition 2 cannot be mounted", [](Appliance &a) { a.patch(); a.failBoot2Mount(3); }, {}, 21,
         kUpToMount + Records{"P:-21:"}, {"fail to unlock boot partition"}, kOld, {}, 0, {}},
        {"patch without a kernel",
         [](Appliance &a) {
             a.patch();
             std::remove(a.s.hostPath(std::string(kPatchDir) + "/zImage").c_str());
         },
         {}, 19, kUpToMount + Records{"P:10:", "P:-19:"}, {"Lake of zImage for upgrade", "fail to initialize patch info"},
         kOld, {}, 0, {}},
        {"backup folder cannot be made",
         [](Appliance &a) {
             a.patch();
             failWhen(a.s, "/bin/mkdir", "vornb@ckup");
         },
         {}, 15, kUpToMount + Records{"P:10:", "P:30:", "P:-15:"}, {"fail to create vornb@ckup.", "failed to backup images"},
         kOld, {}, 0, {}},
        // Whatever stands at the folder's name is no backup of this program's.
        {"a file at the backup folder's name is cleared",
         [](Appliance &a) {
             a.patch();
             a.s.file("/volume1/vornb@ckup", "a file in the way\n");
         },
         {}, 0, kFlashed + kStaged + kCompleted, {"==== Finish flash update ===="}, kNew, kStagedFiles, 1, {5}},
        {"manifest without the RAM disk: restored in place, no rollback",
         [](Appliance &a) {
             sim::PatchLayout layout = movedArchive();
             layout.unlisted = {"rd.gz"};
             a.patch(layout);
         },
         {}, 16, kUpToBackup + Records{"P:-16:"},
         {"Fail to get checksum. [/bin/grep -i rd.gz checksum.vorn >> /tmp/checksum.vorn.tmp]",
          "failed to install images", "Restoring [zImage]"},
         kOld, {"vornb@ckup"}, 1, {}},
        {"boot partition 2 cannot be mounted again for the verification",
         [](Appliance &a) { a.patch(); a.failBoot2Mount(4); }, {}, 21, kUpToBackup + Records{"P:60:", "P:-21:"},
         {"fail to unlock boot partition"}, kNew, {"vornb@ckup"}, 1, {5}, {"Restoring [zImage]"}},
        {"verification fails five times: five installs, then the rollback",
         [&](Appliance &a) { spoiled(a, movedArchive(), "zImage", kSpoiledKernel); }, {}, 21,
         kUpToBackup + Records{"P:60:", "P:60:", "P:60:", "P:60:", "P:60:", "P:-21:"},
         {verifyFailed + "0", verifyFailed + "1", verifyFailed + "2", verifyFailed + "3", verifyFailed + "4",
          "Restoring [zImage]"},
         kOld, {}, 5, {5, 5, 5, 5, 5}, {verifyFailed + "5"}},
        {"group update: the first failed verification ends it, nothing restored",
         [&](Appliance &a) { spoiled(a, movedArchive(), "zImage", kSpoiledKernel); }, {"-g"}, 21,
         {"A:10:", "P:0:", "P:10:", "P:30:", "P:60:", "P:-21:"}, {verifyFailed + "0"}, kNew, {}, 1, {5},
         {verifyFailed + "1", "Restoring [zImage]"}},
        // Up to build 5598 every pass writes the bootloader again (above
        // it, the GRUB version a pass wrote stops the next pass at once).
        {"factory partition never verifies: five passes, then the rollback",
         [](Appliance &a) {
             a.installed("5580");
             spoiled(a, newGrub(), "VornBootLoader.efi", "EFI BOOTLOADER 4");
         },
         {}, 21, kUpToRelease + Records{"P:-21:"},
         {"fail to upgrade factory partition", verifyFailed + "4", "Restoring [zImage]"}, kOld, {}, 1, {5}, {},
         {"VORNFactoryVerifyPatch\\([0-9]+\\): fail to verify checksum\\."}},
        {"group update: factory partition stops at its first failed verification",
         [](Appliance &a) { spoiled(a, newGrub(), "VornBootLoader.efi", "EFI BOOTLOADER 4"); }, {"-g"}, 21,
         kGroupUpToRelease + Records{"P:-21:"}, {verifyFailed + "0"}, kNew, {}, 1, {5},
         {"fail to upgrade factory partition"}},
        {"group update: the special copy to the factory partition fails",
         [](Appliance &a) {
             sim::PatchLayout layout = movedArchive();
             layout.extra = {{".update_vornboot1", ""}};
             a.patch(layout);
         },
         {"-g"}, 21, kGroupUpToRelease + Records{"P:-21:"},
         {"Failed to update grub.conf on vornboot1", "fail to specially upgrade factory partition"}, kNew, {}, 1,
         {5}, {"Restoring [zImage]"}},
        {"BIOS image of revision r2 missing: rollback",
         [](Appliance &a) {
             a.patch();
             a.s.kernelFile("vorn_hw_revision", "r2");
         },
         {}, 21, kUpToRelease + Records{"P:-21:"},
         {"BIOS upgrade needed file is not exist", "fail to upgrade BIOS", "Restoring [zImage]"},
         kOld, {}, 1, {5},
         // Nothing of the BIOS's was changed by this run: nothing failed to
         // be put back.
         {"fail to rollback bios"}},
    };
    for (const Row &row : rows)
        checkRow(row);
}

// What the rollback does, seen in the commands it runs: each saved image is
// copied back (under a temporary name, renamed into place when all are
// there), the backup folder removed.
TEST(FlashStage, RollbackCopiesTheSavedImagesBackAndRemovesTheBackup)
{
    VORNSIM_REQUIRE_ROOT();
    Appliance a;
    spoiled(a, movedArchive(), "zImage", kSpoiledKernel);
    ASSERT_TRUE(a.s.ok()) << a.s.error();
    const sim::Result r = a.update();
    ASSERT_EQ(r.status, 21) << describe(r);
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vorn", "checksum.vorn"})
        EXPECT_TRUE(ranShell(r, std::string("/bin/cp -f \"/volume1/vornb@ckup/") + name + "\" \"/tmp/bootmnt/." +
                                    name + ".new\""))
            << name;
    EXPECT_TRUE(logged(r, "updater", "Skip restoring [vendor]")) << describe(r);
    EXPECT_TRUE(ranProgram(r, {"/bin/rm", "-rf", "/volume1/vornb@ckup"}));
}

// A BIOS image is staged on an old board during a full update (here a
// network installation, where the age rule does not apply): ('P', 90), a
// five-second pause, and the run completes.
TEST(FlashStage, BiosImageStagedDuringAFullUpdate)
{
    VORNSIM_REQUIRE_ROOT();
    Appliance a;
    a.installed("3000");
    a.s.networkInstall(true);
    // The old system's PostgreSQL stand-in: the dump is not the point here.
    a.s.file("/usr/vorn/etc.defaults/rc.sysv/pgsql.sh", "#!/bin/sh\nexit 0\n", 0755);
    a.patch(newGrub());
    ASSERT_TRUE(a.s.ok()) << a.s.error();
    const Files after = a.newBoot2();
    const sim::Result r = a.update();

    ASSERT_EQ(r.status, 0) << describe(r);
    const Records progress = kUpToRelease + Records{"P:90:", "P:100:"} + kStaged + kCompleted;
    EXPECT_EQ(r.progress, progress);
    EXPECT_EQ(r.sleeps, (std::vector<double>{5, 5}));
    Files expected = after;
    expected["bios.ROM"] = a.patchFile("bios.ROM");
    EXPECT_EQ(a.boot2(), expected);
    EXPECT_EQ(a.s.bootFile(1, "EFI/boot/VornBootLoader.efi"), "efi bootloader 4");
    EXPECT_TRUE(ranShell(r, "/bin/cp -af bios.ROM /tmp/bootmnt/.bios.ROM.new")) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "BIOS upgrade finished!")) << describe(r);
    EXPECT_EQ(a.volume(), kStagedFiles);
}

// A failure after a BIOS image was staged with RC power switched on: the
// rollback switches it off again, removes the marker and the image, and puts
// the old boot set back.
TEST(FlashStage, RollbackUndoesAStagedBiosImageAndRCPower)
{
    VORNSIM_REQUIRE_ROOT();
    Appliance a;
    a.installed("3000");
    a.s.networkInstall(true);
    a.s.userSettings({{"enableRCPower", "no"}});
    sim::PatchLayout layout = newGrub();
    layout.rootArchive = false;
    layout.extra.push_back({"hda1.tgz", "not an archive"});
    a.patch(layout);
    ASSERT_TRUE(a.s.ok()) << a.s.error();
    const sim::Result r = a.update({"-x"});

    EXPECT_EQ(r.status, 26) << describe(r);
    const Records progress = kUpToRelease + Records{"P:90:", "P:100:", "C:0:", "C:-26:"};
    EXPECT_EQ(oneDecompressionRecord(r.progress), progress);
    EXPECT_EQ(a.s.biosCommands(), "command=0x5500 length=0 data=\ncommand=0x5600 length=0 data=\n");
    EXPECT_FALSE(a.s.read("/var/.updater_enable_rcpower").has_value());
    EXPECT_TRUE(ranShell(r, "/bin/rm -f /tmp/bootmnt/bios.ROM"));
    EXPECT_EQ(a.boot2(), Appliance::oldBoot2());
    EXPECT_EQ(a.volume(), std::set<std::string>{});
    EXPECT_TRUE(logged(r, "updater", "Set RCPower off")) << describe(r);
}

// A bootloader script of the patch runs; its own failure is its business.
TEST(FlashStage, BootloaderScriptThatFailsDoesNotStopTheStage)
{
    VORNSIM_REQUIRE_ROOT();
    Appliance a;
    sim::PatchLayout layout = movedArchive();
    layout.extra = {{"uboot_do_upd.sh", "echo ran > /tmp/uboot.ran\nexit 3\n"}};
    a.patch(layout);
    ASSERT_TRUE(a.s.ok()) << a.s.error();
    const sim::Result r = a.update();
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.progress, kFlashed + kStaged + kCompleted);
    EXPECT_TRUE(ranShell(r, "/bin/sh uboot_do_upd.sh"));
    EXPECT_EQ(a.s.read("/tmp/uboot.ran"), "ran\n");
}

} // namespace
