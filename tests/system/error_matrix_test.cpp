// A full update in which one call fails, for every kill point of a clean run
// and every error that call can meet: the run ends in a failure that the
// failure tables give for the stage the call belongs to, with the rollback
// they give, or in a success that hides nothing; either way nothing of the
// patch is lost and no temporary name is left. The same update run again
// afterwards completes.
#include "fault_matrix.hpp"
#include "update_run.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace updt;
using fm::Fault;

// What the patch holds for the staging, read before a run; tar is the root
// archive decompressed.
struct Items {
    std::string archive, tar, packages, indexdb, hdpack;
};

Items itemsOf(Appliance &a)
{
    const std::string dir = std::string(kPatchDir) + "/";
    Items items{a.patchFile("hda1.tgz"), "", a.patchFile("packages/base.spk"), a.patchFile("indexdb.txz"),
                a.patchFile("vornhdpack_img.txz")};
    const sim::Result xz = a.s.run({"/usr/bin/xz", "-dc", dir + "hda1.tgz"});
    items.tar = xz.status == 0 ? xz.out : "<xz failed>";
    return items;
}

// Where each item of the patch is: still in the patch, staged on the volume,
// or nowhere (the item is lost).
std::vector<std::string> lostItems(Appliance &a, const Items &items)
{
    const auto in = [&](const std::string &path, const std::string &content) {
        return a.s.read(path).value_or("<none>") == content;
    };
    const std::string p = std::string(kPatchDir) + "/", v = "/volume1/";
    std::vector<std::string> lost;
    if (!in(p + "hda1.tgz", items.archive) && !in(v + "VornUpgrade.tar", items.tar) &&
        !in(v + "VornUpgrade.tar.gz", items.archive))
        lost.push_back("hda1.tgz");
    if (!in(p + "packages/base.spk", items.packages) && !in(v + "VornUpgradePackages/base.spk", items.packages))
        lost.push_back("packages");
    if (!in(p + "indexdb.txz", items.indexdb) && !in(v + "VornUpgradeIndexdb.txz", items.indexdb))
        lost.push_back("indexdb.txz");
    if (!in(p + "vornhdpack_img.txz", items.hdpack) && !in(v + "VornUpgradeVornhdpackImg.txz", items.hdpack))
        lost.push_back("vornhdpack_img.txz");
    return lost;
}

// What a complete staging leaves on the volume, and whatever of it is
// missing or wrong.
std::vector<std::string> unstaged(Appliance &a, const Items &items, bool decompressed)
{
    std::vector<std::string> wrong;
    const auto staged = [&](const std::string &name, const std::string &content) {
        if (a.s.read("/volume1/" + name).value_or("<none>") != content)
            wrong.push_back(name);
    };
    if (decompressed)
        staged("VornUpgrade.tar", items.tar);
    else
        staged("VornUpgrade.tar.gz", items.archive);
    staged("VornUpgradePackages/base.spk", items.packages);
    staged("VornUpgradeIndexdb.txz", items.indexdb);
    staged("VornUpgradeVornhdpackImg.txz", items.hdpack);
    if (!fm::verifies(a.s, "/volume1"))
        wrong.push_back("checksum.vorn (does not vouch for the staged archive)");
    return wrong;
}

std::string setName(Set set)
{
    return set == NewSet ? "the new set" : set == OldSet ? "the installed set" : set == Mixed ? "a mixed set" : "nothing readable";
}

// ---- the failure tables ----

enum class Rollback { No, Yes, AfterFifthVerification };

// A failure the tables give: the progress record it follows (the stage's
// step), its exit code and stage letter, and whether the rollback runs.
struct Failure {
    const char *after;
    int code;
    char letter;
    Rollback rollback;
};

const Failure kFailures[] = {
    {"", 1, 'A', Rollback::No},             // the current directory cannot be kept
    {"", 3, 'A', Rollback::No},             // the patch directory cannot be entered
    {"", 21, 'A', Rollback::No},            // boot partition 2 cannot be mounted for the i211 tools
    {"P:0:", 19, 'P', Rollback::No},        // the bootloader script
    {"P:0:", 21, 'P', Rollback::No},        // boot partition 2 cannot be mounted
    {"P:10:", 19, 'P', Rollback::No},       // the image table
    {"P:30:", 15, 'P', Rollback::No},       // the backup
    {"P:40:", 16, 'P', Rollback::No},       // the install, restored in place
    {"P:60:", 16, 'P', Rollback::No},       // a repeated install, restored in place
    {"P:60:", 21, 'P', Rollback::AfterFifthVerification}, // mount for, or fifth failure of, the verification
    {"P:80:", 21, 'P', Rollback::Yes},      // factory partition, BIOS
    {"C:0:", 61, 'C', Rollback::Yes},       // recovery copy on a dual-head model
    {"C:0:", 26, 'C', Rollback::Yes},       // staging of the archive
    {"C:70:", 26, 'C', Rollback::Yes},      // staging of the other items
};

// The step a progress record opens, as the tables name it: every value of
// the decompression counts as its start.
std::string stepOf(const std::vector<std::string> &records)
{
    if (records.empty())
        return "";
    const std::string &r = records.back();
    if (r.rfind("C:", 0) == 0 && r != "C:70:" && r != "C:100:")
        return "C:0:";
    return r;
}

// The stage a step belongs to: the letter a failure there carries.
char stageOf(const std::string &step)
{
    if (step.empty())
        return 'A';
    if (step == "A:10:")
        return 'P';
    if (step == "C:100:")
        return 'R';
    return step[0];
}

// How a matrix is run: the patch, the first fault point (the kill point
// after a progress record; empty: from the start), whether the patch's
// archive is decompressed, and whether the model boots from eMMC (its boot
// partition 2 keeps the root archive, the patch's is moved: emmcModel).
struct Plan {
    const char *title;
    sim::PatchLayout layout;
    std::string from;
    bool decompressed;
    bool emmc = false;
};

// The appliance a plan's runs start from.
std::unique_ptr<Appliance> applianceFor(const Plan &plan)
{
    if (plan.emmc) {
        auto a = std::make_unique<Appliance>(emmcBoot2());
        emmcModel(*a);
        return a;
    }
    auto a = std::make_unique<Appliance>(verifiedBoot2());
    a->patch(plan.layout);
    return a;
}

// The clean run the matrix starts from: its kill points and its progress
// records, and for each kill point how many records came before it.
struct Reference {
    std::vector<std::string> events, progress;
    std::vector<size_t> recordsBefore;
    Files boot2; // what the clean run left on boot partition 2

    explicit Reference(const Plan &plan)
    {
        const std::unique_ptr<Appliance> a = applianceFor(plan);
        const sim::Result r = a->s.run({kUpdater});
        EXPECT_EQ(r.status, 0) << describe(r);
        boot2 = a->boot2();
        if (plan.emmc) {
            EXPECT_EQ(unvouched(a->s), "");
            EXPECT_EQ(a->s.bootFile(2, "hda1.tgz"), a->s.read("/volume1/VornUpgrade.tar.gz"));
        }
        events = r.events;
        progress = r.progress;
        size_t writes = 0;
        for (const std::string &e : events) {
            recordsBefore.push_back(writes);
            writes += e == "write /tmp/update.progress";
        }
    }
    // The first kill point after the given progress record was written.
    size_t pointAfter(const std::string &record) const
    {
        size_t n = 0;
        while (n < progress.size() && progress[n] != record)
            n++;
        for (size_t i = 0; i < events.size(); i++)
            if (recordsBefore[i] > n)
                return i + 1;
        return events.size() + 1;
    }
};

// The kill points that change the installed set on boot partition 2: the
// renames of new (or restored) images into place.
bool changesTheSet(const std::string &event)
{
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vorn", "checksum.vorn", "vendor", "vender"})
        if (event == std::string("rename /tmp/bootmnt/.") + name + ".new /tmp/bootmnt/" + name)
            return true;
    return false;
}

// What the backup folder lacks of the installed set (empty when whole).
std::string backupLacks(sim::Scenario &s)
{
    std::string lacks;
    for (const auto &[name, content] : kOldBoot2)
        if ((name == "zImage" || name == "rd.gz" || name == "grub_cksum.vorn") &&
            s.read("/volume1/vornb@ckup/" + name).value_or("<none>") != content)
            lacks += " " + name;
    return lacks;
}

// The images of the new set (expected) not yet in place on boot partition 2
// while its new manifest is (empty while the manifest is another).
std::string manifestAhead(Appliance &a, const Files &expected)
{
    if (a.s.bootFile(2, "checksum.vorn") != expected.at("checksum.vorn"))
        return "";
    std::string behind;
    for (const auto &[name, content] : expected)
        if (name != "checksum.vorn" && a.s.bootFile(2, name) != content)
            behind += " " + name;
    return behind;
}

class Matrix {
public:
    explicit Matrix(const Plan &plan) : plan_(plan), ref_(plan) {}

    void run(size_t shard, size_t shards, bool full)
    {
        const std::vector<Fault> faults = fm::faultsOf(ref_.events, plan_.from.empty() ? 1 : ref_.pointAfter(plan_.from));
        for (size_t i = 0; i < faults.size(); i++)
            if (fm::chosen(faults, i, shard, shards, full))
                one(faults[i]);
        tally_.print(std::string(plan_.title) + ", shard " + std::to_string(shard) + " of " +
                     std::to_string(shards) + (full ? "" : " (sampled)"));
        EXPECT_GT(tally_.runs(), 0u);
    }

private:
    void one(const Fault &f)
    {
        SCOPED_TRACE(f.name());
        const std::unique_ptr<Appliance> appliance = applianceFor(plan_);
        Appliance &a = *appliance;
        const Items items = itemsOf(a);
        if (kernels_.empty())
            kernels_ = kernelsOf(a.s);
        const Files newSet = newBoot2(a);
        std::string backup = "<not looked at>";
        fm::FaultyRun run = fm::runFaulty(
            a.s, f, [&] { return a.update(); },
            [&] {
                const std::string behind = manifestAhead(a, newSet);
                return behind.empty() ? "" : "the new manifest on boot partition 2 vouched for" + behind +
                                                 ", not yet in place";
            },
            [&](const std::string &e) {
                if (backup == "<not looked at>" && changesTheSet(e))
                    backup = backupLacks(a.s);
            });
        if (!run.reached) {
            tally_.notReached();
            return;
        }
        const sim::Result &r = run.result;
        std::vector<std::string> &wrong = run.wrong;
        if (backup != "<not looked at>" && !backup.empty())
            wrong.push_back("boot partition 2 was changed while the backup lacked" + backup);
        const Set set = bootSet(a.s);
        if (r.status == 0)
            checkSuccess(a, r, f, items, newSet, set, wrong);
        else
            checkFailure(a, r, f, set, wrong);
        // Boot partition 2's set and the staged system belong to one build
        // (a set that is neither is reported above; a verification that
        // could not mount the partition leaves the new set with nothing
        // staged).
        const bool rolledBack = logged(r, "updater", "Recover the RCpower setting") ||
                                logged(r, "updater", "fail to rollback flash (mount)");
        const std::string mismatch = notOneBuild(a.s, kernels_);
        if (!mismatch.empty() && (set == OldSet || set == NewSet) &&
            !(r.status == 21 && set == NewSet && !rolledBack))
            wrong.push_back(mismatch);
        for (const std::string &lost : lostItems(a, items))
            wrong.push_back(lost + " is neither in the patch nor on the volume");
        for (const std::string &left : fm::leftovers(a.s))
            wrong.push_back("left: " + left);
        // Whatever the exit, the partition's manifest vouches for every
        // image it holds (an eMMC-boot set, the root archive with it, is
        // whole; the other models keep images no update writes, unlisted).
        if (plan_.emmc) {
            const std::string unlisted = unvouched(a.s);
            if (!unlisted.empty())
                wrong.push_back("boot partition 2: " + unlisted);
        }
        std::string seen = "exit " + std::to_string(r.status) + ", records " + fm::joined(r.progress) +
                           ", boot partition 2 holds " + setName(set) + fm::lastLogLines(r);

        const sim::Result again = a.update();
        std::vector<std::string> after;
        if (again.timedOut)
            after.push_back("it hung");
        if (again.status != 0)
            after.push_back("exit " + std::to_string(again.status));
        if (bootSet(a.s) != NewSet)
            after.push_back("boot partition 2 holds " + setName(bootSet(a.s)));
        for (const std::string &name : unstaged(a, items, plan_.decompressed))
            after.push_back(name + " not staged");
        const std::string again1 = notOneBuild(a.s, kernels_);
        if (!again1.empty())
            after.push_back(again1);
        if (plan_.emmc && !unvouched(a.s).empty())
            after.push_back("boot partition 2: " + unvouched(a.s));
        for (const std::string &left : fm::leftovers(a.s))
            after.push_back("left: " + left);
        if (!after.empty()) {
            wrong.push_back("the run without the fault: " + fm::joined(after, "; "));
            seen += "\n    re-run: exit " + std::to_string(again.status) + fm::lastLogLines(again);
        }
        tally_.add(f, r.status != 0, wrong, seen);
    }

    // A failed write of the progress file is only a lost record.
    static bool losesARecord(const Fault &f)
    {
        return !f.child && (f.event == "write /tmp/update.progress" || f.event == "create /tmp/update.progress");
    }

    // Whether the records of a successful run are the clean run's, without
    // the one the fault took. The decompression repeats its record once a
    // second, so which of the clean run's raw records a failed write
    // carried depends on timing: any one of them may be the one lost.
    bool cleanButOne(const Fault &f, const std::vector<std::string> &progress) const
    {
        const std::vector<std::string> got = fm::collapsed(progress);
        if (got == cleanRecords(f, ref_.progress.size()))
            return true;
        for (size_t j = 0; losesARecord(f) && j < ref_.progress.size(); j++) {
            std::vector<std::string> records = ref_.progress;
            records.erase(records.begin() + long(j));
            if (fm::collapsed(records) == got)
                return true;
        }
        return false;
    }

    // The progress records a run would write up to raw record m of the
    // clean run, without the one the fault took (a failed write of the
    // progress file is only a lost record).
    std::vector<std::string> cleanRecords(const Fault &f, size_t m) const
    {
        std::vector<std::string> records(ref_.progress.begin(), ref_.progress.begin() + long(m));
        const size_t lost = ref_.recordsBefore[f.point - 1];
        if (losesARecord(f) && lost < records.size())
            records.erase(records.begin() + long(lost));
        return fm::collapsed(records);
    }

    void checkSuccess(Appliance &a, const sim::Result &r, const Fault &f, const Items &items, const Files &newSet,
                      Set set, std::vector<std::string> &wrong)
    {
        if (!cleanButOne(f, r.progress))
            wrong.push_back("progress records of a success that are not the clean run's: " + fm::joined(r.progress));
        if (set != NewSet)
            wrong.push_back("a success that left " + setName(set) + " on boot partition 2");
        Files boot2 = a.boot2(), expected = newSet;
        if (logged(r, "updater", "Failed to remove file:/tmp/bootmnt/i211Tools.tgz, Err[1]") ||
            logged(r, "updater", "Failed to remove file:/tmp/bootmnt/i211-tools.txz, Err[1]")) {
            boot2.erase("i211Tools.tgz");
            boot2.erase("i211-tools.txz");
        }
        if (boot2 != expected) {
            std::string names;
            for (const auto &[name, content] : boot2)
                names += " " + name;
            wrong.push_back("boot partition 2 after a success holds:" + names);
        }
        for (const std::string &name : unstaged(a, items, plan_.decompressed))
            wrong.push_back("a success without " + name + " staged");
        const bool migrationFailed = logged(r, "updater", "fail to back up image to /tmpRoot/.vorn/patch") ||
                                     logged(r, "updater", "fail to mount root partition at /tmpRoot") ||
                                     logged(r, "updater", "fail to get system patch file names") ||
                                     logged(r, "updater", "fail to make vorn boot folder (/tmpRoot/.vorn/patch).");
        if (!migrationFailed && !fm::verifies(a.s, "/.vorn/patch", "/dev/md0"))
            wrong.push_back("a success with a recovery copy that does not verify, and no failure of it logged");
        if (exists(a.s.hostPath("/volume1/vornb@ckup")) &&
            !fm::loggedStart(r, "updater", "fail to remove /volume1/vornb@ckup ["))
            wrong.push_back("a success that left vornb@ckup without logging the failed removal");
        const std::string sync = fm::unreportedSync(r, f);
        if (!sync.empty())
            wrong.push_back(sync);
    }

    void checkFailure(Appliance &a, const sim::Result &r, const Fault &f, Set set, std::vector<std::string> &wrong)
    {
        std::vector<std::string> records = fm::collapsed(r.progress);
        const std::string end = ":-" + std::to_string(r.status) + ":";
        char letter = 0;
        if (!records.empty() && records.back().size() > 2 && records.back().substr(1) == end) {
            letter = records.back()[0];
            records.pop_back();
        }
        const size_t before = ref_.recordsBefore[f.point - 1];
        const std::string faultStep = stepOf(cleanRecords(f, before));
        bool prefix = false;
        for (size_t m = before; m <= ref_.progress.size() && !prefix; m++)
            prefix = cleanRecords(f, m) == records;
        const std::string step = stepOf(records);
        const Failure *row = nullptr;
        for (const Failure &fail : kFailures)
            if (step == fail.after && r.status == fail.code && letter == fail.letter)
                row = &fail;
        // A second update started meanwhile writes nothing and ends with 21.
        const bool refused = r.status == 21 && letter == 0 && r.progress.empty() && faultStep.empty();
        if (!prefix)
            wrong.push_back("progress records that are not the clean run's up to the failure: " + fm::joined(r.progress));
        if (!row && !refused)
            wrong.push_back("exit " + std::to_string(r.status) + " with record '" + (letter ? std::string(1, letter) : "none") +
                            "' after \"" + step + "\" is no failure the tables give there");
        else if (stageOf(step) != stageOf(faultStep))
            wrong.push_back("the failure of stage '" + std::string(1, stageOf(faultStep)) +
                            "' was reported in stage '" + std::string(1, stageOf(step)) + "'");
        const bool rolledBack = logged(r, "updater", "Recover the RCpower setting") ||
                                logged(r, "updater", "fail to rollback flash (mount)");
        const bool rollback = row && (row->rollback == Rollback::Yes ||
                                      (row->rollback == Rollback::AfterFifthVerification &&
                                       logged(r, "updater", "failed to verify images, retry 4")));
        if (row && rolledBack != rollback)
            wrong.push_back(rollback ? "no rollback where the tables give one" : "a rollback the tables do not give");
        // Only a verification that could not mount the partition leaves the
        // new set in place.
        if (set != OldSet && set != NewSet)
            wrong.push_back("boot partition 2 holds " + setName(set));
        else if (set == NewSet && (rollback || r.status != 21 || step != "P:60:"))
            wrong.push_back("boot partition 2 holds the new set where the installed one belongs");
        if (rolledBack) {
            if (exists(a.s.hostPath("/volume1/vornb@ckup")) && !logged(r, "updater", "fail to rollback flash (mount)"))
                wrong.push_back("the rollback left vornb@ckup");
            for (const char *name : {"VornUpgrade.tar", "VornUpgrade.tar.gz", "VornUpgradePackages",
                                     "VornUpgradeIndexdb.txz", "VornUpgradeVornhdpackImg.txz"})
                if (exists(a.s.hostPath(std::string("/volume1/") + name)))
                    wrong.push_back(std::string("the rollback left ") + name + " staged");
        }
        // A restore that put the whole set back reports no failure.
        if (set == OldSet) {
            std::string reported;
            for (const std::string &t : r.logTexts())
                if (t.find(" Restore [") != std::string::npos || t.find("fail to rollback flash (restore)") != std::string::npos)
                    reported += " \"" + t.substr(t.find(' ') + 1) + "\"";
            if (!reported.empty())
                wrong.push_back("the installed set was put back whole, yet the run reported:" + reported);
        }
    }

    // The patch's set on boot partition 2, read before a run: on an
    // eMMC-boot model the images the clean run left, each the patch's (its
    // root archive too), with their lines of the patch's manifest in the
    // order the clean run gave them.
    Files newBoot2(Appliance &a) const
    {
        if (!plan_.emmc)
            return a.newBoot2();
        Files files;
        const std::string patchManifest = a.patchFile("checksum.vorn");
        std::istringstream lines(ref_.boot2.at("checksum.vorn"));
        std::string manifest;
        for (std::string line, sum, size, name; std::getline(lines, line);) {
            std::istringstream(line) >> sum >> size >> name;
            manifest += manifestLine(patchManifest, name);
        }
        for (const auto &[name, content] : ref_.boot2)
            files[name] = name == "checksum.vorn" ? manifest : a.patchFile(name);
        return files;
    }

    Plan plan_;
    Reference ref_;
    fm::Tally tally_;
    std::map<std::string, std::string> kernels_;
};

constexpr size_t kShards = 4;

// Faults from the start to the end of a full update whose archive is
// decompressed, the kill matrix's run.
class ErrorMatrix : public ::testing::TestWithParam<size_t> {};

TEST_P(ErrorMatrix, EveryFailedCallEndsAsTheTablesSayAndTheNextRunUpdates)
{
    VORNSIM_REQUIRE_ROOT();
    const bool full = GetParam() >= kShards;
    Matrix({"full update", {}, "", true}).run(GetParam() % kShards, kShards, full);
}

INSTANTIATE_TEST_SUITE_P(Shards, ErrorMatrix, ::testing::Range<size_t>(0, kShards));
// The whole matrix: run by "ctest -C errormatrix -L errormatrix" (see CMakeLists.txt).
INSTANTIATE_TEST_SUITE_P(DISABLED_Full, ErrorMatrix, ::testing::Range<size_t>(kShards, 2 * kShards));

// Faults of the post-action of a full update whose archive is moved, not
// decompressed: the move, the manifest line of the moved archive and the
// moves of the other items.
class MovedArchiveErrorMatrix : public ::testing::TestWithParam<size_t> {};

TEST_P(MovedArchiveErrorMatrix, EveryFailedCallOfTheStagingKeepsThePatchItems)
{
    VORNSIM_REQUIRE_ROOT();
    const bool full = GetParam() >= 2;
    Matrix({"full update, archive moved, from the post-action", movedArchive(), "C:0:", false})
        .run(GetParam() % 2, 2, full);
}

INSTANTIATE_TEST_SUITE_P(Shards, MovedArchiveErrorMatrix, ::testing::Range<size_t>(0, 2));
INSTANTIATE_TEST_SUITE_P(DISABLED_Full, MovedArchiveErrorMatrix, ::testing::Range<size_t>(2, 4));

// Faults from the start to the end of a full update on a model that boots
// from eMMC, the patch's archive moved: boot partition 2 keeps the root
// archive in its set, so that after every run, whatever its exit, the
// partition's manifest vouches for every image there, the archive too, and
// a success leaves the patch's archive on it.
class EmmcErrorMatrix : public ::testing::TestWithParam<size_t> {};

TEST_P(EmmcErrorMatrix, EveryFailedCallLeavesEveryImageOnBootPartition2VouchedFor)
{
    VORNSIM_REQUIRE_ROOT();
    const bool full = GetParam() >= kShards;
    Matrix({"eMMC-boot model, full update, archive moved", movedArchive(), "", false, true})
        .run(GetParam() % kShards, kShards, full);
}

// Two of the sampled shards in the suite, the others' share by the full run.
INSTANTIATE_TEST_SUITE_P(Shards, EmmcErrorMatrix, ::testing::Values<size_t>(0, 2));
// The whole matrix: run by "ctest -C errormatrix -L errormatrix" (see CMakeLists.txt).
INSTANTIATE_TEST_SUITE_P(DISABLED_Full, EmmcErrorMatrix, ::testing::Range<size_t>(kShards, 2 * kShards));

// A staging that fails (the manifest line of the moved archive cannot be
// made), with a second call failing (EIO) in turn at each kill point of
// what follows: the items going back into the patch, the rollback and its
// restore. The run fails; no item of the patch is lost; the same update
// run again without the faults completes, with everything staged and no
// temporary name left.
class CleanUpErrors : public ::testing::TestWithParam<bool> {};

TEST_P(CleanUpErrors, EveryFailedCallAfterAFailedStagingKeepsThePatchAndTheNextRunUpdates)
{
    VORNSIM_REQUIRE_ROOT();
    const auto appliance = [](Verified &v) {
        failWhen(v.s, "/usr/bin/cksum", "VornUpgrade.tar.gz");
        return itemsOf(v.a);
    };
    std::vector<std::string> events;
    {
        Verified v(32 * sim::MiB, movedArchive());
        appliance(v);
        const sim::Result r = v.a.update();
        ASSERT_EQ(r.status, 26) << describe(r);
        events = r.events;
    }
    size_t from = 0;
    while (from < events.size() && events[from] != "rename /volume1/VornUpgrade.tar.gz /volume1/upd@te/hda1.tgz")
        from++;
    ASSERT_LT(from, events.size());
    fm::Tally tally;
    std::vector<Fault> faults = fm::faultsOf(events, from + 1);
    std::erase_if(faults, [](const Fault &f) { return f.error != EIO; });
    for (size_t i = 0; i < faults.size(); i++) {
        if (!fm::chosen(faults, i, 0, 1, GetParam()))
            continue;
        const Fault &f = faults[i];
        SCOPED_TRACE(f.name());
        Verified v(32 * sim::MiB, movedArchive());
        const Items items = appliance(v);
        fm::FaultyRun run = fm::runFaulty(v.s, f, [&] { return v.a.update(); }, nullptr);
        if (!run.reached) {
            tally.notReached();
            continue;
        }
        std::vector<std::string> &wrong = run.wrong;
        if (run.result.status == 0)
            wrong.push_back("a success");
        for (const std::string &lost : lostItems(v.a, items))
            wrong.push_back(lost + " is neither in the patch nor on the volume");
        v.s.file("/usr/bin/cksum", v.s.read("/usr/libexec/vornsim/real-cksum").value_or(""), 0755);
        const sim::Result again = v.a.update();
        if (again.status != 0)
            wrong.push_back("the run again: exit " + std::to_string(again.status) + fm::lastLogLines(again));
        if (bootSet(v.s) != NewSet)
            wrong.push_back("the run again left " + setName(bootSet(v.s)));
        for (const std::string &name : unstaged(v.a, items, false))
            wrong.push_back("the run again did not stage " + name);
        for (const std::string &left : fm::leftovers(v.s))
            wrong.push_back("left: " + left);
        tally.add(f, run.result.status != 0, wrong,
                  "exit " + std::to_string(run.result.status) + fm::lastLogLines(run.result));
    }
    tally.print(std::string("clean-up after a failed staging") + (GetParam() ? "" : " (sampled)"));
    EXPECT_GT(tally.runs(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Shards, CleanUpErrors, ::testing::Values(false));
// Every fault: run by "ctest -C errormatrix -L errormatrix" (see CMakeLists.txt).
INSTANTIATE_TEST_SUITE_P(DISABLED_Full, CleanUpErrors, ::testing::Values(true));

// The volume turns read-only (an ext4 volume the kernel remounted
// read-only after an error) at a point of the staging and stays so for the
// rest of the run, the archive decompressed or moved. The run fails in its
// staging or, where all was durable before, succeeds; either way boot
// partition 2's set and the staged system belong to one build, no item of
// the patch is lost, and a failure that could not take the staged system
// back says in the log which it kept. Every point in the full matrix, every
// third in the suite.
class ReadOnlyVolume : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(ReadOnlyVolume, FromAnyPointOfTheStagingTheSetGoesWithTheStagedSystem)
{
    VORNSIM_REQUIRE_ROOT();
    const auto [moved, full] = GetParam();
    const sim::PatchLayout layout = moved ? movedArchive() : sim::PatchLayout{};
    const Reference ref(Plan{"", layout, "", !moved});
    fm::Tally tally;
    size_t tried = 0;
    for (size_t k = ref.pointAfter("C:0:"); k <= ref.events.size(); k++) {
        if (!full && k % 3 != 0)
            continue;
        SCOPED_TRACE("read-only from point " + std::to_string(k) + ": " + ref.events[k - 1]);
        Verified v(32 * sim::MiB, layout);
        Appliance &a = v.a;
        const Items items = itemsOf(a);
        const std::map<std::string, std::string> kernels = kernelsOf(a.s);
        a.s.readOnlyFrom(k);
        const sim::Result r = a.update();
        a.s.readOnlyFrom(0);
        ++tried;
        std::vector<std::string> wrong;
        if (r.status != 0 && r.status != 26)
            wrong.push_back("exit " + std::to_string(r.status));
        const bool keptNew = logged(r, "updater",
                                    "the system staged on /volume1 cannot be withdrawn: boot partition 2 keeps the "
                                    "new set that goes with it");
        // Read-only before the other items were moved, the volume keeps the
        // staged root without them (they stay in the patch), and nothing
        // there can be withdrawn: the set that goes with that root stays.
        const bool rootOnly = keptNew && bootSet(a.s) == NewSet && stagedBuild(a.s) == "7400 incomplete";
        const std::string mismatch = notOneBuild(a.s, kernels);
        if (!mismatch.empty() && !rootOnly)
            wrong.push_back(mismatch);
        for (const std::string &lost : lostItems(a, items))
            wrong.push_back(lost + " is neither in the patch nor on the volume");
        if (r.status != 0 && bootSet(a.s) == NewSet && !keptNew)
            wrong.push_back("a failure that left the new set without saying so");
        const sim::Result again = a.update();
        if (again.status != 0)
            wrong.push_back("the run again: exit " + std::to_string(again.status) + fm::lastLogLines(again));
        for (const std::string &name : unstaged(a, items, !moved))
            wrong.push_back("the run again did not stage " + name);
        const std::string after = notOneBuild(a.s, kernels);
        if (!after.empty())
            wrong.push_back("after the run again: " + after);
        EXPECT_EQ(wrong, std::vector<std::string>{}) << "exit " << r.status << fm::lastLogLines(r);
    }
    EXPECT_GT(tried, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sampled, ReadOnlyVolume, ::testing::Combine(::testing::Bool(), ::testing::Values(false)));
// Every point: run by "ctest -C errormatrix -L errormatrix" (see CMakeLists.txt).
INSTANTIATE_TEST_SUITE_P(DISABLED_Full, ReadOnlyVolume, ::testing::Combine(::testing::Bool(), ::testing::Values(true)));

// Two single faults: the package set cannot be moved (the staging fails),
// then the moved archive cannot be put back into the patch, in the staging
// nor in the rollback. The archive stays on the volume, never lost; no
// manifest vouches for it (the manifest comes only once the system is
// whole), so that the installed set put back goes with nothing
// installable; the run again stages it whole.
TEST(StagedArchiveStuck, NothingVouchesForItAndTheInstalledSetIsPutBack)
{
    VORNSIM_REQUIRE_ROOT();
    Verified v(32 * sim::MiB, movedArchive());
    Appliance &a = v.a;
    const Items items = itemsOf(a);
    const std::map<std::string, std::string> kernels = kernelsOf(a.s);
    failWhen(a.s, "/bin/mv", "packages");
    a.s.onEvent([](size_t, const std::string &e) {
        return e == "rename /volume1/VornUpgrade.tar.gz /volume1/upd@te/hda1.tgz" ? sim::Answer::fail(EIO)
                                                                                 : sim::Answer::go();
    });
    const sim::Result r = a.update();
    a.s.onEvent(nullptr);
    EXPECT_EQ(r.status, 26) << describe(r);
    EXPECT_TRUE(exists(a.s.hostPath("/volume1/VornUpgrade.tar.gz")));
    EXPECT_FALSE(exists(a.s.hostPath("/volume1/checksum.vorn"))) << describe(r);
    EXPECT_EQ(bootSet(a.s), OldSet);
    expectOneBuild(a.s, kernels);
    EXPECT_EQ(lostItems(a, items), std::vector<std::string>{});

    a.s.file("/bin/mv", a.s.read("/usr/libexec/vornsim/real-mv").value_or(""), 0755);
    const sim::Result again = a.update();
    EXPECT_EQ(again.status, 0) << describe(again);
    EXPECT_EQ(unstaged(a, items, false), std::vector<std::string>{});
    expectOneBuild(a.s, kernels);
}

// The package set cannot be moved and the rollback runs; the volume turns
// read-only at a point of that rollback. Boot partition 2 and the staged
// system belong to one build, and a failure that keeps the new set says so.
TEST(ReadOnlyVolume, FromAnyPointOfTheRollbackTheSetGoesWithTheStagedSystem)
{
    VORNSIM_REQUIRE_ROOT();
    for (bool moved : {false, true}) {
        const sim::PatchLayout layout = moved ? movedArchive() : sim::PatchLayout{};
        std::vector<std::string> events;
        {
            Verified v(32 * sim::MiB, layout);
            failWhen(v.a.s, "/bin/mv", "packages");
            const sim::Result r = v.a.update();
            ASSERT_EQ(r.status, 26) << describe(r);
            events = r.events;
        }
        size_t from = 0;
        ASSERT_FALSE(events.empty());
        for (size_t i = 0; i < events.size() && !from; i++)
            if (events[i].find("/volume1/VornUpgrade") != std::string::npos)
                from = i + 1;
        ASSERT_NE(from, 0u);
        size_t tried = 0;
        for (size_t k = from; k <= events.size(); k++) {
            SCOPED_TRACE(std::string(moved ? "moved" : "decompressed") + ", read-only from point " +
                         std::to_string(k) + ": " + events[k - 1]);
            Verified v(32 * sim::MiB, layout);
            Appliance &a = v.a;
            const Items items = itemsOf(a);
            const std::map<std::string, std::string> kernels = kernelsOf(a.s);
            failWhen(a.s, "/bin/mv", "packages");
            a.s.readOnlyFrom(k);
            const sim::Result r = a.update();
            a.s.readOnlyFrom(0);
            ++tried;
            std::vector<std::string> wrong;
            if (r.status != 26)
                wrong.push_back("exit " + std::to_string(r.status));
            const bool keptNew = logged(r, "updater",
                                        "the system staged on /volume1 cannot be withdrawn: boot partition 2 keeps "
                                        "the new set that goes with it");
            const std::string mismatch = notOneBuild(a.s, kernels);
            if (!mismatch.empty())
                wrong.push_back(mismatch);
            for (const std::string &lost : lostItems(a, items))
                wrong.push_back(lost + " is neither in the patch nor on the volume");
            if (bootSet(a.s) == NewSet && !keptNew)
                wrong.push_back("a failure that left the new set without saying so");
            EXPECT_EQ(wrong, std::vector<std::string>{}) << "exit " << r.status << fm::lastLogLines(r);
        }
        EXPECT_GT(tried, 0u);
    }
}

} // namespace
