// Objects another user planted at the fixed names the updater uses in /tmp,
// and file names from a patch that look like options: the updater is never
// led through a link, never hangs on a FIFO, never takes another user's
// file as its own, and never reports success with its work dropped.
#include "../planted_tree.hpp"
#include "update_run.hpp"
#include "system_test_util.hpp"
#include "updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using updt::kPatchDir;
using updt::kUpdater;

constexpr char kCanary[] = "/etc/canary";
constexpr char kCanaryDir[] = "/etc/canary.d";
constexpr char kCreated[] = "/etc/created";

enum class Plant { LinkToCanary, DanglingLink, Fifo, Directory, OtherUsersFile, DeepTree };

// Far deeper than the 32 levels a recursive removal once stopped at (the
// library's own tests go deeper than any path).
constexpr int kTreeDepth = 200;

const struct {
    const char *what;
    Plant plant;
} kPlants[] = {
    {"a link to a canary", Plant::LinkToCanary},
    {"a dangling link into /etc", Plant::DanglingLink},
    {"a FIFO", Plant::Fifo},
    {"another user's directory", Plant::Directory},
    {"another user's file", Plant::OtherUsersFile},
    {"another user's tree 200 levels deep", Plant::DeepTree},
};

// Plants p at name (a path of the appliance) as user 1234 would.
void plant(sim::Scenario &s, const std::string &name, Plant p, bool directoryTarget)
{
    const std::string at = s.hostPath(name);
    switch (p) {
    case Plant::LinkToCanary:
        ASSERT_EQ(symlink(directoryTarget ? kCanaryDir : kCanary, at.c_str()), 0);
        break;
    case Plant::DanglingLink:
        ASSERT_EQ(symlink(kCreated, at.c_str()), 0);
        break;
    case Plant::Fifo:
        ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
        break;
    case Plant::Directory:
        s.file(name + "/planted", "planted\n");
        ASSERT_EQ(chown(at.c_str(), 1234, 1234), 0);
        break;
    case Plant::OtherUsersFile:
        s.file(name, "extramsg=\"spoofed\"\ncan_continue=\"spoofed\"\n", 0666);
        ASSERT_EQ(chown(at.c_str(), 1234, 1234), 0);
        break;
    case Plant::DeepTree:
        ASSERT_TRUE(plantTree(at, kTreeDepth, kCanaryDir, 1234));
        break;
    }
    ASSERT_EQ(lchown(at.c_str(), 1234, 1234), 0);
}

bool isOwnFile(sim::Scenario &s, const std::string &name)
{
    struct stat st;
    return lstat(s.hostPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

// One mode of the updater that reaches some of the fixed names: how to set
// the appliance up, how to run it, and what "its work done" means.
struct Mode {
    const char *what;
    std::vector<std::string> names;
    std::function<void(sim::Scenario &)> setUp;
    std::vector<std::string> argv;
    std::function<void(sim::Scenario &, const sim::Result &)> workDone;
};

// A patch with a newer GRUB: its bootloader goes to the factory partition.
sim::PatchLayout fullUpdatePatch()
{
    sim::PatchLayout layout;
    layout.extra = {{"VornBootLoader.efi", "efi bootloader 4\n"}, {"GRUB_VER", "GRUB_VERSION=\"4\"\n"}};
    return layout;
}

void fullUpdateDone(sim::Scenario &s, const sim::Result &r)
{
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(updt::bootSet(s), updt::NewSet);
    EXPECT_EQ(s.bootFile(1, "EFI/boot/VornBootLoader.efi"), "efi bootloader 4\n");
    EXPECT_TRUE(s.read("/volume1/VornUpgrade.tar").has_value());
    EXPECT_EQ(r.progress.empty() ? "" : r.progress.back(), "R:0:");
    EXPECT_TRUE(isOwnFile(s, UPDT_PROGRESS_FILE));
    // The recovery copy is whole.
    sim::Result copy = s.run({"/bin/sh", "-c",
                              "mkdir -p /mnt/sys && mount /dev/md0 /mnt/sys && " + std::string(kUpdater) +
                                  " -a /mnt/sys; rc=$?; umount /mnt/sys; exit $rc"});
    EXPECT_EQ(copy.status, 0) << describe(copy);
}

std::vector<Mode> modes()
{
    return {
        {"full update",
         {"/tmp/bootmnt", "/tmp/cksum.tmp", "/tmp/checksum.vorn.tmp", "/tmp/checksum.vorn.boot1",
          "/tmp/checksum.vorn.recover", "/tmp/update.progress"},
         nullptr,
         {kUpdater},
         fullUpdateDone},
        // A single-head model asks the markers when its recovery copy fails
        // (here on a patch file its manifest does not list), and goes on.
        {"full update whose recovery copy fails",
         {"/tmp/.not.dualhead", "/tmp/.dualhead"},
         [](sim::Scenario &s) { s.file(std::string(kPatchDir) + "/notes.txt", "not in the manifest\n"); },
         {kUpdater},
         [](sim::Scenario &s, const sim::Result &r) {
             EXPECT_EQ(r.status, 0) << describe(r);
             EXPECT_EQ(updt::bootSet(s), updt::NewSet);
             EXPECT_TRUE(s.read("/volume1/VornUpgrade.tar").has_value());
             EXPECT_TRUE(isOwnFile(s, "/tmp/.not.dualhead"));
             EXPECT_FALSE(exists(s.hostPath("/tmp/.dualhead")));
         }},
        {"factory partition (-f)",
         {"/tmp/bootmnt", "/tmp/checksum.vorn.boot1"},
         nullptr,
         {kUpdater, "-f", kPatchDir},
         [](sim::Scenario &s, const sim::Result &r) {
             EXPECT_EQ(r.status, 0) << describe(r);
             EXPECT_EQ(s.bootFile(1, "EFI/boot/VornBootLoader.efi"), "efi bootloader 4\n");
         }},
        {"recovery copy check (-a)",
         {"/tmp/cksum.tmp"},
         [](sim::Scenario &s) {
             for (const char *name : {"zImage", "rd.gz"})
                 s.file(std::string("/volume2/.vorn/patch/") + name, std::string(name) + " of the copy\n");
             sim::writeManifest(s, "/volume2/.vorn/patch", {});
         },
         {kUpdater, "-a", "/volume2"},
         [](sim::Scenario &, const sim::Result &r) { EXPECT_EQ(r.status, 0) << describe(r); }},
        {"refused update",
         {"/tmp/update.message"},
         [](sim::Scenario &s) {
             s.version({{"majorversion", "5"}, {"minorversion", "2"}, {"buildphase", "0"}, {"buildnumber", "5564"}});
         },
         {kUpdater},
         [](sim::Scenario &s, const sim::Result &r) {
             EXPECT_EQ(r.status, 20) << describe(r);
             EXPECT_TRUE(isOwnFile(s, UPDT_MESSAGE_FILE));
             EXPECT_EQ(s.read(UPDT_MESSAGE_FILE), "extramsg=\"Please upgrade to Orvo 5.2-5565 first.\"\n");
         }},
        {"precheck (-p)",
         {"/tmp/customized_reason"},
         [](sim::Scenario &s) { s.file(std::string(kPatchDir) + "/texts/enu/strings", "confirm_continue=\"?\"\n"); },
         {kUpdater, "-p"},
         [](sim::Scenario &s, const sim::Result &r) {
             EXPECT_EQ(r.status, 0) << describe(r);
             EXPECT_TRUE(isOwnFile(s, "/tmp/customized_reason"));
             EXPECT_EQ(s.read("/tmp/customized_reason"), "can_continue=yes\nreason=\n");
         }},
        {"database dump of an old system",
         {"/tmp/.@DDPGDUMP.sh"},
         [](sim::Scenario &s) {
             s.version({{"majorversion", "7"}, {"minorversion", "1"}, {"buildphase", "0"}, {"buildnumber", "5873"}});
         },
         {kUpdater},
         [](sim::Scenario &s, const sim::Result &r) {
             EXPECT_EQ(r.status, 0) << describe(r);
             EXPECT_THAT(r.programs(), ::testing::Contains(std::vector<std::string>{"/bin/sh", "/tmp/.@DDPGDUMP.sh"}));
             EXPECT_FALSE(exists(s.hostPath("/tmp/.@DDPGDUMP.sh")));
         }},
    };
}

TEST(PlantedObjects, FixedNamesAreNeverFollowedHungOnOrTakenOver)
{
    VORNSIM_REQUIRE_ROOT();
    for (const Mode &mode : modes()) {
        for (const std::string &name : mode.names) {
            for (const auto &p : kPlants) {
                SCOPED_TRACE(std::string(mode.what) + ", " + name + " is " + p.what);
                updt::Appliance a(updt::verifiedBoot2());
                a.patch(fullUpdatePatch());
                sim::Scenario *s = &a.s;
                s->volume("/volume2", 16 * sim::MiB);
                s->file(kCanary, "precious\n");
                s->file(std::string(kCanaryDir) + "/inside", "precious\n");
                if (mode.setUp)
                    mode.setUp(*s);
                plant(*s, name, p.plant, name == "/tmp/bootmnt");
                ASSERT_TRUE(s->ok()) << s->error();
                s->timeLimit(120);
                const sim::Result r = s->run(mode.argv);
                EXPECT_FALSE(r.timedOut) << describe(r);
                EXPECT_EQ(s->read(kCanary), "precious\n");
                EXPECT_EQ(s->read(std::string(kCanaryDir) + "/inside"), "precious\n");
                EXPECT_FALSE(exists(s->hostPath(kCreated)));
                const sim::Result mounts = s->run({"/bin/cat", "/proc/mounts"});
                EXPECT_THAT(mounts.out, ::testing::Not(::testing::HasSubstr(" /etc/")));
                mode.workDone(*s, r);
                // Nothing of the plant is left at the name: it is the
                // updater's own or gone.
                struct stat st;
                if (lstat(s->hostPath(name).c_str(), &st) == 0) {
                    EXPECT_EQ(st.st_uid, 0u) << name;
                }
            }
        }
    }
}

// Patch files named like options reach cp and grep as names: the recovery
// copy and its manifest hold exactly the patch's files.
TEST(PlantedObjects, PatchFileNamesThatLookLikeOptions)
{
    VORNSIM_REQUIRE_ROOT();
    sim::PatchLayout layout;
    layout.extra = {{"--help", "help\n"}, {"-r", "r\n"}, {"-f", "f\n"}, {"-e", "e\n"}};
    updt::Appliance a(updt::verifiedBoot2());
    a.patch(layout);
    sim::Scenario *s = &a.s;
    sim::Result r = s->run({kUpdater});
    ASSERT_EQ(r.status, 0) << describe(r);
    sim::Result copy = s->run({"/bin/sh", "-c",
                               "mkdir -p /mnt/sys && mount /dev/md0 /mnt/sys && cd /mnt/sys/.vorn/patch && "
                               "ls -A && cat checksum.vorn; " + std::string(kUpdater) +
                                   " -a /mnt/sys; rc=$?; cd /; umount /mnt/sys; exit $rc"});
    EXPECT_EQ(copy.status, 0) << describe(copy);
    const std::string expected = "--help\n-e\n-f\n-r\nVERSION\nbios.ROM\nchecksum.vorn\n"
                                 "grub_cksum.vorn\nrd.gz\nupdater\nzImage\n";
    std::istringstream out(copy.out);
    std::vector<std::string> files, manifest;
    for (std::string line; std::getline(out, line);)
        (line.find(' ') == std::string::npos ? files : manifest).push_back(line);
    std::sort(files.begin(), files.end());
    std::string listed;
    for (const std::string &f : files)
        listed += f + "\n";
    EXPECT_EQ(listed, expected);
    // One manifest line per file but the manifest itself, each naming it.
    EXPECT_EQ(manifest.size(), files.size() - 1) << copy.out;
    for (const std::string &line : manifest)
        EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("Usage"))) << line;
}

// A recovery copy's manifest that names a file outside the copy, by a
// relative path that climbs out or by an absolute one, is refused even when
// its line is right for that file.
TEST(PlantedObjects, ManifestNamesOutsideTheCopyAreRefused)
{
    VORNSIM_REQUIRE_ROOT();
    for (const char *outside : {"../../../etc/passwd", "/etc/passwd"}) {
        SCOPED_TRACE(outside);
        sim::Scenario s;
        s.volume("/volume2", 16 * sim::MiB);
        s.updater(kUpdater);
        // A line made for a copy of /etc/passwd, then renamed to it.
        s.file("/volume2/.vorn/patch/zImage", "kernel of the copy\n");
        s.file("/volume2/.vorn/patch/passwd", s.read("/etc/passwd").value_or(""));
        ASSERT_TRUE(sim::writeManifest(s, "/volume2/.vorn/patch", {"zImage", "passwd"}));
        std::string manifest = s.read("/volume2/.vorn/patch/checksum.vorn").value_or("");
        manifest.replace(manifest.find(" passwd "), 8, std::string(" ") + outside + " ");
        s.file("/volume2/.vorn/patch/checksum.vorn", manifest);
        ASSERT_EQ(unlink(s.hostPath("/volume2/.vorn/patch/passwd").c_str()), 0);
        sim::Result r = s.run({kUpdater, "-a", "/volume2"});
        EXPECT_EQ(r.status, 255) << describe(r);
        EXPECT_TRUE(logged(r, "updater", "fail to verify recover patch at /volume2/.vorn/patch")) << describe(r);
    }
}

} // namespace
