// The BIOS update (option -b and the routines behind it) in the simulated
// appliance: when an image is staged on boot partition 2, which one, and the
// RC power setting switched on around it and back off by the rollback.
#include "bios.h"
#include "scenario.hpp"
#include "system_test_util.hpp"
#include "vlib.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

constexpr char kPatch[] = "/volume1/upd@te";
constexpr char kUpdater[] = "/volume1/upd@te/updater";

// One appliance: what the update looks at.
struct Machine {
    int build = 3000;
    int board = 0;                // the BIOS driver's board answer
    const char *model = "vornsim\n";
    const char *revision = "";
    const char *rcPower = "no";   // the user's enableRCPower
    bool serial = true;           // the controller hangs on the serial line
    bool driver = true;           // "/dev/vornbios" exists
    int commandResult = 0;        // the BIOS driver's answer to a command
    sim::KeyValues patch = {{"bios.ROM", "new bios"}};
    uint64_t bootBytes = 32 * sim::MiB;
};

void build(sim::Scenario &s, const Machine &m)
{
    s.version({{"majorversion", "7"}, {"minorversion", "1"}, {"buildnumber", std::to_string(m.build)}});
    s.platform({{"unique", "vorn_x86_ds"}, {"supportuart2", m.serial ? "yes" : "no"}});
    s.userSettings({{"enableRCPower", m.rcPower}});
    s.kernelFile("vorn_hw_version", m.model);
    s.kernelFile("vorn_hw_revision", m.revision);
    s.volume("/volume1", 64 * sim::MiB);
    s.updater(kUpdater);
    for (const auto &[name, content] : m.patch)
        s.file(std::string(kPatch) + "/" + name, content);
    s.bootPartition(2, {{"zImage", "kernel"}}, m.bootBytes);
    if (m.driver)
        s.biosDriver(m.board, m.commandResult);
    if (m.serial)
        s.serialLine();
}

sim::Result runB(sim::Scenario &s)
{
    return s.run({kUpdater, "-b", kPatch});
}

// Where the firmware's side looks for the record that the updater, not the
// user, switched RC power on.
constexpr char kMarker[] = "/var/.updater_enable_rcpower";

bool markerExists(const sim::Scenario &s)
{
    return s.read(kMarker).has_value();
}

TEST(Bios, StagedOnlyBelowTheLimitOfBoardAndModel)
{
    VORNSIM_REQUIRE_ROOT();
    const struct {
        int board;
        const char *model;
        int build;
        bool staged;
    } cases[] = {
        {2, "vornsim\n", 3000, false},   // limit 2656
        {2, "vornsim\n", 2656, false},
        {2, "vornsim\n", 2655, true},
        {2, "QL300+-j\n", 3000, true},   // limit 3761 for this model
        {2, "QL300+\n", 3760, true},
        {2, "QL300+\n", 3761, false},
        {2, "QL300x\n", 3000, false},    // the whole "QL300+" begins the name
        {0, "vornsim\n", 3761, false},
        {0, "vornsim\n", 3760, true},
        {0, "vornsim\n", 0, true},
        {0, "QL300+\n", 3760, true},     // any answer but 2: limit 3761, RC power
        {1, "vornsim\n", 3760, true},
        {3, "vornsim\n", 3761, false},
        {3, "vornsim\n", 3760, true},
        {-1, "vornsim\n", 3760, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " board " + std::to_string(c.board) + " build " +
                     std::to_string(c.build));
        sim::Scenario s;
        Machine m;
        m.board = c.board;
        m.model = c.model;
        m.build = c.build;
        m.rcPower = "yes";
        build(s, m);
        ASSERT_TRUE(s.ok()) << s.error();

        sim::Result r = runB(s);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(logged(r, "updater", "BIOS is up to date"), !c.staged) << describe(r);
        EXPECT_EQ(logged(r, "updater", "BIOS upgrade finished!"), c.staged) << describe(r);
        EXPECT_EQ(s.bootFile(2, "bios.ROM"), c.staged ? std::optional<std::string>("new bios")
                                                       : std::nullopt);
        // The RC power step belongs to boards that do not answer 2.
        EXPECT_EQ(logged(r, "updater", "Enable RC Power"), c.staged && c.board != 2);
        EXPECT_EQ(r.serial, "");
    }
}

TEST(Bios, ImageFollowsTheRevision)
{
    VORNSIM_REQUIRE_ROOT();
    const struct {
        const char *revision;
        sim::KeyValues patch;
        const char *staged;  // nullptr: the update fails with this message
        const char *message;
    } cases[] = {
        {"", {{"bios.ROM", "v1"}, {"bios_r2.ROM", "v2"}}, "v1", "Current HW Revision="},
        {"r2\n", {{"bios.ROM", "v1"}, {"bios_r2.ROM", "v2"}}, "v2", "Current HW Revision=r2"},
        {"r2\n", {{"bios.ROM", "v1"}}, nullptr, "BIOS upgrade needed file is not exist"},
        {"", {{"bios_r2.ROM", "v2"}}, nullptr, "Bios upgrade needed file does not existed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        sim::Scenario s;
        Machine m;
        m.revision = c.revision;
        m.patch = c.patch;
        m.rcPower = "yes";
        build(s, m);
        ASSERT_TRUE(s.ok()) << s.error();

        sim::Result r = runB(s);
        EXPECT_TRUE(logged(r, "updater", c.message)) << describe(r);
        EXPECT_EQ(s.bootFile(2, "bios.ROM"), c.staged ? std::optional<std::string>(c.staged)
                                                       : std::nullopt);
        EXPECT_EQ(r.status, c.staged ? 0 : 21) << describe(r);
        EXPECT_EQ(logged(r, "updater", "fail to upgrade BIOS"), !c.staged) << describe(r);
    }
}

TEST(Bios, FailuresBeforeTheCopyTouchNothing)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    Machine m;
    m.driver = false;
    build(s, m);
    ASSERT_TRUE(s.ok()) << s.error();
    auto update = [&] {
        return s.runBody([] {
            if (chdir(kPatch) != 0)
                return 2;
            return UPDTUpdateBios() == -1 ? 0 : 1;
        });
    };

    s.version({{"majorversion", "7"}});
    sim::Result r = update();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(logged(r, "updater", "Failed to get build number")) << describe(r);

    s.version({{"buildnumber", "3000"}});
    s.kernelFile("vorn_hw_version", "");
    r = update();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(logged(r, "updater", "Failed to get HW version")) << describe(r);

    // An unreadable revision means the first one, whose image the patch has.
    s.kernelFile("vorn_hw_version", "vornsim\n");
    r = s.runBody([] {
        if (chdir(kPatch) != 0 || unlink("/proc/sys/kernel/vorn_hw_revision") != 0)
            return 2;
        return UPDTUpdateBios() == -1 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(logged(r, "updater", "find no hw revision file, assuming the first revision."))
        << describe(r);
    EXPECT_TRUE(logged(r, "updater", "Read vornbios fail!")) << describe(r);

    EXPECT_EQ(s.bootFile(2, "bios.ROM"), std::nullopt);
}

// RC power off in the user's settings: the update switches it on and leaves
// the marker; a failed update's rollback switches it off and removes it. On
// serial-line models the bytes go to /dev/ttyS1, on others to the driver.
TEST(Bios, RCPowerIsSwitchedOnAndBackOff)
{
    VORNSIM_REQUIRE_ROOT();
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial line" : "BIOS driver");
        sim::Scenario s;
        Machine m;
        m.serial = serial;
        build(s, m);
        ASSERT_TRUE(s.ok()) << s.error();

        sim::Result r = runB(s);
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(logged(r, "updater", "Set RCpower on")) << describe(r);
        EXPECT_EQ(r.serial, serial ? "q" : "");
        EXPECT_EQ(s.biosCommands(), serial ? "" : "command=0x5500 length=0 data=\n");
        EXPECT_TRUE(markerExists(s));
        EXPECT_EQ(s.bootFile(2, "bios.ROM"), "new bios");

        // The board now needs an image the patch lacks.
        s.kernelFile("vorn_hw_revision", "r2\n");
        r = runB(s);
        EXPECT_EQ(r.status, 21) << describe(r);
        EXPECT_TRUE(logged(r, "updater", "Set RCPower off")) << describe(r);
        EXPECT_FALSE(logged(r, "updater", "fail to rollback bios")) << describe(r);
        EXPECT_EQ(r.serial, serial ? "p" : "");
        EXPECT_EQ(s.biosCommands(), serial ? ""
                                           : "command=0x5500 length=0 data=\n"
                                             "command=0x5600 length=0 data=\n");
        EXPECT_FALSE(markerExists(s));
    }
}

TEST(Bios, RollbackRemovesTheImageOnlyWhenItSwitchedRCPowerOn)
{
    VORNSIM_REQUIRE_ROOT();
    const struct {
        const char *rcPower;
        const char *sentOn, *sentOff;
        int result;
        bool stagedAfter;
    } cases[] = {
        {"no", "q", "p", 1, false},
        {"yes", "", "", 0, true},
        // Only "no" exactly.
        {"No", "", "", 0, true},
        {"nope", "", "", 0, true},
        {"n", "", "", 0, true},
        {"", "", "", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rcPower);
        sim::Scenario s;
        Machine m;
        m.rcPower = c.rcPower;
        build(s, m);
        ASSERT_TRUE(s.ok()) << s.error();
        sim::Result r = runB(s);
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.serial, c.sentOn);
        EXPECT_EQ(markerExists(s), c.result == 1);

        r = s.runBody([] {
            if (VORNBoot2Mount() != 0)
                return 99;
            const int rc = UPDTRollbackBios();
            VORNBoot2Umount();
            return rc;
        });
        EXPECT_EQ(r.status, c.result) << describe(r);
        EXPECT_EQ(r.serial, c.sentOff);
        EXPECT_FALSE(markerExists(s));
        EXPECT_EQ(s.bootFile(2, "bios.ROM").has_value(), c.stagedAfter);
        EXPECT_EQ(logged(r, "updater", std::string("Can't remove ") + kMarker), c.result == 0)
            << describe(r);
    }
}

TEST(Bios, RefusedCommandLeavesNoMarker)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    Machine m;
    m.serial = false;
    m.commandResult = -1;
    build(s, m);
    ASSERT_TRUE(s.ok()) << s.error();

    sim::Result r = runB(s);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "Failed to set RCPower to on")) << describe(r);
    EXPECT_FALSE(markerExists(s));
    EXPECT_EQ(s.bootFile(2, "bios.ROM"), "new bios");
}

// A copy that ran out of room must not leave part of an image for the
// firmware; -b then reports the failure and undoes the RC power step.
TEST(Bios, FailedCopyLeavesNoPartialImage)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    Machine m;
    m.bootBytes = 1 * sim::MiB;
    m.patch = {{"bios.ROM", std::string(2 * sim::MiB, 'b')}};
    build(s, m);
    ASSERT_TRUE(s.ok()) << s.error();

    sim::Result r = runB(s);
    EXPECT_EQ(r.status, 21) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "Failed to move bios rom, Err[1]")) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "fail to upgrade BIOS")) << describe(r);
    EXPECT_FALSE(s.bootFile(2, "bios.ROM").has_value()) << "a partial image was left";
    EXPECT_EQ(r.serial, "qp");
    EXPECT_FALSE(markerExists(s));
}

// An image renamed into place whose partition then fails to sync is not
// known to be whole: -b fails, and its rollback, with boot partition 2
// mounted again, takes the image away rather than looking into an empty
// mount point.
TEST(Bios, ImageWhoseSyncFailedIsTakenAway)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    build(s, Machine{});
    ASSERT_TRUE(s.ok()) << s.error();
    bool renamed = false, failed = false;
    s.onEvent([&](size_t, const std::string &event) {
        renamed = renamed || (event.starts_with("rename ") && event.ends_with(" /tmp/bootmnt/bios.ROM"));
        if (renamed && !failed && event == "syncfs /tmp/bootmnt") {
            failed = true;
            return sim::Answer::fail(EIO);
        }
        return sim::Answer::go();
    });
    sim::Result r = runB(s);
    ASSERT_TRUE(failed) << describe(r);
    EXPECT_EQ(r.status, 21) << describe(r);
    EXPECT_FALSE(s.bootFile(2, "bios.ROM").has_value()) << describe(r);
    EXPECT_FALSE(logged(r, "updater", "fail to rollback bios")) << describe(r);
    EXPECT_FALSE(markerExists(s));
}

TEST(Bios, DirectoryThatCannotBeEnteredEndsWith3)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    build(s, Machine{});
    ASSERT_TRUE(s.ok()) << s.error();
    sim::Result r = s.run({kUpdater, "-b", "/volume1/none"});
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "fail to chdir, errno = 2, No such file or directory"))
        << describe(r);
    EXPECT_EQ(r.serial, "");
}

} // namespace
