// A full update that is killed, cut off by a power failure, or started twice
// at once: what the appliance holds right afterwards, and what the next run
// makes of it.
#include "update_run.hpp"
#include "system_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
    }
    EXPECT_GT(killed, 0u);
    std::printf("shard %zu: %zu kill points, %zu left a set that does not verify\n", GetParam(),
                killed, mixed);
}

INSTANTIATE_TEST_SUITE_P(Shards, KillMatrix, ::testing::Range<size_t>(0, kShards));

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

} // namespace
