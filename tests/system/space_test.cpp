// Whole runs on partitions and volumes sized around each threshold the
// program uses: room on boot partition 2 for both sets, for one set and its
// largest image, for one set only, for less; room on the factory partition
// for a new file beside the old one or not; a volume just above and just
// below the room that decides on decompressing the root archive, and the
// room the package set needs.
#include "fault_matrix.hpp"
#include "update_run.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

namespace {

using namespace updt;

// Free bytes of the file system at path: what anyone may use, or what root
// may (the boot partitions keep blocks for root, and the program is root).
int64_t freeBytes(const std::string &path, bool root = false)
{
    struct statvfs st;
    if (statvfs(path.c_str(), &st) != 0)
        return -1;
    return int64_t(root ? st.f_bfree : st.f_bavail) * int64_t(st.f_frsize);
}

// Fills the partition on device until the room left is what room() gives
// for the files it names (each a file of the root, copied there once to
// measure what it takes: all of them and the largest one). Returns a
// description of the room left, for the trace.
std::string fill(sim::Scenario &s, const std::string &device, const std::vector<std::string> &files,
                 const std::function<int64_t(int64_t all, int64_t largest)> &room)
{
    const sim::Result r = s.runBody([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 2;
        mkdir("/tmp/.look", 0700);
        if (mount(device.c_str(), "/tmp/.look", "ext2", MS_SILENT, nullptr) != 0)
            return 3;
        const int64_t before = freeBytes("/tmp/.look", true);
        int64_t all = 0, largest = 0;
        for (const std::string &file : files) {
            const std::string content = slurp(file);
            std::ofstream("/tmp/.look/.probe") << content;
            const int64_t takes = before - freeBytes("/tmp/.look", true);
            all += takes;
            largest = std::max(largest, takes);
            unlink("/tmp/.look/.probe");
        }
        const int64_t target = room(all, largest);
        const int fd = open("/tmp/.look/filler", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string block(1024, 'f');
        while (fd >= 0 && freeBytes("/tmp/.look", true) > target && write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        std::printf("needs %lld (largest %lld), room left %lld", (long long)all, (long long)largest,
                    (long long)freeBytes("/tmp/.look", true));
        umount("/tmp/.look");
        return freeBytes("/tmp/.look", true) >= 0 ? 0 : 4;
    });
    EXPECT_EQ(r.status, 0) << describe(r);
    return r.out;
}

// ---- boot partition 2 ----

// An installed set of the same sizes as the patch's, and what tells it.
const sim::KeyValues kSameSizeOld = {{"zImage", std::string(40000, 'K') + "old kernel\n"},
                                     {"rd.gz", std::string(30000, 'R') + "old ramdisk\n"},
                                     {"grub_cksum.vorn", "grub checksum of the old release\n"},
                                     {"vendor", "old vendor image\n"}};

sim::KeyValues sameSizeBoot2()
{
    sim::KeyValues files = kSameSizeOld;
    files.emplace_back("checksum.vorn", manifestFor(files));
    return files;
}

// The set on boot partition 2: "new", "installed", or what is wrong.
std::string boot2Set(Appliance &a)
{
    if (!fm::verifies(a.s, "", "/dev/vornboot2"))
        return "a set its manifest does not vouch for";
    const std::string kernel = a.s.bootFile(2, "zImage").value_or("<none>");
    return kernel == a.patchFile("zImage") ? "new" : kernel == kSameSizeOld[0].second ? "installed" : "another kernel";
}

TEST(SpaceTable, BootPartitionTwoTakesTheNewSetWhereverCopyingInPlaceFits)
{
    VORNSIM_REQUIRE_ROOT();
    constexpr int64_t K = 1024;
    const std::string bigKernel = std::string(140000, 'k') + "new kernel\n";
    const struct {
        const char *what;
        std::function<int64_t(int64_t, int64_t)> room; // with the installed set in place
        bool bigger;                                    // the patch's kernel is 100 KiB larger
        int status;
        const char *set;
    } rows[] = {
        {"room for both sets", [](int64_t all, int64_t) { return all + 64 * K; }, false, 0, "new"},
        {"room for one set and its largest image", [](int64_t, int64_t largest) { return largest + 16 * K; },
         false, 0, "new"},
        {"room for one set only", [](int64_t, int64_t) { return 8 * K; }, false, 0, "new"},
        {"no room for the new set", [](int64_t, int64_t) { return 8 * K; }, true, 16, "installed"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Appliance a(sameSizeBoot2(), 2 * sim::MiB);
        sim::PatchLayout layout = movedArchive();
        if (row.bigger)
            layout.extra = {{"zImage", bigKernel}};
        a.patch(layout);
        const std::string p = std::string(kPatchDir) + "/";
        const std::string room =
            fill(a.s, "/dev/vornboot2", {p + "zImage", p + "rd.gz", p + "grub_cksum.vorn", p + "checksum.vorn"},
                 [&](int64_t all, int64_t largest) {
                     // Measured on the partition as it is, with the installed set.
                     return row.room(all, largest);
                 });
        SCOPED_TRACE(room);
        const sim::Result r = a.update();
        EXPECT_EQ(r.status, row.status) << describe(r);
        EXPECT_EQ(boot2Set(a), row.set);
        if (row.status == 16) {
            EXPECT_EQ(r.progress, (Records{"A:10:", "P:0:", "P:10:", "P:30:", "P:40:", "P:-16:"}));
        }
        EXPECT_EQ(fm::leftovers(a.s), std::vector<std::string>{});
    }
}

// ---- the factory partition ----

TEST(SpaceTable, FactoryPartitionKeepsAWholeBootloaderWhateverRoomItHas)
{
    VORNSIM_REQUIRE_ROOT();
    constexpr int64_t K = 1024;
    const std::string oldLoader = std::string(60000, 'L') + "old bootloader\n";
    const std::string newLoader = std::string(60000, 'l') + "new bootloader\n";
    const std::string bigLoader = std::string(200000, 'l') + "new bootloader\n";
    const struct {
        const char *what;
        std::function<int64_t(int64_t, int64_t)> room;
        const std::string *loader;
        bool written; // else the old one stays and the failed copy is logged
    } rows[] = {
        {"room for the new bootloader beside the old one", [](int64_t all, int64_t) { return all + 64 * K; },
         &newLoader, true},
        {"room for the new bootloader in place of the old one only", [](int64_t, int64_t) { return 16 * K; },
         &newLoader, false},
        {"no room for the new bootloader", [](int64_t, int64_t) { return 16 * K; }, &bigLoader, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        sim::Scenario s;
        s.version({{"majorversion", "7"}, {"minorversion", "1"}, {"buildnumber", "5000"}});
        s.volume("/volume1", 64 * sim::MiB);
        s.updater(kUpdater);
        s.bootPartition(1, {{"GRUB_VER", "GRUB_VERSION=\"3\"\n"},
                            {"EFI/boot/VornBootLoader.efi", oldLoader},
                            {"EFI/boot/checksum.vorn", manifestFor({{"VornBootLoader.efi", oldLoader}})}},
                        2 * sim::MiB);
        s.file(std::string(kPatchDir) + "/VornBootLoader.efi", *row.loader);
        s.file(std::string(kPatchDir) + "/GRUB_VER", "GRUB_VERSION=\"4\"\n");
        ASSERT_TRUE(sim::writeManifest(s, kPatchDir, {"VornBootLoader.efi", "GRUB_VER"}));
        s.quickTime();
        const std::string p = std::string(kPatchDir) + "/";
        SCOPED_TRACE(fill(s, "/dev/vornboot1", {p + "VornBootLoader.efi", p + "checksum.vorn"}, row.room));

        const sim::Result r = s.run({kUpdater, "-f", kPatchDir});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(s.bootFile(1, "EFI/boot/VornBootLoader.efi"), row.written ? *row.loader : oldLoader);
        EXPECT_TRUE(fm::verifies(s, "/EFI/boot", "/dev/vornboot1"));
        EXPECT_EQ(fm::loggedStart(r, "updater", "Failed to update GRUB, Error["), !row.written) << describe(r);
        EXPECT_EQ(fm::leftovers(s), std::vector<std::string>{});
    }
}

// ---- the volume ----

TEST(SpaceTable, VolumeAroundTheDecompressionAndPackageThresholds)
{
    VORNSIM_REQUIRE_ROOT();
    // The sizes of the patch's VERSION beside the index database's (KiB),
    // which only counts for the decompression.
    constexpr long long kOthers = 1024 + 64 + 16;
    constexpr long long kMargin = 10239;
    const struct {
        const char *what;
        const char *installed;
        // indexdbextractsize and packageextractsize from the volume's free
        // KiB before the run
        std::function<std::pair<long long, long long>(long long)> sizes;
        int status;
        const char *staged; // the archive's name on the volume, or none
    } rows[] = {
        // The backup of the old images takes some room before the staging
        // decides: 64 KiB off each side of the threshold covers it.
        {"just more room than decompressing needs", "7321",
         [](long long free) { return std::pair{free - 64 - kMargin - kOthers, 64LL}; }, 0, "VornUpgrade.tar"},
        {"just less room than decompressing needs", "7321",
         [](long long free) { return std::pair{free + 64 - kMargin - kOthers, 64LL}; }, 0, "VornUpgrade.tar.gz"},
        // Systems up to build 7277 check the room for the package set.
        {"room for twice the package set and a KiB more", "7200",
         [](long long free) { return std::pair{16LL, (free - 1) / 2}; }, 0, "VornUpgrade.tar"},
        {"room for twice the package set and no more", "7200",
         [](long long free) { return std::pair{16LL, (free + 1) / 2}; }, 16, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Verified v;
        Appliance &a = v.a;
        a.installed(row.installed);
        const long long free = freeBytes(a.s.hostPath("/volume1")) / 1024;
        const auto [indexdb, packages] = row.sizes(free);
        a.patch(withKey(withKey(sim::PatchLayout{}, "indexdbextractsize", std::to_string(indexdb)),
                        "packageextractsize", std::to_string(packages)));
        ASSERT_EQ(freeBytes(a.s.hostPath("/volume1")) / 1024, free) << "the patch written anew took more room";
        const sim::Result r = a.update();
        EXPECT_EQ(r.status, row.status) << describe(r);
        if (row.staged) {
            EXPECT_TRUE(exists(a.s.hostPath(std::string("/volume1/") + row.staged)));
            EXPECT_EQ(bootSet(a.s), NewSet);
        } else {
            EXPECT_EQ(r.progress, Records{"A:-16:"});
            EXPECT_EQ(a.volume(), std::set<std::string>{});
            EXPECT_EQ(bootSet(a.s), OldSet);
            EXPECT_NE(a.s.read("/tmp/update.message").value_or("").find("Insufficient capacity for update."),
                      std::string::npos);
        }
        EXPECT_EQ(fm::leftovers(a.s), std::vector<std::string>{});
    }
}

// Decompression that runs out of room (forced with -x, or chosen on an
// extractsize that understates the archive) fails the staging with 26 and
// the rollback, and leaves neither a part of the archive nor anything else
// staged; the patch keeps every item.
TEST(SpaceTable, DecompressionThatRunsOutOfRoomFailsAndLeavesNothing)
{
    VORNSIM_REQUIRE_ROOT();
    const struct {
        const char *what;
        uint64_t volume;
        std::vector<std::string> options;
    } rows[] = {
        {"forced on a volume without room for the archive", 8 * sim::MiB, {"-x"}},
        {"chosen on a size that understates the archive", 24 * sim::MiB, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Appliance a(verifiedBoot2());
        a.s.volume("/volume2", row.volume);
        a.patch(sim::PatchLayout{});
        // A root archive of 40 MiB (without runs of zeros, which xz would
        // write as holes) that xz packs small.
        const sim::Result xz = a.s.run(
            {"/bin/sh", "-c", std::string("yes new system | head -c 41943040 | xz -1 -c > ") + kPatchDir + "/hda1.tgz"});
        ASSERT_EQ(xz.status, 0) << describe(xz);
        const std::string archive = a.patchFile("hda1.tgz");
        std::vector<std::string> options = row.options;
        options.insert(options.end(), {"-v", "/volume2"});
        const sim::Result r = a.update(options);
        EXPECT_EQ(r.status, 26) << describe(r);
        EXPECT_EQ(r.progress.back(), "C:-26:");
        EXPECT_EQ(bootSet(a.s), OldSet);
        EXPECT_EQ(a.patchFile("hda1.tgz"), archive);
        EXPECT_EQ(fm::leftovers(a.s, "/volume2"), std::vector<std::string>{});
        for (const char *name : {"VornUpgrade.tar", "VornUpgradePackages", "VornUpgradeIndexdb.txz"})
            EXPECT_FALSE(exists(a.s.hostPath(std::string("/volume2/") + name))) << name;
    }
}

} // namespace
