// A whole appliance ready for a full update, for the tests that interrupt,
// repeat or disturb one: a RAID model with build 7321 installed, boot
// partition 2 holding a set of images whose manifest verifies, a factory
// partition, a system partition, one volume, and the patch of build 7400
// unpacked in "/volume1/upd@te".
#pragma once

#include "patch.hpp"
#include "scenario.hpp"
#include "system_test_util.hpp"
#include "vlib.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <memory>
#include <string>

namespace appliance {

constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kUpdater[] = "/volume1/upd@te/updater";
constexpr char kOldKernel[] = "installed kernel\n";

// The installed set of boot partition 2, with the manifest that vouches
// for it, as the previous update left it.
inline sim::KeyValues installedSet(sim::Scenario &s)
{
    const sim::KeyValues files = {{"zImage", kOldKernel},
                                  {"rd.gz", "installed ramdisk\n"},
                                  {"grub_cksum.vorn", "installed grub sums\n"},
                                  {"vendor", "vendor image\n"}};
    for (const auto &[name, content] : files)
        s.file(std::string("/tmp/installed/") + name, content);
    sim::writeManifest(s, "/tmp/installed", {});
    sim::KeyValues set = files;
    set.emplace_back("checksum.vorn", s.read("/tmp/installed/checksum.vorn").value_or(""));
    s.run({"/bin/rm", "-rf", "/tmp/installed"});
    return set;
}

struct Options {
    uint64_t bootBytes = 32 * sim::MiB;
    sim::PatchSpec patch;
};

inline std::unique_ptr<sim::Scenario> make(const Options &o = {})
{
    auto s = std::make_unique<sim::Scenario>();
    s->version({{"majorversion", "7"},
                {"minorversion", "1"},
                {"buildphase", "0"},
                {"productversion", "7.1"},
                {"buildnumber", "7321"}});
    s->platform({{"unique", "vorn_x86_ds"}, {"supportraid", "yes"}, {"support_emmc_boot", "no"}});
    s->userSettings({{"enableRCPower", "yes"}});
    s->volume("/volume1", 256 * sim::MiB);
    s->bootPartition(1, {{"GRUB_VER", "GRUB_VERSION=\"3\"\n"}});
    s->bootPartition(2, installedSet(*s), o.bootBytes);
    s->systemPartition("/dev/md0", {{"etc.defaults/VERSION", "buildnumber=\"7321\"\n"}}, 64 * sim::MiB);
    s->biosDriver(0);
    std::string err;
    if (!sim::writePatch(*s, kPatchDir, o.patch, &err))
        ADD_FAILURE() << err;
    return s;
}

// Which set a boot partition device holds: 0 the patch's, 1 the installed
// one (each verifying against its manifest), 2 neither, other values when
// it cannot be looked at.
enum Set { New = 0, Old = 1, Mixed = 2 };

inline int bootSet(sim::Scenario &s, const std::string &device = "/dev/vornboot2")
{
    const std::string newKernel = s.read(std::string(kPatchDir) + "/zImage").value_or("?");
    return s.runBody([&] {
               mkdir("/tmp/lookat", 0700);
               if (mount(device.c_str(), "/tmp/lookat", "ext2", MS_SILENT, nullptr) != 0)
                   return 10;
               const int rc = VLIBCChecksumVerify("/tmp/lookat");
               const std::string kernel = slurp("/tmp/lookat/zImage");
               umount("/tmp/lookat");
               if (rc != 0)
                   return int(Mixed);
               return kernel == newKernel ? int(New) : kernel == kOldKernel ? int(Old) : int(Mixed);
           })
        .status;
}

} // namespace appliance
