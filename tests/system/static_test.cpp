// The updater a release ships, linked statically, on an appliance whose
// root has neither the C++ runtime nor json-c: the patch's updater runs on
// the old system it replaces, whatever that system has.
#include "update_run.hpp"
#include "system_test_util.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using updt::kPatchDir;
using updt::kUpdater;

TEST(StaticUpdater, UpdatesARootWithoutTheLibrariesItWasBuiltWith)
{
    VORNSIM_REQUIRE_ROOT();
    sim::PatchLayout layout;
    layout.updater = VORN_STATIC_UPDATER_BINARY;
    updt::Appliance a(updt::verifiedBoot2());
    a.patch(layout);
    sim::Scenario *s = &a.s;
    s->userSettings({{"enableRCPower", "no"}});
    // The appliance's root is an overlay of the build machine's: hide what
    // this root is to lack.
    int hidden = 0;
    for (const auto &e : std::filesystem::directory_iterator("/usr/lib/x86_64-linux-gnu")) {
        const std::string name = e.path().filename();
        if (name.starts_with("libstdc++") || name.starts_with("libjson-c") || name.starts_with("libgcc_s")) {
            ASSERT_EQ(std::filesystem::remove(s->hostPath(e.path())), true) << name;
            ++hidden;
        }
    }
    ASSERT_GE(hidden, 3);
    ASSERT_TRUE(s->ok()) << s->error();
    sim::Result libs = s->run({"/bin/sh", "-c", "ls /usr/lib/x86_64-linux-gnu | grep -c -e libstdc -e libjson-c"});
    ASSERT_EQ(libs.out, "0\n") << describe(libs);

    sim::Result r = s->run({kUpdater});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(updt::bootSet(*s), updt::NewSet);
    EXPECT_TRUE(s->read("/volume1/VornUpgrade.tar").has_value());
    EXPECT_EQ(r.progress.back(), "R:0:");

    // The BIOS driver, whose stand-in answers a static program as well: an
    // image is staged on a board that needs it, and RC power switched on.
    s->version({{"majorversion", "7"}, {"minorversion", "1"}, {"buildphase", "0"}, {"buildnumber", "3000"}});
    r = s->run({kUpdater, "-b", kPatchDir});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(s->bootFile(2, "bios.ROM"), s->read(std::string(kPatchDir) + "/bios.ROM"));
    EXPECT_EQ(s->biosCommands(), "command=0x5500 length=0 data=\n");
}

} // namespace
