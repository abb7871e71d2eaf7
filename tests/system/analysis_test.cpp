// Patch inspection in a simulated appliance: the gate of an update run
// (version records, age and package rules, model identity, the system found
// on the disk of a network installation), the on-disk check of "updater -d",
// the space checks and the system-disk queries.
#include "analysis.h"
#include "scenario.hpp"
#include "system_test_util.hpp"
#include "updater.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// The gate runs with this as its working directory, and gateAppliance writes the patch's VERSION
// here.
constexpr char kPatchDir[] = "/volume1/upd@te";
// The full updater binary. Only the tests that run the whole program install it, through
// s->updater.
constexpr char kUpdater[] = "/volume1/upd@te/updater";
// A marker value rather than a real one: `with` drops any key that ends up holding it, so a case
// can delete a key from a base record.
constexpr char kAbsent[] = "<absent>";

// The running system's model identity, which the gate compares with the patch's "unique". With
// "supportraid" set to "no", the system partition is looked up through the sfdisk lines rather
// than "/dev/md0", as the Space test shows.
const sim::KeyValues kPlatform = {{"unique", "vorn_x86_ds"}, {"supportraid", "no"}};
// Build 7321 of 7.1 is older than the patch's 7400, so the base case is an accepted update and
// each case changes only what it tests.
const sim::KeyValues kSystem = {{"majorversion", "7"}, {"minorversion", "1"}, {"buildphase", "0"},
                                {"buildnumber", "7321"}};
// The sizes let the base patch pass every space check. An extractsize of 100000 fits the 361431
// KiB of kGrowableDisk, and 1000 KiB of packages need far less than the 64 MiB volume.
const sim::KeyValues kPatch = {{"unique", "vorn_x86_ds"},   {"majorversion", "7"},
                               {"minorversion", "2"},       {"buildphase", "1"},
                               {"productversion", "7.2"},   {"buildnumber", "7400"},
                               {"extractsize", "100000"},   {"packageextractsize", "1000"},
                               {"indexdbextractsize", "10"}, {"vornhdpackimgextractsize", "10"}};
// A first partition of "/dev/sda" that the new system grows to 361431 KiB.
const std::vector<std::pair<int, std::string>> kGrowableDisk = {
    {1, "/dev/sda1 2048 532129 530082 83"}, {3, "/dev/sda3 1333332 9999999 8666668 fd"}};

// The text that opens the message of a package refusal. The expected package names follow it,
// joined by "<br>".
const std::string kPackageHeader =
    "<span style=\"color:red\">The following installed packages are not supported in Orvo 6.0. "
    "You must uninstall/disable the packages below before upgrading to Orvo 6.0.</span><br><br>";

// base with changes applied: a changed key keeps its place, a new one is
// appended, kAbsent removes it.
sim::KeyValues with(sim::KeyValues base, const sim::KeyValues &changes)
{
    // Changes apply in order, so when a key is repeated in changes, its last value wins.
    for (const auto &change : changes) {
        // A linear search for the first entry with the same key; the order of the base is kept.
        auto it = std::find_if(base.begin(), base.end(),
                               [&](const auto &kv) { return kv.first == change.first; });
        // An unknown key is appended even when its value is kAbsent. The erase below then removes
        // it again.
        if (it == base.end())
            base.push_back(change);
        else
            it->second = change.second;
    }
    // Removal comes after all changes are applied. For example, with(kPatch, {{"unique",
    // kAbsent}}) leaves nine of the ten keys, in their original order.
    std::erase_if(base, [](const auto &kv) { return kv.second == kAbsent; });
    return base;
}

// A system of the last build too old for a direct update.
sim::KeyValues tooOld(const char *major, const char *minor)
{
    // These are changes, not a whole record: merged into kSystem, they keep its buildphase and
    // replace major, minor and build. For example, tooOld("4", "2") gives 4.2 build 5564.
    return {{"majorversion", major}, {"minorversion", minor}, {"buildnumber", "5564"}};
}

// Every key is mapped to kAbsent, so with(base, allAbsent(base)) is empty and gateAppliance leaves
// the patch directory without a VERSION.
sim::KeyValues allAbsent(sim::KeyValues keys)
{
    for (auto &kv : keys)
        kv.second = kAbsent;
    return keys;
}

// The record is written as KEY="VALUE" lines, each ending in a newline. For example,
// {{"buildnumber", "7400"}} becomes buildnumber="7400" and a newline.
std::string keyValueText(const sim::KeyValues &keys)
{
    std::string text;
    for (const auto &[k, v] : keys)
        text += k + "=\"" + v + "\"\n";
    return text;
}

// This is the exact content expected in UPDT_MESSAGE_FILE, including the trailing newline.
std::string extramsg(const std::string &text)
{
    return "extramsg=\"" + text + "\"\n";
}

// The updater mounts the system partition on "/tmpRoot"; the tests use this to catch a mount left
// behind.
bool rootMounted()
{
    std::ifstream mounts("/proc/mounts");
    // The spaces on both sides match the mount-point field exactly, so "/tmpRoot/x" or "/tmpRootX"
    // would not count.
    for (std::string line; std::getline(mounts, line);)
        if (line.find(" /tmpRoot ") != std::string::npos)
            return true;
    // A /proc/mounts that cannot be opened also reads as not mounted.
    return false;
}

// The gate run inside the appliance from the patch directory; 100 when it
// left "/tmpRoot" mounted.
int analyzeInside(bool network)
{
    // The global setting and the argument are set to the same mode, so both views of the run
    // agree.
    gSettings.networkInstall = network;
    // 101 marks a failed chdir. It differs from every result the cases expect, so such a failure
    // cannot pass as one.
    if (chdir(kPatchDir) != 0)
        return 101;
    // The record the analysis fills is not looked at; only the return value and its side effects
    // are checked.
    UPDT_PATCH_VERSION patch;
    const int rc = UPDTAnalyzePatch(network, &patch);
    // The mount check runs after the analysis, and a leftover mount replaces whatever result it
    // gave.
    return rootMounted() ? 100 : rc;
}

// ---- the gate of an update run -------------------------------------------

constexpr int kNoDisk = -1;    // no system partition device at all
// A disk build is a positive number, so neither marker can clash with a real build.
constexpr int kEmptyDisk = 0;  // a system partition without a system

// A case for the gate, built with designated initializers. The defaults describe a plain,
// accepted, local update with no message and no packages.
struct GateCase {
    // A label used for SCOPED_TRACE; it is not passed to the code under test.
    const char *what;
    sim::KeyValues system = {};   // changes to the running system's VERSION
    sim::KeyValues patch = {};    // changes to the patch's VERSION
    sim::KeyValues platform = {}; // changes to the running system's vorninfo.conf
    // Each name becomes an empty "/var/packages/NAME/enabled" file, which marks that package as
    // enabled.
    std::vector<const char *> packages = {};
    bool network = false;
    int disk = kEmptyDisk;        // else the build of the system on the disk
    // The expected status of analyzeInside: 0 means accepted, other values are the gate's error
    // numbers.
    int result = 0;
    std::string message = {};        // "extramsg", empty: none
    const char *updateLog = nullptr; // line of an accepted patch
};

// Builds a fresh appliance for one case. The volume kind comes from the test parameter, so every
// case runs on each kind.
std::unique_ptr<sim::Scenario> gateAppliance(const GateCase &c, unsigned volumeKind)
{
    auto s = std::make_unique<sim::Scenario>();
    s->platform(with(kPlatform, c.platform));
    s->version(with(kSystem, c.system));
    // The 64 MiB volume leaves the package space check well satisfied in every case.
    s->volume("/volume1", 64 * sim::MiB, volumeKind);
    // The sfdisk lines are set even for local runs: the root-archive space check reads them, and
    // the "does not fit" case depends on their 361431 KiB.
    s->sfdisk(kGrowableDisk);
    const sim::KeyValues patch = with(kPatch, c.patch);
    // An empty record comes only from allAbsent. The directory must still exist, or the chdir
    // would fail with 101 instead of the gate's own 7.
    if (patch.empty())
        s->directory(kPatchDir);
    else
        s->file(std::string(kPatchDir) + "/VERSION", keyValueText(patch));
    // A package directory exists only for names given in the case.
    for (const char *package : c.packages)
        s->file(std::string("/var/packages/") + package + "/enabled", "");
    // A system partition device is created only for network installations, where the gate looks at
    // the system on the disk. Local runs never get one.
    if (c.network) {
        s->networkInstall(true);
        // kEmptyDisk gives "/dev/sda1" with no files; a build gives it a VERSION record and the
        // same platform record as the running system.
        if (c.disk == kEmptyDisk)
            s->systemPartition("/dev/sda1", {});
        else if (c.disk != kNoDisk)
            s->systemPartition(
                "/dev/sda1",
                {{"etc.defaults/VERSION", keyValueText(with(kSystem, {{"buildnumber", std::to_string(c.disk)}}))},
                 {"etc.defaults/vorninfo.conf", keyValueText(kPlatform)}});
    }
    // The scenario is returned unchecked; callers assert s->ok() before they run anything.
    return s;
}

// The gate runs on both kinds of volume.
class Gate : public ::testing::TestWithParam<unsigned> {};

// Each TEST_P below runs once per entry of kVolumeKinds, named by volumeKindName.
INSTANTIATE_TEST_SUITE_P(VolumeKinds, Gate, kVolumeKinds, volumeKindName);

TEST_P(Gate, RefusesWithTheErrorNumberAndTellsTheUserWhy)
{
    VORNSIM_REQUIRE_ROOT();
    // In "packages at 5565" the message names two of the three enabled packages, spelled and
    // ordered differently from their directories. "unique in other case" passes, so the model
    // comparison ignores case. In the first network case, the same build and an enabled package
    // are accepted.
    const GateCase cases[] = {
        {.what = "patch without VERSION", .patch = allAbsent(kPatch), .result = 7},
        {.what = "patch without unique", .patch = {{"unique", kAbsent}}, .result = 9},
        {.what = "patch build not a number", .patch = {{"buildnumber", "x7400"}}, .result = 7},
        {.what = "patch minor too long", .patch = {{"minorversion", "12345"}}, .result = 7},
        {.what = "system major 0", .system = {{"majorversion", "0"}, {"minorversion", "99"}}, .result = 6},
        {.what = "system without buildphase", .system = {{"buildphase", kAbsent}}, .result = 6},
        {.what = "system without unique", .platform = {{"unique", kAbsent}}, .result = 8},
        {.what = "root archive does not fit", .patch = {{"extractsize", "351192"}}, .result = 16,
         .message = "System volume is insufficient to extract upgrade patch, please backup all files "
                    "and restore to factory default."},
        {.what = "system major 1", .system = {{"majorversion", "1"}, {"buildnumber", "5000"}}, .result = 13},
        {.what = "patch major 1", .patch = {{"majorversion", "1"}}, .result = 13},
        {.what = "version 200", .system = tooOld("2", "0"), .result = 20,
         .message = "Please upgrade to Orvo 2.1 first."},
        {.what = "version 201", .system = tooOld("2", "1"), .result = 20,
         .message = "Please upgrade to Orvo 4.3 first."},
        {.what = "version 402", .system = tooOld("4", "2"), .result = 20,
         .message = "Please upgrade to Orvo 4.3 first."},
        {.what = "version 403", .system = tooOld("4", "3"), .result = 20,
         .message = "Please upgrade to Orvo 5.0 first."},
        {.what = "version 499", .system = tooOld("4", "199"), .result = 20,
         .message = "Please upgrade to Orvo 5.0 first."},
        {.what = "version 500", .system = tooOld("5", "0"), .result = 20,
         .message = "Please upgrade to Orvo 5.2-5565 first."},
        {.what = "packages at 5565", .system = {{"buildnumber", "5565"}},
         .packages = {"Asterisk", "IDrive", "Unknown"}, .result = 20,
         .message = kPackageHeader + "iDrive<br>Asterisk"},
        {.what = "package at 7277", .system = {{"buildnumber", "7277"}}, .packages = {"LoadBalancer"},
         .result = 20, .message = kPackageHeader + "LoadBalancer"},
        {.what = "package at 7278", .system = {{"buildnumber", "7278"}}, .packages = {"IDrive"},
         .updateLog = "Upgrade from version 7.1.0.7278 to version 7.2.7400"},
        {.what = "system with product version", .system = {{"productversion", "7.1"}},
         .updateLog = "Upgrade from version 7.1.7321 to version 7.2.7400"},
        {.what = "same build", .system = {{"buildnumber", "7400"}}, .result = 10},
        {.what = "older patch", .patch = {{"buildnumber", "7320"}}, .result = 10},
        {.what = "unique in other case", .patch = {{"unique", "VORN_x86_DS"}}},
        {.what = "other model", .patch = {{"unique", "vorn_arm_ds"}}, .result = 12},
        {.what = "network: old system, same build, packages", .system = {{"buildnumber", "5564"}},
         .patch = {{"buildnumber", "5564"}}, .packages = {"IDrive"}, .network = true},
        {.what = "network: no system partition", .network = true, .disk = kNoDisk, .result = 5},
        {.what = "network: older system on disk", .network = true, .disk = 7399},
        {.what = "network: same build on disk", .network = true, .disk = 7400},
        {.what = "network: newer system on disk", .network = true, .disk = 7401, .result = 10},
    };
    for (const GateCase &c : cases) {
        // The label is attached to every failure in this iteration, so a failing row can be found
        // in the table.
        SCOPED_TRACE(c.what);
        // Each case gets its own scenario, so no files or mounts carry over to the next one.
        auto s = gateAppliance(c, GetParam());
        // A scenario that cannot be built stops the whole test, rather than reporting a wrong
        // status for each case.
        ASSERT_TRUE(s->ok()) << s->error();
        // The lambda runs inside the simulated appliance, and its return value becomes r.status.
        sim::Result r = s->runBody([&c] { return analyzeInside(c.network); });
        EXPECT_EQ(r.status, c.result) << describe(r);

        // A case with no message expects no file at all, not an empty one: nullopt and an empty
        // optional are compared as different.
        EXPECT_EQ(s->read(UPDT_MESSAGE_FILE),
                  c.message.empty() ? std::nullopt : std::optional(extramsg(c.message)));

        // A missing update log is read as empty, so the searches below still work.
        const std::string log = s->read(UPDT_UPDATE_LOG).value_or("");
        if (c.updateLog) {
            // The leading tab and trailing newline make the expected text match a whole field of a
            // log line, not part of a longer version string.
            EXPECT_NE(log.find(std::string("\t") + c.updateLog + "\n"), std::string::npos) << log;
        } else if (c.result != 0 && c.result != 12 && !c.network) {
            // Refused by the version rules or before them.
            EXPECT_EQ(log.find("Upgrade from"), std::string::npos) << log;
        }
    }
}

// The refusal line of an update run ends in the text of the errno that the
// inspection left: none of the program's own calls before it (the run lock,
// the look for leftovers on the volume) shows there.
TEST_P(Gate, TheRefusalLineShowsTheErrnoTheInspectionLeft)
{
    VORNSIM_REQUIRE_ROOT();
    // Three refusals, each found by a different rule, are run through the full program.
    const GateCase cases[] = {
        {.what = "older patch", .patch = {{"buildnumber", "7320"}}, .result = 10},
        {.what = "other model", .patch = {{"unique", "vorn_arm_ds"}}, .result = 12},
        {.what = "patch major 1", .patch = {{"majorversion", "1"}}, .result = 13},
    };
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.what);
        auto s = gateAppliance(c, GetParam());
        // The full program is installed here; the gate tests above call the analysis directly.
        s->updater(kUpdater);
        ASSERT_TRUE(s->ok()) << s->error();
        // The updater runs with no arguments from the scenario, so this covers its normal update
        // path up to the refusal.
        const sim::Result r = s->run({kUpdater});
        EXPECT_EQ(r.status, c.result) << describe(r);
        // ", Success" is the C library's text for errno 0. The refusal line must show that the
        // inspection ended with errno at 0.
        EXPECT_TRUE(logged(r, "updater", "fail to analyze, error = " + std::to_string(c.result) + ", Success"))
            << describe(r);
    }
}

TEST_P(Gate, LogsWhatItCompared)
{
    VORNSIM_REQUIRE_ROOT();
    // Only the model differs, so the run reaches the model check and logs both builds and both
    // "unique" values.
    auto s = gateAppliance({.what = "", .patch = {{"unique", "vorn_arm_ds"}}}, GetParam());
    sim::Result r = s->runBody([] { return analyzeInside(false); });
    EXPECT_EQ(r.status, 12);
    EXPECT_TRUE(logged(r, "updater", "orgBuildNumber = 7321, newBuildNumber=7400")) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "Org Unique = [vorn_x86_ds], New Unique=[vorn_arm_ds]")) << describe(r);

    // A major version of 0 fails the check of the system's own record. Its log line lists build,
    // major and minor, in that order: 9, 0, 7.
    s = gateAppliance({.what = "", .system = {{"majorversion", "0"}, {"minorversion", "7"}, {"buildnumber", "9"}}},
                      GetParam());
    r = s->runBody([] { return analyzeInside(false); });
    EXPECT_EQ(r.status, 6);
    EXPECT_TRUE(logged(r, "updater_util", "bad buildnumber or version of system in [/]: 9, 0, 7")) << describe(r);
}

// ---- the on-disk check of "updater -d DIR" -------------------------------

TEST(DiskCheck, ComparesTheSystemOnTheDiskWithThePatchAndUnmounts)
{
    VORNSIM_REQUIRE_ROOT();
    // With "supportraid" set to "yes", the system partition is "/dev/md0", so this check is tested
    // on the RAID path.
    const sim::KeyValues raid = with(kPlatform, {{"supportraid", "yes"}});
    const struct {
        const char *what;
        int disk;            // build on the disk, kEmptyDisk, or kNoDisk
        bool patchVersion;   // DIR holds a VERSION
        // The expected exit status of the shell wrapper below, which returns 100 if "/tmpRoot" was
        // left mounted.
        int status;
    } cases[] = {
        {"older system on the disk", 7321, true, 0},
        {"same build on the disk", 7400, true, 0},
        {"newer system on the disk", 7500, true, 10},
        {"no system on the disk", kEmptyDisk, false, 0},
        {"patch directory without VERSION", 7321, false, 7},
        {"no system partition", kNoDisk, true, 5},
    };
    // An empty disk passes even without a patch VERSION, while a disk that holds a system and a
    // patch without one gives 7. So the patch record is read only when there is a system to
    // compare with.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new scenario per case on the stack, torn down at the end of each iteration.
        sim::Scenario s;
        s.platform(raid);
        s.version(kSystem);
        s.networkInstall(true);
        s.volume("/volume1", 64 * sim::MiB);
        s.updater(kUpdater);
        if (c.patchVersion)
            s.file("/volume1/patch/VERSION", keyValueText(kPatch));
        else
            s.directory("/volume1/patch");
        if (c.disk == kEmptyDisk)
            s.systemPartition("/dev/md0", {});
        else if (c.disk != kNoDisk)
            s.systemPartition(
                "/dev/md0",
                {{"etc.defaults/VERSION", keyValueText(with(kSystem, {{"buildnumber", std::to_string(c.disk)}}))},
                 {"etc.defaults/vorninfo.conf", keyValueText(raid)}});
        ASSERT_TRUE(s.ok()) << s.error();

        // rc is saved before grep runs, since grep would overwrite $?. A mount left behind turns
        // any status into 100.
        sim::Result r = s.run({"/bin/sh", "-c",
                               std::string(kUpdater) + " -d /volume1/patch; rc=$?; "
                                                       "grep -q ' /tmpRoot ' /proc/mounts && exit 100; exit $rc"});
        EXPECT_EQ(r.status, c.status) << describe(r);
        // Status 5 must also come with the log line naming the failed mount.
        if (c.status == 5) {
            EXPECT_TRUE(logged(r, "updater", "fail to mount root partition at /tmpRoot")) << describe(r);
        }
    }
}

// ---- space checks --------------------------------------------------------

struct VolumeCase {
    const char *what;
    std::vector<std::tuple<const char *, uint64_t, unsigned>> volumes; // path, KiB, flags
    // The expected return of both checks: -1 refuses, 0 passes.
    int result;
    const char *find; // the "Find" line's text after the tag, nullptr: none
};

// The volumes' space checks run on both kinds of volume.
class VolumeSpace : public ::testing::TestWithParam<unsigned> {};

INSTANTIATE_TEST_SUITE_P(VolumeKinds, VolumeSpace, kVolumeKinds, volumeKindName);

TEST_P(VolumeSpace, APackageSetNeedsTwiceItsSizeOnOneInternalVolume)
{
    VORNSIM_REQUIRE_ROOT();
    // 300000 KiB of packages need more than 600000 KiB free.
    constexpr uint64_t kExact = 600000, kMore = 600004; // whole pages of tmpfs, blocks of ext4
    // Per these rows, the check needs strictly more than twice the package size on one writable
    // internal volume. Read-only volumes are left out even when roomy. "Find" counts writable
    // volumes, external ones included, and with no internal volume nothing is logged and the check
    // passes.
    const VolumeCase cases[] = {
        {"exactly twice free", {{"/volume1", kExact, sim::ReadWrite}}, -1,
         " Find [1] internal volume, external volume count= [0]"},
        {"a page more free", {{"/volume1", kMore, sim::ReadWrite}}, 0,
         " Find [1] internal volume, external volume count= [0]"},
        {"only a USB volume", {{"/volumeUSB1", 1024, sim::ReadWrite}}, 0, nullptr},
        {"no volume", {}, 0, nullptr},
        {"read-only volume1, roomy volume2",
         {{"/volume1", kMore, sim::ReadOnly}, {"/volume2", kMore, sim::ReadWrite}}, 0,
         " Find [1] internal volume, external volume count= [0]"},
        {"read-only roomy volume1, small volume2",
         {{"/volume1", kMore, sim::ReadOnly}, {"/volume2", kExact, sim::ReadWrite}}, -1,
         " Find [1] internal volume, external volume count= [0]"},
        {"room on the second internal volume",
         {{"/volume1", kExact, sim::ReadWrite}, {"/volume2", kMore, sim::ReadWrite}}, 0,
         " Find [2] internal volume, external volume count= [0]"},
        {"room only on external volumes",
         {{"/volumeUSB1", kMore, sim::ReadWrite}, {"/volume1", 1024, sim::ReadWrite},
          {"/volumeSATA1", kMore, sim::ReadWrite}, {"/volumeX1", kMore, sim::ReadWrite}}, -1,
         " Find [4] internal volume, external volume count= [3]"},
    };
    for (const VolumeCase &c : cases) {
        SCOPED_TRACE(c.what);
        sim::Scenario s;
        for (const auto &[path, kib, flags] : c.volumes)
            s.volume(path, kib * sim::KiB, flags | GetParam());
        ASSERT_TRUE(s.ok()) << s.error();
        struct statvfs st;
        if (!c.volumes.empty()) {
            // The statvfs check makes sure the simulator really gives the first volume exactly the
            // stated free KiB, which the threshold rows depend on. Other volumes are not checked.
            ASSERT_EQ(statvfs(s.hostPath(std::get<0>(c.volumes[0])).c_str(), &st), 0);
            ASSERT_EQ(st.f_bavail * st.f_frsize / 1024, std::get<1>(c.volumes[0]));
        }

        sim::Result r = s.runBody([] {
            // The record is zero-filled and only the package size is set, so no other field
            // affects the two checks.
            UPDT_PATCH_VERSION patch = {};
            patch.packageextractsize = 300000;
            const int update = CheckPackageSize(&patch);
            const int precheck = CheckPackageSizeFullVolume(&patch);
            // When the checks agree, their result is masked to an exit status, so -1 becomes 255.
            // When they disagree, the run returns 100, which no row expects.
            return update == precheck ? update & 0xff : 100;
        });
        // The same mask applied to the expectation: -1 is compared as 255.
        EXPECT_EQ(r.status, c.result & 0xff) << describe(r);
        for (const char *unit : {"updater", "updater_util"}) {
            // Each unit logs under its own tag, and both "err=" lines must carry the unmasked
            // result, such as -1.
            const std::string tag = unit == std::string("updater") ? "CheckPackageSize" : "CheckPackageSizeFullVolume";
            EXPECT_TRUE(logged(r, unit, tag + ", err=" + std::to_string(c.result))) << describe(r);
            if (c.find) {
                EXPECT_TRUE(logged(r, unit, "[" + tag + "]" + c.find)) << describe(r);
            }
        }
        // Rows without a "Find" line expect none in any log text, from either check.
        if (!c.find) {
            for (const std::string &text : r.logTexts())
                EXPECT_EQ(text.find(" Find ["), std::string::npos) << text;
        }
        // Only the update run's check tells the user.
        EXPECT_EQ(s.read(UPDT_MESSAGE_FILE),
                  c.result == 0 ? std::nullopt
                                : std::optional(extramsg("Insufficient capacity for update. Please make sure "
                                                         "the volume has at least 586.00 MB available.")));
    }
}

TEST(Space, TheSystemPartitionHoldsTheRootArchiveWithAMargin)
{
    VORNSIM_REQUIRE_ROOT();
    const struct {
        const char *what;
        bool raid;
        uint64_t md0;   // bytes of "/dev/md0", 0: none
        std::vector<std::pair<int, std::string>> sfdisk;
        // KiB of the root archive. Per the rows it fits when extract plus 10240 is at most the
        // partition size: 2086912 + 10240 = 2097152 fits 2 GiB, and 2087000 needs 2097240.
        int64_t extract;
        // The expected return: 1 fits, 0 does not.
        int fits;
        // The exact syslog lines expected. The size check at the end of the loop allows no others.
        std::vector<std::string> lines;
    } cases[] = {
        {"RAID 2 GiB", true, 2 * sim::GiB, {}, 2087000, 0,
         {"System Partition is not sufficient. (2097152 < 2097240)"}},
        {"RAID 2 GiB, largest archive", true, 2 * sim::GiB, {}, 2086912, 1, {}},
        {"RAID without md0", true, 0, {}, 1, 0, {"Failed to open [/dev/md0]"}},
        {"growable partition", false, 0, kGrowableDisk, 351191, 1, {}},
        {"growable partition, archive too big", false, 0, kGrowableDisk, 351192, 0,
         {"System Partition is not sufficient. (361431 < 361432)"}},
        {"third partition too early", false, 0,
         {{1, "/dev/sda1 2048 532129 530082 83"}, {3, "/dev/sda3 1333331 9999999 8666669 fd"}}, 351191, 0,
         {"System Partition is not resizeable. (1333331)", "System Partition is not sufficient. (265041 < 361431)"}},
        {"other first partition size", false, 0,
         {{1, "/dev/sda1 2048 532047 530000 83"}, {3, "/dev/sda3 1333332 9999999 8666668 fd"}}, 254760, 1, {}},
        {"small growable partition", false, 0,
         {{1, "/dev/sda1 2048 275089 273042 83"}, {3, "/dev/sda3 1333332 9999999 8666668 fd"}}, 351191, 1, {}},
        {"no first partition", false, 0, {{3, "/dev/sda3 1333332 9999999 8666668 fd"}}, 1, 0,
         {"RCPartitionConfigs(/dev/sda1) failed"}},
        {"no third partition", false, 0, {{1, "/dev/sda1 2048 532129 530082 83"}}, 254801, 1,
         {"RCPartitionConfigs(/dev/sda3) failed"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sim::Scenario s;
        // Only "supportraid" is set; it picks "/dev/md0" or the sfdisk lines as the place to look.
        s.platform({{"supportraid", c.raid ? "yes" : "no"}});
        // A zero md0 means no device at all, which gives the open failure in the "RAID without
        // md0" row.
        if (c.md0)
            s.systemPartition("/dev/md0", {}, c.md0);
        s.sfdisk(c.sfdisk);
        ASSERT_TRUE(s.ok()) << s.error();
        // The extract size is copied into a plain local so the lambda can capture it by value.
        const int64_t extract = c.extract;
        sim::Result r = s.runBody([extract] { return UPDTCheckSystemPartitionSize(extract); });
        EXPECT_EQ(r.status, c.fits) << describe(r);
        for (const std::string &line : c.lines)
            EXPECT_TRUE(logged(r, "updater", line)) << describe(r);
        // The count check makes the expected lines exhaustive: an extra log line fails the case.
        EXPECT_EQ(r.syslog.size(), c.lines.size()) << describe(r);
    }
}

// ---- mounting the system partition ---------------------------------------

TEST(RootMount, MountsOnceAndUnmountsInEitherMode)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    // The marker file proves the mount shows the partition's contents, not an empty directory.
    s.systemPartition("/dev/sda1", {{"marker", "on the disk"}});
    ASSERT_TRUE(s.ok()) << s.error();
    // Both modes are run in the same scenario; each run leaves nothing mounted behind it.
    for (const int network : {0, 1}) {
        sim::Result r = s.runBody([network] {
            gSettings.networkInstall = network;
            // Each failed step sets its own bit, so a nonzero status shows which steps failed.
            int bad = UPDTMountRootPartition("/dev/sda1") != 0;
            bad |= (access("/tmpRoot/marker", F_OK) != 0) << 1;
            // A second mount of the same device while mounted must return 0, with the "already
            // mounted" line checked below.
            bad |= (UPDTMountRootPartition("/dev/sda1") != 0) << 2;
            UPDTUmount("/tmpRoot");
            bad |= rootMounted() << 3;
            // A device that was never created must fail to mount and log the failure.
            bad |= (UPDTMountRootPartition("/dev/sdb1") == 0) << 4;
            return bad;
        });
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(logged(r, "updater", "already mounted. dev=/dev/sda1, path=/tmpRoot")) << describe(r);
        EXPECT_TRUE(logged(r, "updater", "mount root partition failed. devPath=/dev/sdb1, path=/tmpRoot"))
            << describe(r);
    }
}

// What the shell reads back from a quoted value is the value itself.
TEST(Shell, QuotedValuesReachTheCommandUnchanged)
{
    const struct {
        const char *value;
        const char *quoted;
    } cases[] = {
        {"/volume1/upd@te", "/volume1/upd@te"},
        {"-x,y=1:2%+", "-x,y=1:2%+"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"", "''"},
        {"$(echo hi);`id` *\n", "'$(echo hi);`id` *\n'"},
    };
    for (const auto &c : cases) {
        const std::string quoted = UPDTShellQuote(c.value);
        EXPECT_EQ(quoted, c.quoted);
        // printf '%s' prints its argument as it is, with no escapes and no added newline, so the
        // output is exactly what the shell parsed.
        FILE *out = popen(("printf '%s' " + quoted).c_str(), "r");
        ASSERT_NE(out, nullptr);
        std::string echoed;
        for (int ch; (ch = fgetc(out)) != EOF;)
            echoed += static_cast<char>(ch);
        // A zero from pclose means the command parsed and printf exited with 0.
        EXPECT_EQ(pclose(out), 0);
        EXPECT_EQ(echoed, c.value);
    }
}

// A command that fails is never reported as a success, also by an updater
// started with SIGCHLD ignored, whose children the kernel reaps before
// their status can be read: then the helpers report a failure.
TEST(Shell, FailingCommandIsNeverReportedAsSuccess)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    // Both runs share one scenario; SIGCHLD is set to ignored inside the body of the second.
    for (const bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGCHLD ignored" : "SIGCHLD by default");
        sim::Result r = s.runBody([ignored] {
            if (ignored)
                signal(SIGCHLD, SIG_IGN);
            // The raw wait status. It is decoded below into the exit code, with -1 kept as is and
            // -2 for a run that did not exit normally.
            const int raw = UPDTShellResult("exit 3");
            // UPDTExecute reports -1 for this failing command even with default SIGCHLD handling,
            // as the expected "3 3 -1 3" shows.
            printf("%d %d %d %d\n", UPDTShellStatus("exit 3"), UPDTShellStatusInto("exit 3", "/tmp/out", false),
                   UPDTExecute("exit 3"), raw == -1 ? -1 : WIFEXITED(raw) ? WEXITSTATUS(raw) : -2);
            return 0;
        });
        ASSERT_EQ(r.status, 0) << describe(r);
        if (!ignored) {
            EXPECT_EQ(r.out, "3 3 -1 3\n");
            continue;
        }
        // The status, or a failure.
        std::istringstream out(r.out);
        int results[4] = {};
        // Four numbers must parse, so a missing or garbled line fails here instead of comparing
        // zeros.
        ASSERT_TRUE(out >> results[0] >> results[1] >> results[2] >> results[3]) << r.out;
        for (int result : results)
            EXPECT_TRUE(result == 3 || result == -1) << r.out;
    }
}

// ---- system-disk queries of the platform library -------------------------

TEST(SystemDisk, PartitionLinesAndTheSystemDevice)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    s.platform({{"supportraid", "no"}});
    // The first line uses a tab between fields. Partition 2 lacks the type word, and partition 3's
    // type "fd" is parsed as hex.
    s.sfdisk({{1, "/dev/sda1 2048\t532129 530082 83"}, {2, "/dev/sda2 1 2 3"}, {3, "/dev/sda3 7 8 9 fd"}});
    ASSERT_TRUE(s.ok()) << s.error();
    sim::Result r = s.runBody([] {
        unsigned long start = 0, type = 0;
        int bad = 0;
        // The return is the third number (the size), start is the first, and type is read as hex.
        // Disk names are accepted with or without "/dev/".
        bad |= VLIBCDiskPartitionInfoGet(1, "/dev/sda", &start, &type) != 530082 || start != 2048 || type != 0x83;
        bad |= (VLIBCDiskPartitionInfoGet(3, "sda", &start, &type) != 9 || start != 7 || type != 0xfd) << 1;
        // A line with only three numbers and no type gives -1.
        bad |= (VLIBCDiskPartitionInfoGet(2, "sda", &start, &type) != -1) << 2;  // a word short
        bad |= (VLIBCDiskPartitionInfoGet(4, "sda", &start, &type) != -1) << 3;  // no line
        // Partition 0 gives -1; the next test shows sfdisk is not even run for it.
        bad |= (VLIBCDiskPartitionInfoGet(0, "sda", &start, &type) != -1) << 4;
        char dev[32];
        // With "supportraid" set to "no", the system device is the first partition of the disk the
        // sfdisk lines describe.
        bad |= (VLIBCDiskSysDevicePathGet(dev, sizeof dev) != 0 || std::string(dev) != "/dev/sda1") << 5;
        // A 5-byte buffer holds "/dev" and its terminator: the path is truncated and the call
        // still returns 0.
        bad |= (VLIBCDiskSysDevicePathGet(dev, 5) != 0 || std::string(dev) != "/dev") << 6;
        // A zero length gives -1 and the log line checked below.
        bad |= (VLIBCDiskSysDevicePathGet(dev, 0) != -1) << 7;
        return bad;
    });
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(logged(r, "disk/disk_sys_device_path_get",
                       "out put szDevPath can not be NULL and path length can't be zero"))
        << describe(r);
}

TEST(SystemDisk, SfdiskIsAskedForOnePartitionOfTheDisk)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    // A fake sfdisk that appends its arguments to a file and always prints a valid partition line.
    s.file("/sbin/sfdisk", "#!/bin/sh\necho \"$*\" >> /tmp/sfdisk.calls\necho '/dev/x 1 2 3 83'\n", 0755);
    ASSERT_TRUE(s.ok()) << s.error();
    sim::Result r = s.runBody([] {
        unsigned long start, type;
        // Four calls but three recorded lines: partition 0 does not run sfdisk, and "sda" and
        // "md0" get "/dev/" added.
        VLIBCDiskPartitionInfoGet(1, "/dev/sda", &start, &type);
        VLIBCDiskPartitionInfoGet(1, "sda", &start, &type);
        VLIBCDiskPartitionInfoGet(0, "sda", &start, &type);
        VLIBCDiskPartitionInfoGet(12, "md0", &start, &type);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    // Each call asks for exactly one partition, with -N and the number, listing in sectors.
    EXPECT_EQ(s.read("/tmp/sfdisk.calls"), "-l -uS -N1 /dev/sda\n-l -uS -N1 /dev/sda\n-l -uS -N12 /dev/md0\n");
}

} // namespace
