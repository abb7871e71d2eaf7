// The order of a full update and what each failure of it costs, on whole
// runs: inspection, the patch's tool, the flash stage, the recovery copy for
// system migration and the staging of the new system, each with its exit
// code, stage letter and rollback.
#include "update_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace updt;

const Records kGroupFlashed = {"A:10:", "P:0:", "P:10:", "P:30:", "P:60:", "P:70:", "P:80:", "P:100:"};

// A patch whose BIOS image has no line in its manifest: the recovery copy
// cannot collect one for it (the flash stage does not need it).
void uncollectableCopy(Appliance &a)
{
    sim::PatchLayout layout = movedArchive();
    layout.unlisted = {"bios.ROM"};
    a.patch(layout);
}

// A root archive that xz cannot decompress; with -x it is decompressed.
sim::PatchLayout brokenArchive()
{
    sim::PatchLayout layout;
    layout.rootArchive = false;
    layout.extra = {{"hda1.tgz", "not an archive"}};
    return layout;
}

// After a failed staging the patch holds every item it came with again.
void patchIsWhole(Appliance &a, const sim::Result &)
{
    for (const char *item : {"hda1.tgz", "packages/base.spk", "indexdb.txz", "vornhdpack_img.txz"})
        EXPECT_TRUE(a.s.read(std::string(kPatchDir) + "/" + item).has_value()) << item;
}

TEST(UpdateSequence, EachStepEndsWithItsCodeLetterAndRollback)
{
    VORNSIM_REQUIRE_ROOT();
    const std::set<std::string> decompressed = {"VornUpgrade.tar", "checksum.vorn", "VornUpgradePackages",
                                                "VornUpgradeIndexdb.txz", "VornUpgradeVornhdpackImg.txz"};
    const std::string copyFailed = "fail to back up image to /tmpRoot/.vorn/patch";
    const Row rows[] = {
        {"complete, with the root archive moved", [](Appliance &a) { a.patch(); }, {}, 0,
         kFlashed + kStaged + kCompleted, {"==== Finish flash update ====", "==== Finish updater post-action ===="},
         kNew, kStagedFiles, 1, {5}},
        {"complete, with the root archive decompressed", [](Appliance &a) { a.patch({}); }, {"-x"}, 0,
         kFlashed + kStaged + kCompleted, {"Decompress hda1.tgz to VornUpgrade.tar"}, kNew, decompressed, 1, {5},
         {}, {}, true},
        {"started by its bare name, no patch on the chosen volume",
         [](Appliance &a) {
             a.patch();
             a.s.updater("/usr/bin/updater");
         },
         {"-v", "/volume9"}, 3, {"A:-3:"}, {"fail to chdir, errno = 2, No such file or directory"}, kUntouched, {}, 0,
         {}, {}, {}, false, "updater"},
        {"inspection refuses an older patch",
         [](Appliance &a) { a.patch(withKey(movedArchive(), "buildnumber", "7000")); }, {}, 10, {"A:-10:"},
         {"orgBuildNumber = 7321, newBuildNumber=7000"}, kUntouched, {}, 0, {}, {},
         {"updater:[0-9]+ fail to analyze, error = 10, .*"}},
        {"small update for another model",
         [](Appliance &a) { a.patch(withKey(movedArchive(), "unique", "vorn_arm_ds")); }, {"-r", "/volume1"}, 12,
         {"A:-12:"}, {"Org Unique = [vorn_x86_ds], New Unique=[vorn_arm_ds]", "fail to analyze smallupdate Unique"},
         kUntouched, {}, 0, {}},
        {"a failing tool of the patch is only logged",
         [](Appliance &a) {
             sim::PatchLayout layout = movedArchive();
             layout.extra = {{"updater_manutil", ""}};
             a.patch(layout);
             a.s.file(std::string(kPatchDir) + "/updater_manutil", "#!/bin/sh\nexit 1\n", 0755);
         },
         {}, 0, kFlashed + kStaged + kCompleted,
         {"updater_manutil exist, execute updater_manutil", "Fail to execute /volume1/upd@te/updater_manutil"},
         kNew, kStagedFiles, 1, {5}},
        {"dual-head model: a failed recovery copy rolls the flash back",
         [](Appliance &a) {
             a.platform({{"support_dual_head", "yes"}});
             uncollectableCopy(a);
         },
         {}, 61, kFlashed + Records{"C:0:", "C:-61:"},
         {"failed to get checksum, file(bios.ROM), Error[1]", copyFailed, "Failed to backup image",
          "Restoring [zImage]"},
         kOld, {}, 1, {5}},
        {"single-head model: a failed recovery copy is only logged", uncollectableCopy, {}, 0,
         kFlashed + kStaged + kCompleted, {copyFailed}, kNew, kStagedFiles, 1, {5}, {"Failed to backup image"}},
        {"USB box: no recovery copy at all",
         [](Appliance &a) {
             a.platform({{"usbbox", "yes"}, {"support_dual_head", "yes"}});
             uncollectableCopy(a);
         },
         {}, 0, kFlashed + kStaged + kCompleted, {}, kNew, kStagedFiles, 1, {5}, {copyFailed}},
        {"root archive that does not decompress after a real flash",
         [](Appliance &a) { a.patch(brokenArchive()); }, {"-x"}, 26, kFlashed + Records{"C:0:", "C:-26:"},
         {"Fail to move/extract hda1 and packages!!", "Restoring [zImage]"}, kOld, {}, 1, {5}, {}, {}, true},
        // The moved archive goes back into the patch: it is its only copy.
        {"manifest cannot be written beside the moved archive",
         [](Appliance &a) {
             a.patch();
             failWhen(a.s, "/usr/bin/cksum", "VornUpgrade.tar.gz");
         },
         {}, 26, kFlashed + Records{"C:0:", "C:70:", "C:-26:"},
         {"cksum popen failed!", "Failed to write checksum of /volume1/VornUpgrade.tar.gz under /volume1",
          "/volume1/VornUpgrade.tar.gz put back as /volume1/upd@te/hda1.tgz",
          "Fail to move/extract hda1 and packages!!", "Restoring [zImage]"},
         kOld, {}, 1, {5}, {}, {}, false, kUpdater, patchIsWhole},
        {"a directory at the staged manifest's name is cleared",
         [](Appliance &a) {
             a.patch();
             a.s.directory("/volume1/checksum.vorn/deeper");
         },
         {}, 0, kFlashed + kStaged + kCompleted, {"==== Finish updater post-action ===="}, kNew, kStagedFiles, 1, {5}},
        // A run that reports success has staged everything.
        {"package set that cannot be moved fails the staging",
         [](Appliance &a) {
             a.patch();
             failWhen(a.s, "/bin/mv", "packages");
         },
         {}, 26, kFlashed + Records{"C:0:", "C:70:", "C:-26:"},
         {"mv packages to /volume1/VornUpgradePackages fail.", "Fail to move/extract hda1 and packages!!",
          "Restoring [zImage]"},
         // The manifest comes last: none was written.
         kOld, {}, 1, {5}, {}, {}, false, kUpdater, patchIsWhole},
        {"a file at the package set's staged name is cleared",
         [](Appliance &a) {
             a.patch();
             a.s.file("/volume1/VornUpgradePackages", "a file in the way\n");
         },
         {}, 0, kFlashed + kStaged + kCompleted, {"==== Finish updater post-action ===="}, kNew, kStagedFiles, 1, {5}},
        {"nothing flashed: a staging failure leaves the boot partition alone",
         [](Appliance &a) {
             sim::PatchLayout layout = brokenArchive();
             layout.extra.push_back({"noflashupdate", ""});
             a.patch(layout);
         },
         {"-x"}, 26, {"C:0:", "C:-26:"}, {"==== Skip flash update ====", "Fail to move/extract hda1 and packages!!"},
         kUntouched, {}, 0, {}, {"Restoring [zImage]"}, {}, true},
        {"group update: no inspection (the same build), nothing saved or staged",
         [](Appliance &a) {
             a.installed("7400");
             a.patch();
         },
         {"-g"}, 0, kGroupFlashed + Records{"C:0:", "C:100:"} + kCompleted, {"==== Finish updater post-action ===="},
         kNew, {}, 1, {5}},
        {"small update: installed once, the partition keeps its manifest, nothing staged",
         [](Appliance &a) { a.patch(); }, {"-r", "/volume1"}, 0,
         kFlashed + Records{"C:0:", "C:100:"} + kCompleted, {"==== Finish updater post-action ===="},
         kNewKeptManifest, {}, 1, {}},
    };
    for (const Row &row : rows)
        checkRow(row);
}

// The command lines of a good run, where they are fixed: what the flash
// stage, the recovery copy and the staging hand to the shell, in order. The
// partition holds every image the patch names, so each is saved first. The
// recovery copy takes the patch's files in directory order: its lines count
// as a set.
TEST(UpdateSequence, CommandLinesOfACompleteRun)
{
    VORNSIM_REQUIRE_ROOT();
    sim::KeyValues boot2 = kOldBoot2;
    boot2.insert(boot2.end(), {{"hda1.tgz", "old root\n"}, {"updater", "old updater\n"}, {"VERSION", "old\n"}});
    Appliance a(boot2);
    a.patch();
    ASSERT_TRUE(a.s.ok()) << a.s.error();
    const sim::Result r = a.update();
    ASSERT_EQ(r.status, 0) << describe(r);

    std::vector<std::string> lines = r.shellLines(), collected;
    // Lines that collect manifest lines into a fixed name of /tmp run with
    // the file the updater opened as their output.
    const std::string recover = "/bin/grep -i -- ";
    std::erase_if(lines, [&](const std::string &line) {
        const bool grep = line.starts_with(recover);
        if (grep)
            collected.push_back(line);
        return grep;
    });
    std::sort(collected.begin(), collected.end());
    EXPECT_THAT(collected, ::testing::ElementsAreArray({
                               recover + "VERSION checksum.vorn",
                               recover + "bios.ROM checksum.vorn",
                               recover + "grub_cksum.vorn checksum.vorn",
                               recover + "rd.gz checksum.vorn",
                               recover + "updater checksum.vorn",
                               recover + "zImage checksum.vorn",
                           }));
    EXPECT_THAT(lines, ::testing::ElementsAreArray({
                           "/bin/rm -f /tmp/bootmnt/i211Tools.tgz",
                           "/bin/rm -f /tmp/bootmnt/i211-tools.txz",
                           "/bin/mkdir -p /volume1/vornb@ckup",
                           "cp -f /tmp/bootmnt/zImage /volume1/vornb@ckup/.zImage.new",
                           "cp -f /tmp/bootmnt/rd.gz /volume1/vornb@ckup/.rd.gz.new",
                           "cp -f /tmp/bootmnt/grub_cksum.vorn /volume1/vornb@ckup/.grub_cksum.vorn.new",
                           "cp -f /tmp/bootmnt/hda1.tgz /volume1/vornb@ckup/.hda1.tgz.new",
                           "cp -f /tmp/bootmnt/updater /volume1/vornb@ckup/.updater.new",
                           "cp -f /tmp/bootmnt/VERSION /volume1/vornb@ckup/.VERSION.new",
                           "cp -f /tmp/bootmnt/checksum.vorn /volume1/vornb@ckup/.checksum.vorn.new",
                           "/bin/rm -f /tmp/checksum.vorn.tmp",
                           "/bin/grep -i zImage checksum.vorn",
                           "/bin/cp -f zImage /tmp/bootmnt/.zImage.new",
                           "/bin/grep -i rd.gz checksum.vorn",
                           "/bin/cp -f rd.gz /tmp/bootmnt/.rd.gz.new",
                           "/bin/grep -i grub_cksum.vorn checksum.vorn",
                           "/bin/cp -f grub_cksum.vorn /tmp/bootmnt/.grub_cksum.vorn.new",
                           "/bin/cp -f /tmp/checksum.vorn.tmp /tmp/bootmnt/.checksum.vorn.new",
                           "/bin/rm -f /tmp/bootmnt/hda1.tgz",
                           "/bin/rm -f /tmp/bootmnt/updater",
                           "/bin/rm -f /tmp/bootmnt/VERSION",
                           "/bin/sync",
                           "/bin/mkdir -p /tmpRoot > /dev/null 2>&1",
                           "/bin/mount /dev/md0 /tmpRoot",
                           "/bin/rm -rf /tmpRoot/.vorn/patch",
                           "/bin/mkdir -p /tmpRoot/.vorn/patch",
                           "/bin/umount -R /tmpRoot",
                           "/bin/mv -f /volume1/upd@te/hda1.tgz /volume1/VornUpgrade.tar.gz",
                           "/bin/mv -f /volume1/upd@te/packages /volume1/VornUpgradePackages",
                           "/bin/mv -f /volume1/upd@te/indexdb.txz /volume1/VornUpgradeIndexdb.txz",
                           "/bin/mv -f /volume1/upd@te/vornhdpack_img.txz /volume1/VornUpgradeVornhdpackImg.txz",
                       }))
        << describe(r);
    // Programs started without a shell: the patch files copied for the
    // recovery copy (their names after "--"), its manifest, and the removal
    // of the backup folder.
    EXPECT_TRUE(ranProgram(r, {"/bin/cp", "-f", "--", "zImage", "/tmpRoot/.vorn/patch"}));
    EXPECT_TRUE(ranProgram(r, {"/bin/cp", "-af", "/tmp/checksum.vorn.recover", "/tmpRoot/.vorn/patch/checksum.vorn"}));
    EXPECT_TRUE(ranProgram(r, {"/bin/rm", "-rf", "/volume1/vornb@ckup"}));
}

} // namespace
