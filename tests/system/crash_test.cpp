// A full update that is killed, cut off by a power failure, or started twice
// at once: what the appliance holds right afterwards, and what the next run
// makes of it.
#include "fault_matrix.hpp"
#include "update_run.hpp"
#include "system_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using updt::kPatchDir;
using updt::kUpdater;
using updt::Verified;

bool startsWith(const std::string &s, const std::string &prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// The kill points are shared out between shards that ctest runs side by
// side.
constexpr size_t kShards = 4;

class KillMatrix : public ::testing::TestWithParam<size_t> {};

// Killed (SIGKILL) at any kill point of a full update and run again in the
// same appliance, without a reboot: right after the kill, boot partition 2
// holds the installed set or the new one, each verifying, but at the
// renames that put a new set in place; the next run completes and leaves
// the new set.
TEST_P(KillMatrix, EveryKillPointLeavesAnApplianceTheNextRunUpdates)
{
    VORNSIM_REQUIRE_ROOT();
    std::vector<std::string> points;
    {
        Verified v;
        sim::Result r = v.s.run({kUpdater});
        ASSERT_EQ(r.status, 0) << describe(r);
        points = r.events;
    }
    std::map<std::string, std::string> kernels;
    {
        Verified v;
        kernels = updt::kernelsOf(v.s);
    }
    size_t killed = 0, mixed = 0;
    for (size_t k = GetParam() + 1; k <= points.size(); k += kShards) {
        SCOPED_TRACE("killed at kill point " + std::to_string(k) + " of " +
                     std::to_string(points.size()) + ": " + points[k - 1]);
        Verified v;
        std::string at;
        v.s.onEvent([&](size_t i, const std::string &event) {
            at = i == k ? event : at;
            return i != k;
        });
        sim::Result first = v.s.run({kUpdater});
        v.s.onEvent(nullptr);
        if (first.killedAt == 0)
            continue; // this run happened to make fewer calls
        ++killed;
        const updt::Set set = updt::bootSet(v.s);
        if (set == updt::Mixed) {
            ++mixed;
            EXPECT_TRUE(startsWith(at, "rename /tmp/bootmnt/")) << at;
        } else {
            EXPECT_TRUE(set == updt::OldSet || set == updt::NewSet) << set;
        }
        sim::Result again = v.s.run({kUpdater});
        ASSERT_EQ(again.status, 0) << describe(again);
        EXPECT_EQ(updt::bootSet(v.s), updt::NewSet);
        updt::expectOneBuild(v.s, kernels);
    }
    EXPECT_GT(killed, 0u);
    std::printf("shard %zu: %zu kill points, %zu left a set that does not verify\n", GetParam(),
                killed, mixed);
}

INSTANTIATE_TEST_SUITE_P(Shards, KillMatrix, ::testing::Range<size_t>(0, kShards));

// The kill points an eMMC-boot shard tries: every VORN_KILL_STRIDE-th
// (default 10; the "heavy" ctest label tries every one) and every one that
// names the root archive or a manifest, where what boot partition 2 holds
// and what its manifest lists may part.
std::vector<size_t> emmcKillPoints(const std::vector<std::string> &events, size_t shard, size_t shards)
{
    const char *env = std::getenv("VORN_KILL_STRIDE");
    const size_t stride = env && std::atol(env) > 0 ? static_cast<size_t>(std::atol(env)) : 10;
    std::vector<size_t> all;
    for (size_t i = 0; i < events.size(); i++)
        if (i % stride == 0 || events[i].find("hda1.tgz") != std::string::npos ||
            events[i].find("VornUpgrade.tar.gz") != std::string::npos ||
            events[i].find("checksum.vorn") != std::string::npos)
            all.push_back(i + 1);
    std::vector<size_t> mine;
    for (size_t n = shard; n < all.size(); n += shards)
        mine.push_back(all[n]);
    return mine;
}

constexpr size_t kEmmcShards = 2;

class EmmcKillMatrix : public ::testing::TestWithParam<size_t> {};

// A model that boots from eMMC keeps the root archive in boot partition 2's
// set. A full update (the archive moved) is killed at a kill point and run
// again, without a reboot; the run again fails late at every other point
// (a BIOS image the board needs is missing: the rollback runs). Right after
// the kill the partition holds the installed set or the new one, the
// manifest vouching for every image on it (but at the renames that put a
// set in place, and for what is left under a temporary name), and it
// belongs to the build staged, or to the running one with nothing staged,
// but where the new set is in place before the staged system is whole,
// with the backup of the installed set marked complete. After the
// run again it does, with the set of the build staged, or of the running
// one with nothing staged: the new set and the patch's archive when it
// succeeded.
TEST_P(EmmcKillMatrix, EveryKillPointLeavesEveryImageOnBootPartition2VouchedFor)
{
    VORNSIM_REQUIRE_ROOT();
    std::vector<std::string> points;
    std::map<std::string, std::string> kernels;
    {
        updt::Emmc e;
        kernels = updt::kernelsOf(e.s);
        const sim::Result r = e.a.update();
        ASSERT_EQ(r.status, 0) << describe(r);
        ASSERT_EQ(updt::unvouched(e.s), "");
        points = r.events;
    }
    size_t killed = 0, mixed = 0;
    for (size_t k : emmcKillPoints(points, GetParam(), kEmmcShards)) {
        SCOPED_TRACE("killed at kill point " + std::to_string(k) + " of " + std::to_string(points.size()) + ": " +
                     points[k - 1]);
        updt::Emmc e;
        e.s.onEvent([k](size_t i, const std::string &) { return i != k; });
        const sim::Result first = e.a.update();
        e.s.onEvent(nullptr);
        if (first.killedAt == 0)
            continue;
        ++killed;
        const updt::Set set = updt::bootSet(e.s);
        if (set == updt::Mixed) {
            ++mixed;
            EXPECT_TRUE(startsWith(points[k - 1], "rename /tmp/bootmnt/")) << updt::unvouched(e.s);
        } else {
            EXPECT_TRUE(set == updt::OldSet || set == updt::NewSet) << set;
            EXPECT_EQ(updt::unvouched(e.s, fm::temporaryName), "");
        }
        // Between the new set going in place and the staged system being
        // whole, the two are of different builds: the backup of the
        // installed set, whole with its mark, is what the next run goes by.
        const std::string parted = set == updt::Mixed ? "" : updt::notOneBuild(e.s, kernels);
        if (!parted.empty()) {
            EXPECT_TRUE(set == updt::NewSet && exists(e.s.hostPath("/volume1/vornb@ckup/.complete"))) << parted;
        }
        const bool fail = k % 2 == 1;
        if (fail)
            e.s.kernelFile("vorn_hw_revision", "r2");
        const sim::Result again = e.a.update();
        EXPECT_EQ(again.status, fail ? 21 : 0) << describe(again);
        EXPECT_EQ(updt::unvouched(e.s), "") << describe(again);
        updt::expectOneBuild(e.s, kernels);
        if (!fail) {
            EXPECT_EQ(updt::bootSet(e.s), updt::NewSet);
            EXPECT_EQ(e.s.bootFile(2, "hda1.tgz"), e.s.read("/volume1/VornUpgrade.tar.gz"));
        }
        // A system partition that the killed run left mounted at /tmpRoot
        // stays until a run reaches the recovery copy, which takes it as it
        // finds it: only temporary names count here.
        std::vector<std::string> left = fm::leftovers(e.s);
        std::erase(left, "/dev/md0 mounted at /tmpRoot");
        EXPECT_EQ(left, std::vector<std::string>{});
    }
    EXPECT_GT(killed, 0u);
    std::printf("shard %zu: %zu kill points, %zu left a set that does not verify\n", GetParam(), killed, mixed);
}

INSTANTIATE_TEST_SUITE_P(Shards, EmmcKillMatrix, ::testing::Range<size_t>(0, kEmmcShards));

// Killed while the new images are being renamed into place (the partition
// holds a mixed set), or once they are all in place (it holds the new set),
// then run again with a staging that fails: the rollback puts back the
// installed set that the first run saved, not the set the kill left.
TEST(Crash, RollbackAfterAKilledInstallRestoresTheInstalledSet)
{
    VORNSIM_REQUIRE_ROOT();
    const struct {
        const char *what;
        std::string killAt; // the kill point that starts so
        int nth;            // and comes nth
        updt::Set left;
    } cases[] = {
        {"between the renames", "rename /tmp/bootmnt/", 2, updt::Mixed},
        {"after the flash stage", "rename /volume1/.VornUpgrade.tar.new", 1, updt::NewSet},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Verified v;
        sim::Scenario &s = v.s;
        int seen = 0;
        s.onEvent([&](size_t, const std::string &event) { return !(startsWith(event, c.killAt) && ++seen == c.nth); });
        sim::Result first = s.run({kUpdater});
        s.onEvent(nullptr);
        ASSERT_NE(first.killedAt, 0u) << describe(first);
        ASSERT_EQ(updt::bootSet(s), c.left);

        s.file(std::string(kPatchDir) + "/hda1.tgz", "not an archive");
        sim::Result again = s.run({kUpdater, "-x"});
        EXPECT_EQ(again.status, 26) << describe(again);
        EXPECT_TRUE(logged(again, "updater",
                           "keep vornb@ckup of an interrupted update: the partition holds no set of its "
                           "own to save"))
            << describe(again);
        EXPECT_EQ(updt::bootSet(s), updt::OldSet);
        updt::expectOneBuild(s, updt::kernelsOf(s));
        EXPECT_FALSE(s.read("/volume1/vornb@ckup/zImage").has_value());
    }
}

// Two full updates started together: the first holds the run lock, the
// second touches nothing. The first fails in its staging and rolls back.
TEST(Crash, SecondUpdateStartedMeanwhileTouchesNothing)
{
    VORNSIM_REQUIRE_ROOT();
    Verified v;
    sim::Scenario &s = v.s;
    s.file(std::string(kPatchDir) + "/hda1.tgz", "not an archive");
    // The second starts once the first holds the lock (or after a while,
    // should it never take one).
    const std::string script = std::string(kUpdater) + " -x & first=$!; n=0; "
                               "until [ \"$(cat /run/updater.lock 2>/dev/null)\" = \"$first\" ] || "
                               "[ $((n += 1)) -gt 200 ]; do sleep 0.01; done; " +
                               kUpdater + " -x; second=$?; wait $first; echo $? $second";
    s.timeLimit(120);
    sim::Result r = s.run({"/bin/sh", "-c", script});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "26 21\n") << describe(r);
    EXPECT_EQ(updt::bootSet(s), updt::OldSet);

    // The second run's only trace is its refusal.
    size_t starts = 0, refusals = 0;
    for (const std::string &t : r.logTexts()) {
        starts += t.find("Start of the updater...") != std::string::npos;
        refusals += t.find("another update is running, pid ") != std::string::npos;
    }
    EXPECT_EQ(starts, 1u);
    EXPECT_EQ(refusals, 1u);
    const std::string log = s.read("/var/log/vornupdate.log").value_or("");
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("errno = 21")));
    size_t logged = 0;
    for (size_t at = 0; (at = log.find("Start of the update...", at)) != std::string::npos; at++)
        ++logged;
    EXPECT_EQ(logged, 1u) << log;
    EXPECT_EQ(s.read("/tmp/update.progress").value_or(""), "C:-26:      ");
}

// Traced through a whole run: every file written on a boot partition is
// made durable (the file synced before it is renamed into place, its file
// system synced after), the backup before the partition is touched, and the
// staged files before the success line is written.
TEST(Crash, EverythingIsDurableBeforeTheSuccessLine)
{
    VORNSIM_REQUIRE_ROOT();
    sim::PatchLayout patch;
    patch.extra = {{"VornBootLoader.efi", "efi bootloader\n"}, {"GRUB_VER", "GRUB_VERSION=\"4\"\n"}};
    Verified v(32 * sim::MiB, patch);
    sim::Scenario &s = v.s;
    sim::Result r = s.run({kUpdater});
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::vector<std::string> &e = r.events;
    const auto at = [&](const std::string &event, size_t from = 0) {
        return size_t(std::find(e.begin() + long(from), e.end(), event) - e.begin());
    };
    // The success line is the last write to the update log.
    size_t success = e.size();
    for (size_t i = 0; i < e.size(); i++)
        if (e[i] == "write /var/log/vornupdate.log")
            success = i;
    ASSERT_LT(success, e.size());

    size_t renamed = 0, firstBootRename = e.size();
    for (size_t i = 0; i < success; i++) {
        if (!startsWith(e[i], "rename "))
            continue;
        const std::string from = e[i].substr(7, e[i].find(' ', 7) - 7);
        const std::string to = e[i].substr(e[i].find(' ', 7) + 1);
        const std::string dir = to.substr(0, to.rfind('/'));
        if (!startsWith(to, "/tmp/bootmnt/") && !startsWith(to, "/volume1/"))
            continue;
        ++renamed;
        if (startsWith(to, "/tmp/bootmnt/"))
            firstBootRename = std::min(firstBootRename, i);
        EXPECT_LT(at("fsync " + from), i) << e[i];
        EXPECT_LT(at("syncfs " + dir, i), success) << e[i];
    }
    EXPECT_GE(renamed, 8u); // zImage, rd.gz, grub_cksum.vorn, vendor... their manifests, the archive
    EXPECT_LT(at("syncfs /volume1/vornb@ckup"), firstBootRename);
    // The staged archive, its manifest and the moved items (moved by "mv",
    // the last commands before the success line): the volume is synced
    // after the last of them.
    EXPECT_LT(at("rename /volume1/.checksum.vorn.new /volume1/checksum.vorn"), success);
    size_t lastMove = 0;
    for (size_t i = 0; i < success; i++)
        if (e[i] == "wait for a child")
            lastMove = i;
    EXPECT_LT(at("rename /volume1/.checksum.vorn.new /volume1/checksum.vorn"), lastMove);
    EXPECT_LT(at("syncfs /volume1", lastMove), success);
    // The backup no longer counts as the running system's set once the
    // success line can be seen: its mark is gone, durably.
    const size_t unmarked = at("unlink /volume1/vornb@ckup/.complete");
    EXPECT_LT(unmarked, success);
    EXPECT_LT(at("syncfs /volume1/vornb@ckup", unmarked), success);
}

// The mark of a whole backup names the build of the system whose set it
// saved and each saved image with its size and digest; a backup left by a
// run of an earlier build, or whose images changed since, is not kept.
TEST(Crash, BackupMarkNamesTheBuildAndWhatWasSaved)
{
    VORNSIM_REQUIRE_ROOT();
    const struct {
        const char *what;
        std::function<void(updt::Appliance &)> since; // between the killed run and the next
        bool kept;
    } cases[] = {
        {"nothing changed", [](updt::Appliance &) {}, true},
        {"the system was updated", [](updt::Appliance &a) { a.installed("7350"); }, false},
        {"a saved image changed", [](updt::Appliance &a) { a.s.file("/volume1/vornb@ckup/rd.gz", "another\n"); }, false},
        {"a saved image is gone",
         [](updt::Appliance &a) { unlink(a.s.hostPath("/volume1/vornb@ckup/zImage").c_str()); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Verified v;
        sim::Scenario &s = v.s;
        // Killed once the new set is in place, as the decompression begins.
        s.onEvent([&](size_t, const std::string &e) { return e != "create /volume1/.VornUpgrade.tar.new"; });
        sim::Result first = s.run({kUpdater});
        s.onEvent(nullptr);
        ASSERT_NE(first.killedAt, 0u) << describe(first);
        const std::string mark = s.read("/volume1/vornb@ckup/.complete").value_or("");
        EXPECT_EQ(mark.substr(0, mark.find('\n')), "build=7321");
        for (const char *name : {"zImage", "rd.gz", "grub_cksum.vorn", "checksum.vorn"}) {
            const std::string saved = s.read(std::string("/volume1/vornb@ckup/") + name).value_or("?");
            EXPECT_NE(mark.find(std::string("\nsaved=") + name + " " + std::to_string(saved.size()) + " "),
                      std::string::npos)
                << name << "\n" << mark;
        }
        c.since(v.a);
        s.file(std::string(kPatchDir) + "/hda1.tgz", "not an archive");
        sim::Result again = s.run({kUpdater, "-x"});
        EXPECT_EQ(again.status, 26) << describe(again);
        EXPECT_EQ(logged(again, "updater",
                         "keep vornb@ckup of an interrupted update: the partition holds no set of its own to save"),
                  c.kept)
            << describe(again);
        EXPECT_EQ(updt::bootSet(s), c.kept ? updt::OldSet : updt::NewSet);
    }
}

// On the ways a run fails too, every change the program makes on boot
// partition 2 (a rename into place or a removal) is followed by a sync of
// that file system before the partition is unmounted: a power cut right
// after a restore or a rollback finds what it put back. The last time the
// partition is mounted, the set is put back, so that time renames files.
TEST(Crash, RestoreAndRollbackAreDurableBeforeTheUnmount)
{
    VORNSIM_REQUIRE_ROOT();
    const struct {
        const char *what;
        std::function<void(updt::Appliance &)> setup;
        std::vector<std::string> options;
        int status;
    } cases[] = {
        {"an install that fails is restored at once",
         [](updt::Appliance &a) {
             sim::PatchLayout layout = updt::movedArchive();
             layout.unlisted = {"rd.gz"};
             a.patch(layout);
         },
         {}, 16},
        {"five failed verifications, then the rollback",
         [](updt::Appliance &a) {
             a.patch();
             std::string kernel = a.patchFile("zImage");
             kernel[kernel.size() / 2] ^= 1;
             a.s.file(std::string(kPatchDir) + "/zImage", kernel);
         },
         {}, 21},
        {"a staging that fails rolls back",
         [](updt::Appliance &a) {
             a.patch();
             a.s.file(std::string(kPatchDir) + "/hda1.tgz", "not an archive");
         },
         {"-x"}, 26},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        updt::Appliance a;
        c.setup(a);
        ASSERT_TRUE(a.s.ok()) << a.s.error();
        const sim::Result r = a.update(c.options);
        ASSERT_EQ(r.status, c.status) << describe(r);

        std::vector<std::string> unsynced; // changes since the last sync
        size_t renamesInLastMount = 0;
        for (const std::string &e : r.events) {
            if (e == "mount /dev/vornboot2 /tmp/bootmnt") {
                renamesInLastMount = 0;
            } else if (e == "umount /tmp/bootmnt") {
                EXPECT_TRUE(unsynced.empty()) << "unmounted before a sync after: "
                                              << ::testing::PrintToString(unsynced);
                unsynced.clear();
            } else if (e == "sync" || startsWith(e, "syncfs /tmp/bootmnt")) {
                unsynced.clear();
            } else if (startsWith(e, "unlink /tmp/bootmnt/") ||
                       (startsWith(e, "rename ") && e.find(" /tmp/bootmnt/", 7) != std::string::npos)) {
                unsynced.push_back(e);
                renamesInLastMount += startsWith(e, "rename ");
            }
        }
        EXPECT_GT(renamesInLastMount, 0u) << ::testing::PrintToString(r.events);
        EXPECT_EQ(a.boot2(), updt::Appliance::oldBoot2());
    }
}

// A power cut is a copy of the partition's image made while the program
// waits at one of its kill points, without flushing anything. After the
// boot-time repair, every copy holds a set that verifies, the installed one
// or the new one.
TEST(Crash, PowerCutLeavesASetThatVerifies)
{
    VORNSIM_REQUIRE_ROOT();
    Verified v(8 * sim::MiB);
    sim::Scenario &s = v.s;
    namespace fs = std::filesystem;
    const fs::path copies = fs::path(s.workDir()) / "cuts";
    fs::create_directory(copies);
    std::vector<std::string> cuts;
    bool mounted = false;
    s.onEvent([&](size_t i, const std::string &event) {
        // Every point while boot partition 2 is mounted, and at its mounts
        // and unmounts.
        const bool mount = event == "mount /dev/vornboot2 /tmp/bootmnt", umount = event == "umount /tmp/bootmnt";
        if (mounted || mount) {
            const fs::path copy = copies / std::to_string(i);
            fs::copy_file(s.bootImage(2), copy);
            cuts.push_back(std::to_string(i) + " " + event);
        }
        mounted = (mounted || mount) && !umount;
        return true;
    });
    sim::Result r = s.run({kUpdater});
    s.onEvent(nullptr);
    ASSERT_EQ(r.status, 0) << describe(r);
    ASSERT_GT(cuts.size(), 10u);

    int sets[3] = {};
    for (const std::string &cut : cuts) {
        const std::string copy = (copies / cut.substr(0, cut.find(' '))).string();
        const int status = std::system(("/sbin/e2fsck -p " + copy + " >/dev/null 2>&1").c_str());
        const int repaired = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        EXPECT_TRUE(repaired == 0 || repaired == 1) << cut << ": e2fsck -p exited " << repaired;

        s.blockDevice("/dev/vorncut", copy);
        const int set = updt::bootSet(s, "/dev/vorncut");
        EXPECT_TRUE(set == updt::OldSet || set == updt::NewSet) << cut << ": " << set;
        sets[std::min(set, 2)]++;
        fs::remove(copy);
    }
    std::printf("%zu cuts: %d left the new set, %d the installed one, %d neither\n", cuts.size(),
                sets[updt::NewSet], sets[updt::OldSet], sets[updt::Mixed]);
}

// What killed runs leave under the program's temporary names (some of it
// directories) on both boot partitions and the volume stops nothing: a run
// clears it before it writes there, and leaves none of its own.
TEST(Crash, LeftoversOfKilledRunsAreClearedBeforeWriting)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario t;
    t.bootPartition(1, {{"GRUB_VER", "GRUB_VERSION=\"3\"\n"},
                        {".startup.nsh.new", "half a script"},
                        {".FvUpdateSpi.efi.new/deeper/x", "a directory"},
                        {".checksum.vorn.new", "half a manifest"},
                        {"EFI/boot/.VornBootLoader.efi.new", "half a loader"}});
    ASSERT_TRUE(t.ok()) << t.error();
    updt::Appliance a(updt::verifiedBoot2());
    // The standard appliance's boot partition 1, with the leftovers.
    a.s.blockDevice("/dev/vornboot1", t.bootImage(1));
    a.patch(updt::movedArchive());
    sim::Scenario &s = a.s;
    s.directory("/volume1/.VornUpgrade.tar.new/deeper");
    s.file("/volume1/.checksum.vorn.new", "half a manifest");
    ASSERT_EQ(s.runBody([] {
                   if (VORNBoot2Mount() != 0)
                       return 1;
                   mkdir("/tmp/bootmnt/.zImage.new", 0755);
                   std::ofstream("/tmp/bootmnt/.zImage.new/x") << "a directory";
                   std::ofstream("/tmp/bootmnt/.bios.ROM.new") << "half an image";
                   return VORNBoot2Umount();
               }).status,
              0);
    ASSERT_EQ(fm::leftovers(s).size(), 8u);

    sim::Result r = s.run({kUpdater});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(updt::bootSet(s), updt::NewSet);
    EXPECT_EQ(fm::leftovers(s), std::vector<std::string>{});
}

// The updater killed while xz decompresses the root archive: the run lock
// goes with it at once, and so do the shell and xz it started; a run started
// next is not refused, nothing else writes on the volume meanwhile, and it
// completes.
TEST(Crash, KilledDuringDecompressionLeavesNoOrphan)
{
    VORNSIM_REQUIRE_ROOT();
    sim::PatchLayout layout;
    layout.extra = {{"noflashupdate", ""}};
    Verified v(32 * sim::MiB, layout);
    sim::Scenario &s = v.s;
    // An xz that lingers after its output while /tmp/slow-xz exists.
    s.file("/usr/libexec/vornsim/real-xz", s.read("/usr/bin/xz").value_or(""), 0755);
    s.file("/usr/bin/xz",
           "#!/bin/sh\n/usr/libexec/vornsim/real-xz \"$@\" || exit 1\n"
           "if [ -e /tmp/slow-xz ]; then touch /tmp/xz-done; sleep 300; fi\n",
           0755);
    s.file("/tmp/slow-xz", "");
    s.timeLimit(120);
    sim::Result r = s.runBody([] {
        const auto start = [] {
            const pid_t pid = fork();
            if (pid == 0) {
                execl(kUpdater, kUpdater, static_cast<char *>(nullptr));
                _exit(127);
            }
            return pid;
        };
        // The appliance's quick time makes this body's pauses return at
        // once: the waits are bounded by the clock.
        const auto within = [](double seconds, const std::function<bool()> &done) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            while (!done())
                if (std::chrono::steady_clock::now() > end)
                    return false;
            return true;
        };
        const pid_t first = start();
        BODY_CHECK(within(60, [] { return exists("/tmp/xz-done"); }));
        BODY_CHECK(kill(first, SIGKILL) == 0 && waitpid(first, nullptr, 0) == first);
        // The lock is free at once.
        const int lock = open("/run/updater.lock", O_RDONLY | O_CLOEXEC);
        BODY_CHECK(lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0);
        close(lock);
        // No process of the killed run's is left (within a moment).
        const auto lingering = [] {
            int n = 0;
            if (DIR *proc = opendir("/proc")) {
                while (const dirent *e = readdir(proc))
                    n += atoi(e->d_name) > 0 && slurp(std::string("/proc/") + e->d_name + "/cmdline").find("sleep") !=
                                                    std::string::npos;
                closedir(proc);
            }
            return n;
        };
        BODY_CHECK(within(5, [&] { return lingering() == 0; }));
        unlink("/tmp/slow-xz");
        const pid_t second = start();
        int status;
        BODY_CHECK(waitpid(second, &status, 0) == second && WIFEXITED(status));
        return WEXITSTATUS(status);
    });
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_FALSE(logged(r, "updater", "another update is running, pid 0")) << describe(r);
    sim::Result check = s.runBody([] { return VLIBCChecksumVerify("/volume1"); });
    EXPECT_EQ(check.status, 0) << describe(check);
}

} // namespace
