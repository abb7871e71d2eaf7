// A boot partition 2 with little room: whole update runs whose partition has
// room for both sets, for one set and the largest new image beside it, for
// one set only, or not even for the new set, with the exit status and the
// set each leaves.
#include "update_run.hpp"
#include "system_test_util.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace updt;

constexpr uint64_t KiB = 1024;

// The installed set: a 400 KiB kernel and a 380 KiB RAM disk; the patch's:
// 500 KiB and 450 KiB. On the partition's 1 KiB blocks the new set takes
// about 960 KiB and gives back about 790 KiB of the old one.
const std::string kOldKernel(400 * KiB, 'o'), kOldRamdisk(380 * KiB, 'p');
const std::string kNewKernel(500 * KiB, 'n'), kNewRamdisk(450 * KiB, 'm');

// The installed set with a manifest that vouches for it.
sim::KeyValues installedSet()
{
    return verifiedSet({{"zImage", kOldKernel}, {"rd.gz", kOldRamdisk}, {"grub_cksum.vorn", "old sums\n"}});
}

// Fills boot partition 2 with files of its own (of at most twelve blocks,
// so that no indirect block is needed; not part of any set) until exactly
// `room` bytes are left free; 0 when done.
int leaveFree(uint64_t room)
{
    mkdir("/tmp/fill", 0700);
    if (mount("/dev/vornboot2", "/tmp/fill", "ext2", MS_SILENT, nullptr) != 0)
        return 1;
    const auto freeNow = [] {
        struct statvfs vfs;
        return statvfs("/tmp/fill", &vfs) == 0 ? uint64_t(vfs.f_bfree) * vfs.f_bsize : 0;
    };
    bool exact = false;
    std::vector<std::string> made;
    for (int n = 0; n < 2000 && !exact; n++) {
        const uint64_t free = freeNow();
        exact = free == room;
        if (free > room) {
            made.push_back("/tmp/fill/filler" + std::to_string(n));
            std::ofstream(made.back()) << std::string(std::min<uint64_t>(free - room, 12 * KiB), 'f');
        } else if (free < room && !made.empty()) {
            unlink(made.back().c_str()); // a directory block went too
            made.pop_back();
        }
    }
    umount("/tmp/fill");
    return exact ? 0 : 2;
}

// Which set boot partition 2 holds: "new" or "old" when it verifies with
// that kernel and RAM disk, else "neither".
std::string setLeft(Appliance &a)
{
    const sim::Result r = a.s.runBody([] {
        mkdir("/tmp/lookat", 0700);
        if (mount("/dev/vornboot2", "/tmp/lookat", "ext2", MS_SILENT, nullptr) != 0)
            return 1;
        const bool verifies = VLIBCChecksumVerify("/tmp/lookat") == 0;
        const std::string kernel = slurp("/tmp/lookat/zImage"), ramdisk = slurp("/tmp/lookat/rd.gz");
        umount("/tmp/lookat");
        std::printf("%s", !verifies                                           ? "neither"
                          : kernel == kNewKernel && ramdisk == kNewRamdisk ? "new"
                          : kernel == kOldKernel && ramdisk == kOldRamdisk ? "old"
                                                                           : "neither");
        return 0;
    });
    return r.status == 0 ? r.out : "not seen";
}

TEST(BootSpace, TheUpdateSucceedsWhereverTheNewSetFits)
{
    VORNSIM_REQUIRE_ROOT();
    const std::string oneByOne =
        "no room on /tmp/bootmnt for the new set beside the old one: the images are replaced one by one";
    const struct {
        const char *what;
        uint64_t room;   // free beside the installed set
        bool spoiled;    // the new kernel never verifies: five installs, then the rollback
        int status;
        std::string set; // left on the partition
        std::vector<std::string> logs;
    } cases[] = {
        {"both sets fit", 1100 * KiB, false, 0, "new", {}},
        {"one set and the largest image fit", 700 * KiB, false, 0, "new", {oneByOne}},
        {"one set only", 250 * KiB, false, 0, "new", {oneByOne, "file [zImage] is being copied to [/tmp/bootmnt]"}},
        {"not even the new set", 100 * KiB, false, 16, "old",
         {"fail to install patch.", "failed to install images",
          "no room on /tmp/bootmnt for the saved set beside the new one: the images are put back one by one"}},
        {"one set only, and the new set never verifies", 250 * KiB, true, 21, "old",
         {oneByOne, "failed to verify images, retry 4",
          "no room on /tmp/bootmnt for the saved set beside the new one: the images are put back one by one"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Appliance a(installedSet(), 4 * sim::MiB);
        sim::PatchLayout layout = movedArchive();
        layout.extra = {{"zImage", kNewKernel}, {"rd.gz", kNewRamdisk}};
        a.patch(layout);
        if (c.spoiled)
            a.s.file(std::string(kPatchDir) + "/zImage", std::string(500 * KiB, 'N'));
        ASSERT_TRUE(a.s.ok()) << a.s.error();
        const uint64_t room = c.room;
        ASSERT_EQ(a.s.runBody([room] { return leaveFree(room); }).status, 0);

        const sim::Result r = a.update();
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(setLeft(a), c.set);
        for (const std::string &line : c.logs)
            EXPECT_TRUE(logged(r, "updater", line)) << line << "\n" << describe(r);
        EXPECT_FALSE(logged(r, "updater", "fail to rollback flash (restore)")) << describe(r);
        // A refusal gives the partition's true free bytes.
        if (c.status == 16) {
            EXPECT_TRUE(loggedRaw(r, "updater:[0-9]+ /tmp/bootmnt has " + std::to_string(c.room) +
                                         " bytes free, and the new set needs [0-9]+ more than the old one gives back"))
                << describe(r);
        }
    }
}

// Around the two edges (room for both sets; room for the new set once the
// old one is given back), a kibibyte at a time: each run either installs
// the new set, or refuses before it touches the partition and leaves the
// installed set; never a copy that runs out of room halfway. Once a room
// installs, every larger one does.
TEST(BootSpace, AtTheEdgesTheRoomIsJudgedRight)
{
    VORNSIM_REQUIRE_ROOT();
    const std::string refused = "fail to install patch.";
    for (uint64_t first : {950u, 160u}) {
        bool installed = false;
        for (uint64_t kib = first; kib < first + 16; kib++) {
            SCOPED_TRACE(std::to_string(kib) + " KiB free");
            Appliance a(installedSet(), 4 * sim::MiB);
            sim::PatchLayout layout = movedArchive();
            layout.extra = {{"zImage", kNewKernel}, {"rd.gz", kNewRamdisk}};
            a.patch(layout);
            ASSERT_TRUE(a.s.ok()) << a.s.error();
            ASSERT_EQ(a.s.runBody([kib] { return leaveFree(kib * KiB); }).status, 0);

            const sim::Result r = a.update();
            if (r.status == 0) {
                installed = true;
                EXPECT_EQ(setLeft(a), "new");
                continue;
            }
            EXPECT_FALSE(installed) << "a smaller room installed\n" << describe(r);
            EXPECT_EQ(r.status, 16) << describe(r);
            EXPECT_EQ(setLeft(a), "old");
            EXPECT_EQ(installs(r), 1);
            bool judged = false;
            for (const std::string &t : r.logTexts())
                judged = judged || t.find("more than the old one gives back") != std::string::npos;
            EXPECT_TRUE(judged) << "ran out of room while copying\n" << describe(r);
        }
        EXPECT_TRUE(installed);
    }
}

// What the copy in place fits is installed: a kernel that fills a 1 MiB
// boot partition but for a few blocks, two kibibytes at a time, from a patch
// whose manifest lists many more files than the partition's, onto a
// partition whose directory block is full but for a few bytes (a name added
// there, even for a while, grows the directory by two blocks for good). Each
// size is first tried on a copy of the partition with the plain commands
// (each image copied over the old one, the removals, the collected manifest
// copied in): where they fit the new set, the update installs it; where
// not, it refuses before it touches the partition.
TEST(BootSpace, WhateverTheCopyInPlaceFitsIsInstalled)
{
    VORNSIM_REQUIRE_ROOT();
    const std::string inPlace =
        "mkdir -p /tmp/oracle && mount /dev/vorncopy /tmp/oracle && cd /volume1/upd@te && rc=0; "
        "for f in zImage rd.gz grub_cksum.vorn; do /bin/grep -i $f checksum.vorn >> /tmp/collected && "
        "/bin/cp -f $f /tmp/oracle || rc=1; done; "
        "/bin/rm -f /tmp/oracle/hda1.tgz /tmp/oracle/updater /tmp/oracle/VERSION || rc=1; "
        "/bin/cp -f /tmp/collected /tmp/oracle/checksum.vorn || rc=1; "
        "/bin/sync; umount /tmp/oracle; rm -f /tmp/collected; exit $rc";
    int fitting = 0, tried = 0;
    for (uint64_t kib = 950; kib <= 966; kib += 2, tried++) {
        SCOPED_TRACE(std::to_string(kib) + " KiB kernel");
        sim::KeyValues boot2 =
            verifiedSet({{"zImage", "old kernel\n"}, {"rd.gz", "old ramdisk\n"}, {"grub_cksum.vorn", "old sums\n"}});
        for (int i = 0; i < 55; i++)
            boot2.push_back({"pad" + std::to_string(100 + i), ""});
        Appliance a(boot2, 1 * sim::MiB);
        sim::PatchLayout layout = movedArchive();
        layout.extra = {{"zImage", std::string(kib * KiB, 'n')}, {"rd.gz", "new ramdisk\n"}};
        for (int i = 0; i < 60; i++)
            layout.extra.push_back({"note" + std::to_string(i) + ".txt", "a file of the patch\n"});
        a.patch(layout);
        ASSERT_TRUE(a.s.ok()) << a.s.error();

        const std::string copy = a.s.hostPath("/var/tmp/boot2.copy");
        std::filesystem::copy_file(a.s.bootImage(2), copy, std::filesystem::copy_options::overwrite_existing);
        a.s.blockDevice("/dev/vorncopy", copy);
        const sim::Result oracle = a.s.run({"/bin/sh", "-c", inPlace});
        const bool fits = oracle.status == 0;
        fitting += fits;

        const sim::Result r = a.update();
        EXPECT_EQ(r.status, fits ? 0 : 16) << describe(oracle) << describe(r);
        const sim::Result look = a.s.runBody([] {
            mkdir("/tmp/lookat", 0700);
            if (mount("/dev/vornboot2", "/tmp/lookat", "ext2", MS_SILENT, nullptr) != 0)
                return 1;
            const bool verifies = VLIBCChecksumVerify("/tmp/lookat") == 0;
            const std::string kernel = slurp("/tmp/lookat/zImage");
            umount("/tmp/lookat");
            std::printf("%s", !verifies ? "neither" : kernel == "old kernel\n" ? "old" : "new");
            return 0;
        });
        EXPECT_EQ(look.out, fits ? "new" : "old");
    }
    // The sizes tried reach across the edge.
    EXPECT_GT(fitting, 0);
    EXPECT_LT(fitting, tried);
}

} // namespace
