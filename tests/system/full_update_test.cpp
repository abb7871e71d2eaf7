// Full update runs of the real updater on a simulated appliance: what the
// management layer finds afterwards (exit status, progress record, update
// log) and what the run left on the boot partition, the system partition and
// the volume.
#include "patch.hpp"
#include "scenario.hpp"
#include "sys.hpp"
#include "system_test_util.hpp"
#include "update_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using updt::kPatchDir;
using updt::kUpdater;
const std::string kOldKernel = "old kernel\n";

class FullUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        VORNSIM_REQUIRE_ROOT();
        ASSERT_TRUE(s.ok()) << s.error();
    }

    void installed(const std::string &build) { a.installed(build); }
    void patch(const sim::PatchLayout &layout = {}) { a.patch(layout); }
    sim::Result update(const std::vector<std::string> &options = {}) { return a.update(options); }

    // The last progress record: the file is rewritten in place, so blanks
    // follow it (six at least, more where a longer record stood before).
    std::string progress() const
    {
        const std::string file = s.read("/tmp/update.progress").value_or("<none>");
        const size_t end = file.find_last_not_of(' ');
        if (end == std::string::npos || file.size() - end - 1 < 6)
            return "<malformed: " + file + ">";
        return file.substr(0, end + 1);
    }
    std::string lastLogLine() const
    {
        const std::string log = s.read("/var/log/vornupdate.log").value_or("");
        const size_t end = log.size() > 0 ? log.size() - 1 : 0;
        const size_t start = log.rfind('\n', end > 0 ? end - 1 : 0);
        return log.substr(start == std::string::npos ? 0 : start + 1);
    }
    bool onVolume(const std::string &name) const { return s.read("/volume1/" + name).has_value(); }

    // The standard appliance, its boot partition 2 without a manifest.
    updt::Appliance a{{{"zImage", kOldKernel}, {"rd.gz", "old ramdisk\n"}, {"vendor", "vendor image\n"}}};
    sim::Scenario &s = a.s;
};

TEST_F(FullUpdate, CompletesAndLeavesTheNewSystemForTheNextBoot)
{
    patch();
    sim::Result r = update();
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(progress(), "R:0:");
    EXPECT_THAT(lastLogLine(), HasSubstr("\tCongratulations!! The update has been completed!!\n"));
    EXPECT_TRUE(logged(r, "updater", "==== Finish flash update ====")) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "==== Finish updater post-action ====")) << describe(r);

    // Boot partition 2 carries the new images and a manifest of exactly them.
    EXPECT_EQ(s.bootFile(2, "zImage"), s.read(std::string(kPatchDir) + "/zImage"));
    EXPECT_EQ(s.bootFile(2, "vendor"), "vendor image\n");
    const std::string manifest = s.bootFile(2, "checksum.vorn").value_or("");
    EXPECT_THAT(manifest, HasSubstr(" zImage "));
    EXPECT_THAT(manifest, HasSubstr(" rd.gz "));
    EXPECT_THAT(manifest, HasSubstr(" grub_cksum.vorn "));
    EXPECT_THAT(manifest, Not(HasSubstr("bios.ROM")));
    EXPECT_FALSE(s.bootFile(2, "VERSION").has_value());

    // The new system waits on the volume; the backup folder is gone.
    EXPECT_TRUE(onVolume("VornUpgrade.tar"));
    EXPECT_TRUE(onVolume("checksum.vorn"));
    EXPECT_TRUE(onVolume("VornUpgradePackages/base.spk"));
    EXPECT_TRUE(onVolume("VornUpgradeIndexdb.txz"));
    EXPECT_TRUE(onVolume("VornUpgradeVornhdpackImg.txz"));
    EXPECT_FALSE(onVolume("vornb@ckup"));

    // The recovery copy on the system partition passes the recover check.
    sim::Result copy = s.run({"/bin/sh", "-c",
                              "mkdir -p /mnt/sys && mount /dev/md0 /mnt/sys && " + std::string(kUpdater) +
                                  " -a /mnt/sys; rc=$?; umount /mnt/sys; exit $rc"});
    EXPECT_EQ(copy.status, 0) << describe(copy);
}

TEST_F(FullUpdate, EndLetterAndGroupUpdate)
{
    patch();
    sim::Result r = update({"-s"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(progress(), "S:0:");

    // A group update inspects nothing (the same build is not refused) and
    // stages nothing.
    s.run({"/bin/rm", "-rf", "/volume1/VornUpgrade.tar", "/volume1/VornUpgradePackages"});
    installed("7400");
    patch();
    r = update({"-g"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_FALSE(onVolume("VornUpgrade.tar"));
    EXPECT_TRUE(logged(r, "updater", "==== Finish updater post-action ====")) << describe(r);
    EXPECT_EQ(progress(), "R:0:");
}

TEST_F(FullUpdate, FailuresEndWithTheirCodeAndStage)
{
    const struct {
        const char *what;
        std::vector<std::string> options;
        sim::PatchLayout layout;
        int code;
        const char *progress;
    } cases[] = {
        {"same build", {}, [] {
             sim::PatchLayout p;
             p.version[5].second = "7321";
             return p;
         }(), 10, "A:-10:"},
        {"small update without unique", {"-r", "/volume1"}, [] {
             sim::PatchLayout p;
             p.version.erase(p.version.begin());
             return p;
         }(), 12, "A:-12:"},
        {"corrupt root archive, nothing flashed", {"-x"}, [] {
             sim::PatchLayout p;
             p.rootArchive = false;
             p.extra = {{"hda1.tgz", "not an archive"}, {"noflashupdate", ""}};
             return p;
         }(), 26, "C:-26:"},
    };
    for (const auto &c : cases) {
        s.run({"/bin/rm", "-rf", kPatchDir});
        patch(c.layout);
        sim::Result r = update(c.options);
        EXPECT_EQ(r.status, c.code) << c.what << "\n" << describe(r);
        EXPECT_EQ(progress(), c.progress) << c.what;
        EXPECT_THAT(lastLogLine(), HasSubstr("\tFailed to accomplish the update! (errno = " +
                                             std::to_string(c.code) + ")\n"))
            << c.what;
        EXPECT_EQ(s.bootFile(2, "zImage"), kOldKernel) << c.what;
        EXPECT_FALSE(onVolume("VornUpgrade.tar")) << c.what;
        EXPECT_FALSE(onVolume("vornb@ckup")) << c.what;
    }
}

// A small update whose installed system has no valid version record cannot
// tell the model, even when the patch names the same one.
TEST_F(FullUpdate, SmallUpdateNeedsTheInstalledRecord)
{
    installed("0");
    patch();
    sim::Result r = update({"-r", "/volume1"});
    EXPECT_EQ(r.status, 12) << describe(r);
    EXPECT_EQ(progress(), "A:-12:");
    EXPECT_TRUE(logged(r, "updater", "fail to analyze smallupdate Unique")) << describe(r);
    EXPECT_EQ(s.bootFile(2, "zImage"), kOldKernel);
}

// Verification that never passes: five installs, then the boot partition is
// put back as it was.
TEST_F(FullUpdate, FailedVerificationRestoresTheBootPartition)
{
    patch();
    s.file(std::string(kPatchDir) + "/zImage", std::string(40000, 'k') + "new kernEl\n");
    sim::Result r = update();
    EXPECT_EQ(r.status, 21) << describe(r);
    EXPECT_EQ(progress(), "P:-21:");
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(logged(r, "updater", "failed to verify images, retry " + std::to_string(i)));
    EXPECT_EQ(s.bootFile(2, "zImage"), kOldKernel);
    EXPECT_EQ(s.bootFile(2, "vendor"), "vendor image\n");
    EXPECT_FALSE(onVolume("vornb@ckup"));
}

// A power cut between two flushes left boot partition 2 with a temporary
// file's inode pointing through a block map the disk never got: e2fsck -p,
// as the appliance runs it at start, gives up on it. The next update does
// not mount the partition (a kernel that met the inode could free blocks
// through it), says why for support, and fails; after a repair by hand the
// installed kernel is there.
TEST_F(FullUpdate, BootPartitionACutLeftDamagedIsNotWritten)
{
    patch();
    const std::string big = s.workDir() + "/big", commands = s.workDir() + "/damage";
    ASSERT_TRUE(sim::detail::writeFile("/", big, std::string(40 * 1024, 'k')));
    ASSERT_TRUE(sim::detail::writeFile("/", commands,
                                       "write " + big + " /.zImage.new\nsif /.zImage.new block[IND] 4000000\n"
                                       "ssv state 0\n"));
    const std::string debugfs = sim::detail::sbinProgram("debugfs"), e2fsck = sim::detail::sbinProgram("e2fsck");
    ASSERT_EQ(sim::detail::runHost({debugfs, "-w", "-f", commands, s.bootLoopDevice(2)}), 0);
    sim::Result r = update();
    EXPECT_NE(r.status, 0) << describe(r);
    EXPECT_TRUE(logged(r, "boot/boot_mount",
                       "/dev/vornboot2: e2fsck -p found errors it does not repair (exit 4), not mounted: check it "
                       "by hand"))
        << describe(r);
    std::string output;
    EXPECT_EQ(sim::detail::runHost({e2fsck, "-fy", s.bootLoopDevice(2)}, &output), 1) << output;
    EXPECT_EQ(s.bootFile(2, "zImage"), kOldKernel);
}

// Old systems get their databases dumped for the PostgreSQL upgrade; a
// failing dump does not fail the update.
TEST_F(FullUpdate, DatabaseDumpOnOldSystems)
{
    const struct {
        const char *build;
        bool dumped;
    } cases[] = {{"5873", true}, {"5874", false}};
    for (const auto &c : cases) {
        installed(c.build);
        s.file("/tmp/.@DDPGDUMP.sh", "stale\n");
        s.run({"/bin/rm", "-rf", kPatchDir, "/volume1/VornUpgrade.tar"});
        patch();
        sim::Result r = update();
        EXPECT_EQ(r.status, 0) << c.build << "\n" << describe(r);
        EXPECT_EQ(logged(r, "updater", "Failed to dump pgsql database."), c.dumped) << c.build;
        EXPECT_FALSE(s.read("/tmp/.@DDPGDUMP.sh").has_value()) << c.build;
    }
}

// On build 7135 a failed run takes the upgrade mark out of every package
// service's "custom" list.
TEST_F(FullUpdate, FailureOnBuild7135WithdrawsTheUpgradeMark)
{
    installed("7135");
    const std::string base = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}, "is_package": "%s"})";
    auto record = [&](const char *package) {
        std::string text = base;
        return text.replace(text.find("%s"), 2, package);
    };
    s.file("/usr/vorn/etc/vornservice.d/pkg-a.cfg", record("yes"));
    s.file("/usr/vorn/etc/vornservice.d/system-b.cfg", record("no"));
    for (const char *name : {"pkg-a", "system-b"})
        s.file(std::string("/run/vornservice/service/") + name + ".cfg",
               R"({"custom": ["keep", "orvo-upgrade"]})");
    sim::PatchLayout layout;
    layout.version[5].second = "7000"; // older than the system: refused
    patch(layout);

    sim::Result r = update();
    EXPECT_EQ(r.status, 10) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "Start reset reason for v.7135 ")) << describe(r);
    EXPECT_THAT(s.read("/run/vornservice/service/pkg-a.cfg").value_or(""), Not(HasSubstr("orvo-upgrade")));
    EXPECT_THAT(s.read("/run/vornservice/service/pkg-a.cfg").value_or(""), HasSubstr("keep"));
    EXPECT_THAT(s.read("/run/vornservice/service/system-b.cfg").value_or(""), HasSubstr("orvo-upgrade"));
}

} // namespace

// The factory partition left by a power cut with a file's inode pointing
// through a block map the disk never got, and a patch that brings a newer
// boot loader: the update does not write the factory partition, says why,
// fails, and boot partition 2 holds the installed kernel again.
TEST_F(FullUpdate, FactoryPartitionACutLeftDamagedIsNotWritten)
{
    std::string loader;
    for (int i = 0; loader.size() < 40 * 1024; i++)
        loader += "efi boot loader 4, line " + std::to_string(i) + "\n";
    sim::PatchLayout layout;
    layout.extra = {{"GRUB_VER", "GRUB_VERSION=\"4\"\n"}, {"VornBootLoader.efi", loader}};
    patch(layout);
    const std::string big = s.workDir() + "/big", commands = s.workDir() + "/damage";
    ASSERT_TRUE(sim::detail::writeFile("/", big, std::string(40 * 1024, 'b')));
    ASSERT_TRUE(sim::detail::writeFile("/", commands,
                                       "write " + big + " /.GRUB_VER.new\nsif /.GRUB_VER.new block[IND] 4000000\n"
                                       "ssv state 0\n"));
    const std::string debugfs = sim::detail::sbinProgram("debugfs");
    ASSERT_EQ(sim::detail::runHost({debugfs, "-w", "-f", commands, s.bootLoopDevice(1)}), 0);
    sim::Result r = update();
    EXPECT_NE(r.status, 0) << describe(r);
    EXPECT_TRUE(logged(r, "boot/boot_mount",
                       "/dev/vornboot1: e2fsck -p found errors it does not repair (exit 4), not mounted: check it "
                       "by hand"))
        << describe(r);
    EXPECT_EQ(s.bootFile(2, "zImage"), kOldKernel) << describe(r);
    EXPECT_EQ(s.bootFile(1, "GRUB_VER"), "GRUB_VERSION=\"3\"\n");
}
