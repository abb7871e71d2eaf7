// Updates across builds, cut off anywhere: 7321 updated to 7400, the next
// boot (which installs what was staged), then an update to 7401, with the
// first or the second update killed at each of its kill points. Whatever
// happened, boot partition 2 ends with the set of the build the appliance
// runs or of the one being installed, and no temporary name of the program
// is left once a run has ended without being killed.
//
// The kill points tried are every VORN_KILL_STRIDE-th (default 20) and every
// one where a kill leaves what later runs must clear or must not trust: from
// the decompression's temporary file to its rename, and from the staging's
// last sync to the end. The "heavy" ctest label tries every kill point.
#include "fault_matrix.hpp"
#include "update_run.hpp"
#include "system_test_util.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace updt;

constexpr size_t kShards = 3;

// The kill points (numbered from 1) a shard tries, of a run's events.
std::vector<size_t> chosen(const std::vector<std::string> &events, size_t shard)
{
    const char *env = std::getenv("VORN_KILL_STRIDE");
    const size_t stride = env && std::atol(env) > 0 ? static_cast<size_t>(std::atol(env)) : 20;
    size_t decompressing = events.size(), decompressed = 0, staged = events.size();
    for (size_t i = 0; i < events.size(); i++) {
        if (events[i] == "create /volume1/.VornUpgrade.tar.new")
            decompressing = std::min(decompressing, i);
        if (events[i].starts_with("rename /volume1/.VornUpgrade.tar.new "))
            decompressed = i;
        if (events[i] == "syncfs /volume1")
            staged = i;
    }
    std::vector<size_t> all;
    for (size_t i = 0; i < events.size(); i++)
        if (i % stride == 0 || (i >= decompressing && i <= decompressed) || i >= staged)
            all.push_back(i + 1);
    std::vector<size_t> mine;
    for (size_t n = shard; n < all.size(); n += kShards)
        mine.push_back(all[n]);
    return mine;
}

// The patch directory holds every item a patch comes with.
void expectWholePatch(const Appliance &a)
{
    for (const char *item : {"hda1.tgz", "packages/base.spk", "indexdb.txz", "vornhdpack_img.txz"})
        EXPECT_TRUE(a.s.read(std::string(kPatchDir) + "/" + item).has_value()) << item;
}

// The sample patch of 7400 (its root archive decompressed), and two of 7401
// (the archive moved): one with the same images, one with its own kernel.
const sim::PatchLayout k7400 = {};
sim::PatchLayout sameImages7401()
{
    return withKey(movedArchive(), "buildnumber", "7401");
}
sim::PatchLayout ownImages7401()
{
    sim::PatchLayout layout = withKey(movedArchive(), "buildnumber", "7401");
    layout.extra = {{"zImage", "kernel of 7401\n"}, {"rd.gz", "ramdisk of 7401\n"}};
    return layout;
}

std::string kernel7400()
{
    return std::string(40000, 'k') + "new kernel\n";
}

// The appliance of 7321, its boot partition 2 holding a verified set.
struct Installed {
    Installed() : a(verifiedBoot2()) {}
    Appliance a;
};

// The kill points of a run that nothing stops.
std::vector<std::string> killPoints(const std::function<sim::Result(Appliance &)> &run)
{
    Installed i;
    const sim::Result r = run(i.a);
    EXPECT_EQ(r.status, 0) << describe(r);
    return r.events;
}

sim::Result killedAt(sim::Scenario &s, size_t k, const std::vector<std::string> &argv)
{
    s.onEvent([k](size_t i, const std::string &) { return i != k; });
    sim::Result r = s.run(argv);
    s.onEvent(nullptr);
    return r;
}

// A run after a run whose work is done (the appliance not booted since):
// 7321 updated to 7400, the update ending well or killed right after it
// took the backup's mark away; then, without a reboot, the same patch or
// one of 7401 is run and fails late, in the flash stage (a BIOS image the
// board needs is missing: the rollback runs), or 7401 runs and succeeds.
// The backup of the run again holds 7400's set, not the running system's:
// whatever it puts back, boot partition 2 and the staged system belong to
// one build.
TEST(RunAfterRun, FailureLeavesTheSetAndTheStagedSystemOfOneBuild)
{
    VORNSIM_REQUIRE_ROOT();
    enum First { Succeeded, KilledAfterTheMark };
    const struct {
        const char *what;
        First first;
        sim::PatchLayout again;
        int status; // 21: the board lacks its BIOS image; 26: the staged archive's cksum fails
    } rows[] = {
        {"success, the same patch again fails in its staging", Succeeded, k7400, 26},
        {"success, 7401 fails in its staging", Succeeded, ownImages7401(), 26},
        {"killed after the mark, 7401 fails in its staging", KilledAfterTheMark, ownImages7401(), 26},
        {"success, the same patch with its archive moved again fails in its staging", Succeeded, movedArchive(), 26},
        {"success, the same patch again fails in the flash stage", Succeeded, k7400, 21},
        {"success, 7401 fails in the flash stage", Succeeded, ownImages7401(), 21},
        {"killed after the mark, the same patch again fails in the flash stage", KilledAfterTheMark, k7400, 21},
        {"success, 7401 with the same images fails in the flash stage", Succeeded, sameImages7401(), 21},
        {"success, 7401 succeeds", Succeeded, ownImages7401(), 0},
        {"killed after the mark, 7401 succeeds", KilledAfterTheMark, ownImages7401(), 0},
    };
    const std::map<std::string, std::string> kernels = {
        {kOldBoot2.front().second, "7321"}, {kernel7400(), "7400"}, {"kernel of 7401\n", "7401"}};
    const std::vector<std::string> points = killPoints([](Appliance &a) {
        a.patch(k7400);
        return a.update();
    });
    size_t afterMark = 0;
    for (size_t i = 0; i < points.size(); i++)
        if (points[i].starts_with("unlink ") && points[i].ends_with("/vornb@ckup/.complete"))
            afterMark = i + 2;
    ASSERT_NE(afterMark, 0u);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Installed i;
        Appliance &a = i.a;
        a.patch(k7400);
        if (row.first == Succeeded) {
            const sim::Result r = a.update();
            ASSERT_EQ(r.status, 0) << describe(r);
        } else {
            ASSERT_NE(killedAt(a.s, afterMark, {kUpdater}).killedAt, 0u);
        }
        expectOneBuild(a.s, kernels);
        a.patch(row.again);
        if (row.status == 21)
            a.s.kernelFile("vorn_hw_revision", "r2");
        if (row.status == 26)
            failWhen(a.s, "/usr/bin/cksum", "VornUpgrade.tar");
        const sim::Result again = a.update();
        EXPECT_EQ(again.status, row.status) << describe(again);
        EXPECT_EQ(installedBuild(a.s), "7321");
        expectOneBuild(a.s, kernels);
        EXPECT_EQ(fm::leftovers(a.s), std::vector<std::string>{});
    }
}

// The kill point (numbered from 1) of the first event given; 0 when none.
size_t pointOf(const std::vector<std::string> &events, const std::string &event)
{
    const auto it = std::find(events.begin(), events.end(), event);
    return it == events.end() ? 0 : static_cast<size_t>(it - events.begin()) + 1;
}

// 7321 updated to 7400, then, not booted, to 7401 with the volume turning
// read-only from kill point k to the end of that run.
sim::Result update7401ReadOnlyFrom(Appliance &a, size_t k)
{
    a.patch(k7400);
    EXPECT_EQ(a.update().status, 0);
    a.patch(ownImages7401());
    a.s.readOnlyFrom(k);
    const sim::Result r = a.update();
    a.s.readOnlyFrom(0);
    return r;
}

// The kernels of 7321, 7400 (also the kernel of the patches of 7401 with
// the same images), 7401 and 7402.
std::map<std::string, std::string> kernelsAcross()
{
    return {{kOldBoot2.front().second, "7321"},
            {kernel7400(), "7400"},
            {"kernel of 7401\n", "7401"},
            {"kernel of 7402\n", "7402"}};
}

// Writes the patch over the one the patch directory holds: a patch without a
// root archive leaves none there.
void patchOver(Appliance &a, const sim::PatchLayout &layout)
{
    a.patch(layout);
    if (!layout.rootArchive)
        std::filesystem::remove(a.s.hostPath(std::string(kPatchDir) + "/hda1.tgz"));
}

// The events of a run of the given patch after a completed update to 7400.
std::vector<std::string> eventsAfter7400(const sim::PatchLayout &layout)
{
    Installed i;
    i.a.patch(k7400);
    EXPECT_EQ(i.a.update().status, 0);
    patchOver(i.a, layout);
    const sim::Result r = i.a.update();
    EXPECT_EQ(r.status, 0) << describe(r);
    return r.events;
}

// The patch without a root archive.
sim::PatchLayout without(sim::PatchLayout layout)
{
    layout.rootArchive = false;
    return layout;
}

// A patch of 7402 with its own kernel (its archive moved).
sim::PatchLayout ownImages7402()
{
    sim::PatchLayout layout = withKey(movedArchive(), "buildnumber", "7402");
    layout.extra = {{"zImage", "kernel of 7402\n"}, {"rd.gz", "ramdisk of 7402\n"}};
    return layout;
}

// The kill points of a run after 7400 from its first setting aside of
// 7400's staged system to one past the last event at a kept name.
std::pair<size_t, size_t> asideWindow(const std::vector<std::string> &ev)
{
    size_t first = 0, last = 0;
    for (size_t i = 0; i < ev.size(); i++)
        if (ev[i].find("/volume1/.") != std::string::npos && ev[i].find(".old") != std::string::npos &&
            ev[i].find("vornb@ckup") == std::string::npos) {
            if (!first)
                first = i + 1;
            last = i + 1;
        }
    return {first, last + 1};
}

// 7321 updated to 7400, not booted; the update to 7401 is killed while it
// takes 7400's package set apart (set aside beside its kept name); the run
// again leaves nothing of it, and the suite's leftover check sees nothing.
TEST(RunAfterRun, KilledWhileTakingTheEarlierPackagesApartLeavesNothing)
{
    VORNSIM_REQUIRE_ROOT();
    const std::vector<std::string> second = eventsAfter7400(ownImages7401());
    size_t k = 0;
    for (size_t i = 0; i < second.size() && !k; i++)
        if (second[i].starts_with("rename /volume1/.VornUpgradePackages.old /volume1/..VornUpgradePackages.old."))
            k = i + 2;
    ASSERT_NE(k, 0u);
    Installed i;
    Appliance &a = i.a;
    a.patch(k7400);
    ASSERT_EQ(a.update().status, 0);
    a.patch(ownImages7401());
    ASSERT_NE(killedAt(a.s, k, {kUpdater}).killedAt, 0u);
    const sim::Result again = a.update();
    EXPECT_EQ(again.status, 0) << describe(again);
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(a.s.hostPath("/volume1")))
        if (e.path().filename().string().starts_with("..VornUpgradePackages"))
            left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(fm::leftovers(a.s), std::vector<std::string>{});
}


// 7321 updated to 7400, not booted; an update to 7401 sets 7400's staged
// system aside while it stages its own and is killed there; run again, it
// fails late (the board's BIOS image is missing, or the staged archive's
// cksum fails: where the killed run had staged its system whole, nothing
// is left to stage and the run again ends well). Boot partition 2 and the
// staged system still belong to one build.
TEST(RunAfterRun, KilledWhileTheEarlierSystemIsSetAsideThenAFailure)
{
    VORNSIM_REQUIRE_ROOT();
    const auto kernels = kernelsAcross();
    const std::vector<std::string> second = eventsAfter7400(ownImages7401());
    size_t first = 0, last = 0, whole = 0;
    for (size_t i = 0; i < second.size(); i++) {
        if (second[i] == "rename /volume1/.checksum.vorn.new /volume1/checksum.vorn")
            whole = i + 1;
        if (second[i].find("/volume1/.VornUpgrade") != std::string::npos &&
            second[i].find(".old") != std::string::npos && second[i].find("vornb@ckup") == std::string::npos) {
            if (!first)
                first = i + 1;
            last = i + 1;
        }
    }
    ASSERT_NE(first, 0u);
    ASSERT_NE(whole, 0u);
    for (int status : {21, 26})
        for (size_t k = first; k <= last + 1; k++) {
            SCOPED_TRACE("killed at " + std::to_string(k) + ": " + second[k - 1] + ", run again fails with " +
                         std::to_string(status));
            Installed i;
            Appliance &a = i.a;
            a.patch(k7400);
            ASSERT_EQ(a.update().status, 0);
            a.patch(ownImages7401());
            if (killedAt(a.s, k, {kUpdater}).killedAt == 0)
                continue;
            if (status == 21)
                a.s.kernelFile("vorn_hw_revision", "r2");
            else
                failWhen(a.s, "/usr/bin/cksum", "VornUpgrade.tar");
            // Once the kept manifest is emptied for its removal, the earlier
            // system no longer counts: the killed run's is whole.
            const bool replaced = k > whole && a.s.read("/volume1/.checksum.vorn.old").value_or("").empty();
            const sim::Result again = a.update();
            EXPECT_EQ(again.status, status == 26 && replaced ? 0 : status) << describe(again);
            EXPECT_EQ(installedBuild(a.s), "7321");
            expectOneBuild(a.s, kernels);
        }
}


// 7321 updated to 7400, not booted; an update to 7401 meets a volume that
// turns read-only at a point of its staging (every third point); then,
// the volume writable again, a run again that fails late (the board's BIOS
// image is missing). After each run boot partition 2 and the staged
// system belong to one build, but for one state no run can mend on a
// read-only volume: 7400's system set aside (its manifest first) while
// 7401's is not whole. Nothing is then installable, the run says so, and
// the run again brings 7400's system back.
TEST(RunAfterRun, ReadOnlyVolumeInTheStagingThenAFailure)
{
    VORNSIM_REQUIRE_ROOT();
    const auto kernels = kernelsAcross();
    const std::vector<std::string> second = eventsAfter7400(ownImages7401());
    size_t from = 0;
    for (size_t i = 0; i < second.size() && !from; i++)
        if (second[i].find("/volume1/.VornUpgrade") != std::string::npos && second[i].find(".old") != std::string::npos)
            from = i + 1;
    ASSERT_NE(from, 0u);
    size_t tried = 0, setAside = 0;
    for (size_t k = from > 6 ? from - 6 : 1; k <= second.size(); k += 3) {
        SCOPED_TRACE("read-only from " + std::to_string(k) + ": " + second[k - 1]);
        Installed i;
        Appliance &a = i.a;
        const sim::Result r = update7401ReadOnlyFrom(a, k);
        const bool aside =
            logged(r, "updater", "the system staged on /volume1 stays set aside: the next run puts it back");
        tried++;
        setAside += aside;
        const std::string first = notOneBuild(a.s, kernels);
        if (aside)
            EXPECT_EQ(first, "boot partition 2 holds the set of 7400, the installed build is 7321, staged is nothing");
        else
            EXPECT_EQ(first, "") << "exit " << r.status << "\n" << describe(r);
        a.s.kernelFile("vorn_hw_revision", "r2");
        const sim::Result again = a.update();
        EXPECT_EQ(again.status, 21) << describe(again);
        EXPECT_EQ(notOneBuild(a.s, kernels), "") << "first run exit " << r.status << "\n" << describe(again);
    }
    std::printf("%zu points tried, %zu left the earlier system set aside\n", tried, setAside);
}


// 7321 updated to 7400, not booted; the update to 7401 is killed while it
// takes 7400's package set apart (set aside beside its kept name); the run

// 7321 updated to 7400, not booted; the update to 7401 meets a volume that
// turns read-only at the removal of the backup's mark, when its system is
// staged whole with its set: it reports success, and the mark left behind
// no longer counts for a run again, which fails late and leaves boot
// partition 2 and the staged system of one build.
TEST(RunAfterRun, AMarkLeftByACompletedRunNoLongerCounts)
{
    VORNSIM_REQUIRE_ROOT();
    const auto kernels = kernelsAcross();
    const std::vector<std::string> second = eventsAfter7400(ownImages7401());
    const size_t k = pointOf(second, "unlink /volume1/vornb@ckup/.complete");
    ASSERT_NE(k, 0u);
    Installed i;
    Appliance &a = i.a;
    const sim::Result r = update7401ReadOnlyFrom(a, k);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(exists(a.s.hostPath("/volume1/vornb@ckup/.complete")));
    EXPECT_EQ(notOneBuild(a.s, kernels), "");
    a.s.kernelFile("vorn_hw_revision", "r2");
    const sim::Result again = a.update();
    EXPECT_EQ(again.status, 21) << describe(again);
    EXPECT_TRUE(logged(again, "updater",
                       "vornb@ckup of an interrupted update not kept: the system staged with its set was replaced "
                       "since"))
        << describe(again);
    EXPECT_EQ(notOneBuild(a.s, kernels), "") << describe(again);
}

// 7321 updated to 7400, not booted; an update to 7401 is killed anywhere
// from its setting aside of 7400's staged system to its dropping of it
// (its patch carrying no root archive, so that only 7400's package set,
// index database and hardware pack go aside; or its own images); then the
// same patch, or one of 7402, fails late (the board's BIOS image is
// missing). The staged system the kill leaves is never installable
// without its items; after the run again boot partition 2 and the staged
// system belong to one build, and nothing is left at the kept names.
TEST(RunAfterRun, KilledWhileTheEarlierSystemIsSetAsideThenAFailureOfThisOrAnotherPatch)
{
    VORNSIM_REQUIRE_ROOT();
    const auto kernels = kernelsAcross();
    const struct {
        const char *what;
        sim::PatchLayout killed, again;
    } rows[] = {
        {"7401 without a root archive, run again", without(sameImages7401()), without(sameImages7401())},
        {"7401 with its own images, then 7402", ownImages7401(), ownImages7402()},
    };
    for (const auto &row : rows) {
        const auto [from, to] = asideWindow(eventsAfter7400(row.killed));
        ASSERT_NE(from, 0u) << row.what;
        for (size_t k = from; k <= to; k++) {
            Installed i;
            Appliance &a = i.a;
            a.patch(k7400);
            ASSERT_EQ(a.update().status, 0);
            patchOver(a, row.killed);
            const sim::Result killed = killedAt(a.s, k, {kUpdater});
            if (killed.killedAt == 0)
                continue;
            SCOPED_TRACE(std::string(row.what) + ", killed at " + std::to_string(k) + ": " + killed.events.back());
            EXPECT_FALSE(stagedBuild(a.s).ends_with("incomplete")) << stagedBuild(a.s);
            patchOver(a, row.again);
            a.s.kernelFile("vorn_hw_revision", "r2");
            const sim::Result again = a.update();
            EXPECT_EQ(again.status, 21) << describe(again);
            EXPECT_EQ(installedBuild(a.s), "7321");
            EXPECT_EQ(notOneBuild(a.s, kernels), "") << describe(again);
            EXPECT_EQ(fm::leftovers(a.s), std::vector<std::string>{});
        }
    }
}

// 7321 updated to 7400, not booted; the update to 7401 is killed with
// 7400's staged system set aside and its own archive and items moved out of
// the patch, before its manifest. The run again brings 7400's system back
// first, and is killed there, meets one failing call, or meets a volume
// that turns read-only, at each point of it; a last run fails late (the
// board's BIOS image is missing). Each run that ends leaves boot partition
// 2 and the staged system of one build (a run that says the earlier system
// stays set aside excepted), and the last leaves no temporary name and the
// patch whole unless 7401 stays staged.
TEST(RunAfterRun, TheBringBackCutOffFailingOrReadOnlyAtEachPoint)
{
    VORNSIM_REQUIRE_ROOT();
    const auto kernels = kernelsAcross();
    const std::vector<std::string> second = eventsAfter7400(ownImages7401());
    const size_t k = pointOf(second, "create /volume1/.checksum.vorn.new");
    ASSERT_NE(k, 0u);
    const auto killed7401 = [&](Appliance &a) {
        a.patch(k7400);
        EXPECT_EQ(a.update().status, 0);
        a.patch(ownImages7401());
        EXPECT_NE(killedAt(a.s, k, {kUpdater}).killedAt, 0u);
    };
    size_t end = 0;
    {
        Installed i;
        killed7401(i.a);
        const sim::Result again = i.a.update();
        ASSERT_EQ(again.status, 0) << describe(again);
        for (size_t n = 0; n < again.events.size() && !end; n++)
            if (again.events[n] == "rename /volume1/.checksum.vorn.old /volume1/checksum.vorn")
                end = n + 2;
        ASSERT_NE(end, 0u) << describe(again);
    }
    enum Mode { Kill, Fail, ReadOnly };
    for (Mode mode : {Kill, Fail, ReadOnly})
        for (size_t p = 1; p <= end; p++) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " at " + std::to_string(p));
            Installed i;
            Appliance &a = i.a;
            killed7401(a);
            if (mode == Kill)
                a.s.onEvent([p](size_t n, const std::string &) { return n != p; });
            else if (mode == Fail)
                a.s.onEvent([p](size_t n, const std::string &) {
                    return n == p ? sim::Answer::fail(EIO) : sim::Answer::go();
                });
            else
                a.s.readOnlyFrom(p);
            const sim::Result r = a.update();
            a.s.onEvent(nullptr);
            a.s.readOnlyFrom(0);
            const std::string first = notOneBuild(a.s, kernels);
            if (r.killedAt == 0 &&
                !logged(r, "updater", "the system staged on /volume1 stays set aside: the next run puts it back")) {
                EXPECT_EQ(first, "") << "exit " << r.status << "\n" << describe(r);
            }
            a.s.kernelFile("vorn_hw_revision", "r2");
            const sim::Result last = a.update();
            EXPECT_EQ(last.status, 21) << describe(last);
            EXPECT_EQ(notOneBuild(a.s, kernels), "") << describe(last);
            EXPECT_EQ(fm::leftovers(a.s), std::vector<std::string>{});
            if (stagedBuild(a.s) != "7401")
                expectWholePatch(a);
        }
}

// 7321 updated to 7400, not booted; the update to 7401 is killed once
// 7400's staged system is set aside, before it moved anything of its own.
// The run again cannot bring 7400's system back: a user took one of the
// freed staged names with a file of theirs (on a root every user may add
// names to, 1777), or the rename of one item back fails every time. It
// fails, says that the earlier system stays set aside for the next run to
// put back, and leaves the user's file alone. Once the obstacle is gone,
// the next run (failing late: the board's BIOS image is missing) does put
// 7400's system back: boot partition 2 holds 7400's set, and 7400 is
// staged.
TEST(RunAfterRun, TheEarlierSystemLeftSetAsideByAFailedRunComesBackNextRun)
{
    VORNSIM_REQUIRE_ROOT();
    const auto kernels = kernelsAcross();
    const struct {
        const char *what;
        mode_t root;
        std::string userFile;    // a user's file at this staged name
        std::string failingCall; // else this call fails every time
    } rows[] = {
        {"a user's file at the package set's name", 01777, "/volume1/VornUpgradePackages", ""},
        {"a user's file at the manifest's name", 01777, "/volume1/checksum.vorn", ""},
        {"a user's file at the archive's name", 01777, "/volume1/VornUpgrade.tar", ""},
        {"the package set's rename back fails", 0755, "",
         "rename /volume1/.VornUpgradePackages.old /volume1/VornUpgradePackages"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> second;
        {
            Installed i;
            ASSERT_EQ(chmod(i.a.s.hostPath("/volume1").c_str(), row.root), 0);
            i.a.patch(k7400);
            ASSERT_EQ(i.a.update().status, 0);
            i.a.patch(ownImages7401());
            const sim::Result r = i.a.update();
            ASSERT_EQ(r.status, 0) << describe(r);
            second = r.events;
        }
        size_t k = 0;
        for (size_t n = 0; n < second.size() && !k; n++)
            if (second[n] == "unlink /volume1/upd@te/.hda1.tgz.moved")
                k = n + 1;
        ASSERT_NE(k, 0u);
        Installed i;
        Appliance &a = i.a;
        ASSERT_EQ(chmod(a.s.hostPath("/volume1").c_str(), row.root), 0);
        a.patch(k7400);
        ASSERT_EQ(a.update().status, 0);
        a.patch(ownImages7401());
        ASSERT_NE(killedAt(a.s, k, {kUpdater}).killedAt, 0u);
        const std::string path = row.userFile;
        if (!path.empty()) {
            ASSERT_EQ(a.s.runBody([path] {
                          return asUser([path] { return std::ofstream(path) << "the user's\n" ? 0 : 1; });
                      }).status,
                      0);
        } else {
            const std::string call = row.failingCall;
            a.s.onEvent([call](size_t, const std::string &e) {
                return e == call ? sim::Answer::fail(EIO) : sim::Answer::go();
            });
        }
        const sim::Result again = a.update();
        a.s.onEvent(nullptr);
        EXPECT_NE(again.status, 0) << describe(again);
        EXPECT_TRUE(
            logged(again, "updater", "the system staged on /volume1 stays set aside: the next run puts it back"))
            << describe(again);
        if (!path.empty()) {
            EXPECT_EQ(a.s.read(path).value_or("<removed>"), "the user's\n");
            ASSERT_EQ(unlink(a.s.hostPath(path).c_str()), 0);
        }
        a.s.kernelFile("vorn_hw_revision", "r2");
        const sim::Result last = a.update();
        EXPECT_EQ(last.status, 21) << describe(last);
        EXPECT_EQ(stagedBuild(a.s), "7400") << describe(last);
        EXPECT_EQ(notOneBuild(a.s, kernels), "") << describe(last);
        EXPECT_EQ(fm::leftovers(a.s), std::vector<std::string>{});
    }
}

class FirstUpdateKilled : public ::testing::TestWithParam<size_t> {};

// The update to 7400 is killed; the appliance boots (into 7400 when the kill
// came after the staging); an update to 7401 with the same images then fails
// in its staging and rolls back. Its rollback puts back the set of the build
// that runs: never a backup of 7321's once 7400 runs, and whatever the first
// run left under its temporary names is gone.
TEST_P(FirstUpdateKilled, SecondUpdateRollsBackToTheRunningBuild)
{
    VORNSIM_REQUIRE_ROOT();
    const std::vector<std::string> points = killPoints([](Appliance &a) {
        a.patch(k7400);
        return a.update();
    });
    const std::map<std::string, std::string> kernels = {{kOldBoot2.front().second, "7321"}, {kernel7400(), "7400"}};
    size_t tried = 0;
    for (size_t k : chosen(points, GetParam())) {
        SCOPED_TRACE("first update killed at kill point " + std::to_string(k) + " of " +
                     std::to_string(points.size()) + ": " + points[k - 1]);
        Installed i;
        Appliance &a = i.a;
        a.patch(k7400);
        if (killedAt(a.s, k, {kUpdater}).killedAt == 0)
            continue;
        ++tried;
        a.s.bootStaged();
        const std::string running = installedBuild(a.s);
        a.patch(sameImages7401());
        failWhen(a.s, "/usr/bin/cksum", "VornUpgrade.tar.gz");
        const sim::Result second = a.update();
        ASSERT_EQ(second.status, 26) << "running " << running << "\n" << describe(second);
        EXPECT_EQ(bootBuild(a.s, kernels), running) << describe(second);
        expectOneBuild(a.s, kernels);
        EXPECT_EQ(fm::leftovers(a.s), std::vector<std::string>{});
        std::set<std::string> staged = a.volume();
        staged.erase("checksum.vorn");
        EXPECT_EQ(staged, std::set<std::string>{});
        expectWholePatch(a);
    }
    EXPECT_GT(tried, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shards, FirstUpdateKilled, ::testing::Range<size_t>(0, kShards));

// 7321 updated to 7400, booted or not; the update to 7401 (its own kernel)
// is killed and run again, the run again failing late (a BIOS image the
// board needs is missing: the rollback runs) every other kill point. Right
// after the kill the partition holds 7400's set or 7401's (a set that does
// not verify only at the renames that put a set in place); after the run
// again boot partition 2 and the staged system belong to one build: 7400's
// set (with nothing staged once 7400 runs, with 7400's system while it is
// only staged), or 7401's with 7401's system: when the run again
// succeeded, or when the killed run had done its work. No temporary or
// kept name is left.
void killedAndRunAgain(size_t shard, bool booted)
{
    const auto firstUpdate = [booted](Appliance &a) {
        a.patch(k7400);
        const sim::Result r = a.update();
        EXPECT_EQ(r.status, 0) << describe(r);
        if (booted) {
            EXPECT_TRUE(a.s.bootStaged());
        }
        a.patch(ownImages7401());
    };
    const std::vector<std::string> points = killPoints([&](Appliance &a) {
        firstUpdate(a);
        return a.update();
    });
    const auto kernels = kernelsAcross();
    size_t tried = 0;
    for (size_t k : chosen(points, shard)) {
        SCOPED_TRACE("update to 7401 killed at kill point " + std::to_string(k) + " of " +
                     std::to_string(points.size()) + ": " + points[k - 1]);
        Installed i;
        Appliance &a = i.a;
        firstUpdate(a);
        if (killedAt(a.s, k, {kUpdater}).killedAt == 0)
            continue;
        ++tried;
        const std::string left = bootBuild(a.s, kernels);
        if (left == "mixed") {
            EXPECT_TRUE(points[k - 1].starts_with("rename /tmp/bootmnt/")) << left;
        } else {
            EXPECT_TRUE(left == "7400" || left == "7401") << left;
        }
        const bool fail = k % 2 == 1;
        if (fail)
            a.s.kernelFile("vorn_hw_revision", "r2");
        const sim::Result again = a.update();
        EXPECT_EQ(again.status, fail ? 21 : 0) << describe(again);
        const std::string set = bootBuild(a.s, kernels);
        if (fail) {
            EXPECT_TRUE(set == "7400" || set == "7401") << set;
            // Killed once its work was done (the backup's mark gone), the
            // killed run's staged system stays with its set; else what it
            // moved is back in the patch.
            if (stagedBuild(a.s).empty())
                expectWholePatch(a);
        } else {
            EXPECT_EQ(set, "7401");
        }
        EXPECT_EQ(installedBuild(a.s), booted ? "7400" : "7321");
        expectOneBuild(a.s, kernels);
        // A system partition that the killed run left mounted at /tmpRoot
        // stays until a run reaches the recovery copy, which takes it as it
        // finds it: only temporary names count here.
        std::vector<std::string> remaining = fm::leftovers(a.s);
        std::erase(remaining, "/dev/md0 mounted at /tmpRoot");
        EXPECT_EQ(remaining, std::vector<std::string>{});
    }
    EXPECT_GT(tried, 0u);
}

class SecondUpdateKilled : public ::testing::TestWithParam<size_t> {};

TEST_P(SecondUpdateKilled, RunAgainEndsWithTheRunningOrTheNewBuild)
{
    VORNSIM_REQUIRE_ROOT();
    killedAndRunAgain(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Shards, SecondUpdateKilled, ::testing::Range<size_t>(0, kShards));

// The same without the boot between the two updates: a run after a
// completed run.
class RunAfterRunKilled : public ::testing::TestWithParam<size_t> {};

TEST_P(RunAfterRunKilled, RunAgainLeavesTheSetAndTheStagedSystemOfOneBuild)
{
    VORNSIM_REQUIRE_ROOT();
    killedAndRunAgain(GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(Shards, RunAfterRunKilled, ::testing::Range<size_t>(0, kShards));

} // namespace
