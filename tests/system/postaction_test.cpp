// The post-action inside a simulated appliance: the recovery copy of the
// patch on the system partition, and the staging of the new system on a
// data volume.
#include "bootimages.h"
#include "postaction.h"
#include "patch.hpp"
#include "scenario.hpp"
#include "system_test_util.hpp"
#include "updater.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kPatch[] = "/volume1/upd@te";
constexpr char kSystemDisk[] = "/dev/sda1";

// Matches the mount-point field of "/proc/mounts" with a blank on each side, so only a mount
// exactly at "/tmpRoot" counts and a name such as "/tmpRoot2" does not.
bool rootMounted()
{
    return slurp("/proc/mounts").find(" /tmpRoot ") != std::string::npos;
}

// Splits text into its lines as a set, so comparisons ignore line order and repeated lines
// collapse into one.
std::set<std::string> lines(const std::string &text)
{
    std::set<std::string> set;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        set.insert(l);
    return set;
}

// The patch tool writes dir's manifest over the named files.
void manifest(sim::Scenario &s, const std::string &dir, const std::vector<std::string> &names)
{
    // The failure message names the patch tool and the directory whose manifest it failed to
    // write.
    ASSERT_TRUE(sim::writeManifest(s, dir, names)) << "vorn-mkpatch " << dir;
}

// ---- system-migration backup ------------------------------------------------

struct MigrationCase {
    // Label shown by SCOPED_TRACE for the case.
    const char *what;
    std::vector<std::string> files;  // patch files (content: their name)
    std::vector<std::string> listed; // files with a line in the patch manifest
    bool premounted = false;         // the root already at "/tmpRoot"
    bool disk = true;                // a system partition exists
    // Each text must appear in the "updater" log of the backup run.
    std::vector<std::string> messages = {};
};

// Patch files that are present and listed in the manifest but never reach the copy: the first test
// lists only the images and "checksum.vorn" on the system partition.
const std::vector<std::string> kExcluded = {"hda1.tgz", "indexdb.txz", "vornhdpack_img.txz",
                                            "RedBoot.msys"};
// The files expected in the copy on the system partition, each with exactly one manifest line.
const std::vector<std::string> kImages = {"zImage", "rd.gz", "grub_cksum.vorn", "VERSION"};

// a is taken by value, so appending never alters the shared kImages or kExcluded.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The case's listed names are not used here: the caller writes the manifest afterwards, once the
// patch files exist.
std::unique_ptr<sim::Scenario> migrationAppliance(const MigrationCase &c)
{
    auto s = std::make_unique<sim::Scenario>();
    s->volume("/volume1", 64 * sim::MiB);
    if (c.disk)
        s->systemPartition(kSystemDisk, {{".vorn/patch/stale", "from an earlier run"}});
    s->directory(kPatch);
    for (const std::string &name : c.files)
        s->file(std::string(kPatch) + "/" + name, name + " of the new release\n");
    // A manifest left by an earlier run must not leak into this one.
    s->file("/tmp/checksum.vorn.recover", "1 2 stale 3 4\n");
    return s;
}

// Runs the backup from the patch directory: its result (0, or 1 for -1), or
// 100 when "/tmpRoot" is left mounted.
int backupInside(bool premounted)
{
    // 101 sets a failed setup apart from the backup's own results; a premounted case mounts the
    // root first to reach the already-mounted path.
    if (chdir(kPatch) != 0 || (premounted && UPDTMountRootPartition(kSystemDisk) != 0))
        return 101;
    const int rc = UPDTBackupImagesForMigration();
    // The mount check comes before rc, so a leftover mount gives 100 whatever the backup returned;
    // otherwise rc -1 maps to 1 and rc 0 to 0.
    return rootMounted() ? 100 : rc == 0 ? 0 : 1;
}

TEST(Migration, CopiesThePatchFilesWithTheirManifestLines)
{
    VORNSIM_REQUIRE_ROOT();
    // The first case puts the excluded names next to the images to show they are skipped; the
    // second mounts the root beforehand.
    const MigrationCase cases[] = {
        {.what = "mounted for the backup",
         .files = join(kImages, kExcluded),
         .listed = join(kImages, kExcluded),
         .messages = {"successfully backup image for System Migration in path (/tmpRoot/.vorn/patch)."}},
        {.what = "root already mounted",
         .files = kImages,
         .listed = kImages,
         .premounted = true,
         .messages = {"already mounted. dev=/dev/sda1, path=/tmpRoot",
                      "successfully backup image for System Migration in path (/tmpRoot/.vorn/patch)."}},
    };
    for (const MigrationCase &c : cases) {
        SCOPED_TRACE(c.what);
        auto s = migrationAppliance(c);
        manifest(*s, kPatch, c.listed);
        ASSERT_TRUE(s->ok()) << s->error();
        // Read before the backup so the expected lines come from the patch's own manifest; an
        // unreadable manifest yields "" and then no expected lines, which fails the size check.
        const std::string patchManifest = s->read(std::string(kPatch) + "/checksum.vorn").value_or("");

        sim::Result r = s->runBody([&c] { return backupInside(c.premounted); });
        ASSERT_EQ(r.status, 0) << describe(r);
        for (const std::string &m : c.messages)
            EXPECT_TRUE(logged(r, "updater", m)) << m << "\n" << describe(r);

        // The copy on the system partition, as "updater -a" checks it.
        sim::Result copy = s->runBody([] {
            const std::string dir = "/tmpRoot/.vorn/patch";
            // Mounts the root again, as the backup must have left it unmounted.
            BODY_CHECK(UPDTMountRootPartition(kSystemDisk) == 0);
            BODY_CHECK(VORNBootVerifyPatch(dir.c_str()) == 0);
            std::set<std::string> names;
            DIR *d = opendir(dir.c_str());
            BODY_CHECK(d);
            // Dot entries are skipped, so "." and ".." never appear in the name list.
            while (const dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    names.insert(e->d_name);
            closedir(d);
            for (const std::string &n : names) {
                // Each copied file except the manifest must equal its source in the patch
                // directory.
                BODY_CHECK(n == "checksum.vorn" || slurp(dir + "/" + n) == slurp(std::string(kPatch) + "/" + n));
                std::printf("%s ", n.c_str());
            }
            // The copy's manifest follows the newline that ends the name list, so the output
            // splits into names and manifest at the first newline.
            std::printf("\n%s", slurp(dir + "/checksum.vorn").c_str());
            UPDTUmount("/tmpRoot");
            return 0;
        });
        ASSERT_EQ(copy.status, 0) << describe(copy);
        // Names come out in std::set byte order with a trailing blank, so upper-case "VERSION"
        // sorts before "checksum.vorn".
        EXPECT_EQ(copy.out.substr(0, copy.out.find('\n')), "VERSION checksum.vorn grub_cksum.vorn rd.gz zImage ");
        // Exactly the patch manifest's lines of the copied files.
        std::set<std::string> expected;
        // A manifest line belongs to an image when the name appears between blanks, e.g. " rd.gz
        // ", so "rd.gz" cannot match inside another name.
        for (const std::string &l : lines(patchManifest))
            for (const std::string &name : kImages)
                if (l.find(" " + name + " ") != std::string::npos)
                    expected.insert(l);
        // Four images, four lines: a missing or doubled manifest line for an image shows here.
        EXPECT_EQ(expected.size(), kImages.size());
        // The copied manifest must hold those lines and nothing else.
        EXPECT_EQ(lines(copy.out.substr(copy.out.find('\n') + 1)), expected);
    }
}

TEST(Migration, FailsWithoutACompleteCopyAndLeavesTheRootUnmounted)
{
    VORNSIM_REQUIRE_ROOT();
    // Cases: nothing but excluded names to copy, "rd.gz" without a manifest line, a premounted
    // root with only "zImage" listed, and no system partition to mount.
    const MigrationCase cases[] = {
        {.what = "only excluded names",
         .files = kExcluded,
         .listed = kExcluded,
         .messages = {"failed to update recover patch checksum",
                      "fail to back up image to /tmpRoot/.vorn/patch"}},
        {.what = "a file without a manifest line",
         .files = kImages,
         .listed = {"zImage", "grub_cksum.vorn", "VERSION"},
         .messages = {"failed to get checksum, file(rd.gz), Error[1]",
                      "fail to back up image to /tmpRoot/.vorn/patch"}},
        {.what = "root already mounted, copy fails",
         .files = kImages,
         .listed = {"zImage"},
         .premounted = true,
         .messages = {"fail to back up image to /tmpRoot/.vorn/patch"}},
        {.what = "no system partition",
         .files = kImages,
         .listed = kImages,
         .disk = false,
         .messages = {"fail to mount root partition at /tmpRoot"}},
    };
    for (const MigrationCase &c : cases) {
        SCOPED_TRACE(c.what);
        auto s = migrationAppliance(c);
        manifest(*s, kPatch, c.listed);
        ASSERT_TRUE(s->ok()) << s->error();

        sim::Result r = s->runBody([&c] { return backupInside(c.premounted); });
        // 1 rather than 100 also proves "/tmpRoot" was unmounted after the failure.
        EXPECT_EQ(r.status, 1) << describe(r);
        for (const std::string &m : c.messages)
            EXPECT_TRUE(logged(r, "updater", m)) << m << "\n" << describe(r);
        if (c.disk) {
            // An absent file also differs from the stale text, so the stale manifest must be
            // either rewritten or removed.
            EXPECT_NE(s->read("/tmp/checksum.vorn.recover"), "1 2 stale 3 4\n");
        }
        if (c.files == kExcluded) {
            // With only excluded names there is no recovery manifest at all afterwards.
            EXPECT_EQ(s->read("/tmp/checksum.vorn.recover"), std::nullopt);
        }
    }
}

// ---- staging ------------------------------------------------------------------

constexpr char kVolume[] = "/volume2";
// The free space stageInside demands before the Short and Enough cases, so their boundary numbers
// hold exactly.
constexpr uint64_t kVolumeKiB = 1010240;
// Two thousand numbered lines: the plain root file system that is compressed into hda1.tgz and
// must come back unchanged in VornUpgrade.tar.
const std::string kRootFs = [] {
    std::string text;
    for (int i = 0; i < 2000; i++)
        text += "root file system " + std::to_string(i) + "\n";
    return text;
}();

// Chooses the four extract sizes patchRecord puts in the patch record.
enum class Sizes {
    Zero,     // all four 0
    Short,    // 1000001 KiB: free is the requirement + 10239
    Enough,   // 1000000 KiB: free is the requirement + 10240
    Huge,     // far beyond the volume
    Tiny,     // 1 KiB each: far below what the archive holds
};

// None writes no hda1.tgz; Corrupt writes only the first half of the xz output.
enum class Archive { None, Xz, Corrupt };
// What the stage must leave on the volume: the decompressed tar, the archive moved as it is, or
// neither.
enum class Staged { None, Tar, Tgz };

struct StageCase {
    const char *what;
    Archive archive = Archive::Xz;
    Sizes sizes = Sizes::Zero;
    // Passed as the last argument of UPDTPostAction; the cases with 1 are the ones named "-x".
    int force = 0;
    std::string patchDir = kPatch;
    std::string volume = kVolume;
    std::string failMove = {};  // "/bin/mv" fails for arguments holding this
    bool readOnly = false;      // the volume cannot be written
    bool slowXz = false;        // xz lingers a while after its output
    bool earlierStage = false;  // a stage of an earlier run is on the volume
    // Expected return of UPDTPostAction; 26 is the failure the tests expect after a move or
    // extract fails.
    int result = 0;
    Staged staged = Staged::None;
    std::vector<std::string> messages = {};
    std::vector<std::string> absent = {}; // message prefixes not logged
};

// Short gives 999998 + 1 + 1 + 1 = 1000001 KiB, which with the 10240 KiB margin needs 1010241 >
// 1010240 free; Enough gives 1000000, needing exactly 1010240. Huge sets only extractsize to 2^40,
// and Zero leaves all four 0.
UPDT_PATCH_VERSION patchRecord(Sizes sizes)
{
    UPDT_PATCH_VERSION rec{};
    const long long extract = sizes == Sizes::Short    ? 999998
                              : sizes == Sizes::Enough ? 999997
                              : sizes == Sizes::Huge   ? 1LL << 40
                              : sizes == Sizes::Tiny   ? 1
                                                       : 0;
    rec.extractsize = extract;
    rec.packageextractsize = rec.indexdbextractsize = rec.vornhdpackimgextractsize =
        extract > 0 && sizes != Sizes::Huge ? 1 : 0;
    return rec;
}

// Compares the text after the first blank of each log record with the prefix; a record without a
// blank never matches.
bool loggedPrefix(const sim::Result &r, const std::string &prefix)
{
    for (const std::string &t : r.logTexts()) {
        const size_t blank = t.find(' ');
        if (blank != std::string::npos && t.compare(blank + 1, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

// Runs the stage and prints the volume's manifest check; its status is the
// stage's result. The working directory must be the same afterwards.
sim::Result stageInside(sim::Scenario &s, const StageCase &c)
{
    return s.runBody([&c] {
        // The Short and Enough boundaries rely on exactly kVolumeKiB being free for unprivileged
        // use.
        if (c.sizes == Sizes::Short || c.sizes == Sizes::Enough) {
            struct statvfs vfs;
            BODY_CHECK(statvfs(c.volume.c_str(), &vfs) == 0 && vfs.f_bavail * vfs.f_bsize / 1024 == kVolumeKiB);
        }
        // Starts from a known directory so the check after the post-action can prove it was
        // restored.
        BODY_CHECK(chdir("/volume1") == 0);
        const UPDT_PATCH_VERSION rec = patchRecord(c.sizes);
        const int rc = UPDTPostAction(c.patchDir.c_str(), c.volume.c_str(), &rec, c.force);
        char cwd[256] = "";
        BODY_CHECK(getcwd(cwd, sizeof cwd) && std::string(cwd) == "/volume1");
        // Printed for the caller, which looks for "verify=0" in the output once an archive was
        // staged.
        std::printf("verify=%d\n", VLIBCChecksumVerify(c.volume.c_str()));
        return rc;
    });
}

// The progress values written, in order.
std::vector<int> progress(const sim::Result &r)
{
    // Each record must read "C:" and a number; the number after the prefix is kept even when the
    // prefix check fails.
    std::vector<int> values;
    for (const std::string &rec : r.progress) {
        EXPECT_EQ(rec.substr(0, 2), "C:") << rec;
        values.push_back(std::stoi(rec.substr(2)));
    }
    return values;
}

// Each staging test runs on both kinds of volume (the patch's and the one
// staged on).
class Staging : public ::testing::TestWithParam<unsigned> {};

// Runs every staging test once per volume kind in kVolumeKinds, named by volumeKindName.
INSTANTIATE_TEST_SUITE_P(VolumeKinds, Staging, kVolumeKinds, volumeKindName);

TEST_P(Staging, MovesOrDecompressesTheArchiveAndMovesThePatchItems)
{
    VORNSIM_REQUIRE_ROOT();
    // A blank, an apostrophe and double quotes in the paths check that the stage's commands quote
    // their arguments.
    const std::string quotedPatch = "/volume1/it's a patch";
    const std::string quotedVolume = "/volume2/volume \"two\"";
    const StageCase cases[] = {
        {.what = "no archive", .archive = Archive::None, .absent = {"Bad parameters", "Require"}},
        {.what = "one KiB short of the space",
         .sizes = Sizes::Short,
         .staged = Staged::Tgz,
         .messages = {"Move hda1.tgz to VornUpgrade.tar.gz", "Require 1010241 KB > free space 1010240 KB"}},
        {.what = "just enough space",
         .sizes = Sizes::Enough,
         .staged = Staged::Tar,
         .messages = {"Decompress hda1.tgz to VornUpgrade.tar"},
         .absent = {"Require", "Bad parameters"}},
        {.what = "-x whatever the space",
         .sizes = Sizes::Huge,
         .force = 1,
         .volume = quotedVolume,
         .staged = Staged::Tar,
         .messages = {"Decompress hda1.tgz to VornUpgrade.tar"},
         .absent = {"Require", "Bad parameters"}},
        {.what = "-x with no sizes",
         .force = 1,
         .staged = Staged::Tar,
         .absent = {"Bad parameters"}},
        {.what = "all sizes 0",
         .patchDir = quotedPatch,
         .volume = quotedVolume,
         .staged = Staged::Tgz,
         .messages = {"Bad parameters 0", "Move hda1.tgz to VornUpgrade.tar.gz"}},
        {.what = "packages cannot be moved",
         .failMove = "packages",
         .result = 26,
         .messages = {"mv packages to /volume2/VornUpgradePackages fail.",
                      "/volume2/VornUpgrade.tar.gz put back as /volume1/upd@te/hda1.tgz",
                      "Fail to move/extract hda1 and packages!!"}},
        // The progress never runs past the step's range (and back).
        {.what = "an extract size far below the archive's",
         .sizes = Sizes::Tiny,
         .slowXz = true,
         .staged = Staged::Tar,
         .messages = {"Decompress hda1.tgz to VornUpgrade.tar"}},
        {.what = "a volume that cannot be written",
         .force = 1,
         .readOnly = true,
         .result = 26,
         .messages = {"UPDTExecute(/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume2/.VornUpgrade.tar.new) fail.",
                      "Fail to move/extract hda1 and packages!!"}},
        {.what = "corrupt archive",
         .archive = Archive::Corrupt,
         .force = 1,
         .earlierStage = true,
         .result = 26,
         .messages = {"UPDTExecute(/usr/bin/xz -cd /volume1/upd@te/hda1.tgz > /volume2/.VornUpgrade.tar.new) fail.",
                      "Fail to move/extract hda1 and packages!!"}},
    };
    for (const StageCase &c : cases) {
        SCOPED_TRACE(c.what);
        sim::Scenario s;
        // Both volumes get the kind under test; only the staging volume can be made read-only.
        s.volume("/volume1", 64 * sim::MiB, GetParam());
        s.volume(kVolume, kVolumeKiB * sim::KiB, GetParam() | (c.readOnly ? sim::ReadOnly : sim::ReadWrite));
        // The real xz moves aside and a wrapper runs it and then sleeps 2 seconds, so the process
        // outlives its output and the progress must hold at 70 meanwhile.
        if (c.slowXz) {
            s.file("/usr/libexec/vornsim/real-xz", s.read("/usr/bin/xz").value_or(""), 0755);
            s.file("/usr/bin/xz", "#!/bin/sh\n/usr/libexec/vornsim/real-xz \"$@\" || exit 1\nsleep 2\n", 0755);
        }
        // Creates the staging directory, needed when it is the quoted path inside /volume2 rather
        // than the mount point itself.
        s.directory(c.volume);
        const std::string P = c.patchDir + "/", V = c.volume + "/";
        s.file(P + "packages/pkg.spk", "package");
        s.file(P + "indexdb.txz", "index database");
        s.file(P + "vornhdpack_img.txz", "hardware pack");
        s.file("/tmp/plain", kRootFs);
        // Compressing in the scenario gives the exact bytes expected in a moved
        // VornUpgrade.tar.gz.
        const std::string xz = c.archive == Archive::None ? "" : s.run({"/usr/bin/xz", "-c", "/tmp/plain"}).out;
        if (c.archive == Archive::Xz)
            s.file(P + "hda1.tgz", xz);
        if (c.archive == Archive::Corrupt)
            s.file(P + "hda1.tgz", xz.substr(0, xz.size() / 2));
        if (!c.failMove.empty())
            failWhen(s, "/bin/mv", c.failMove);
        // Leftovers of an earlier stage, all of which a failed run must remove.
        if (c.earlierStage)
            for (const char *name : {"VornUpgrade.tar.gz", "VornUpgradePackages/old.spk",
                                     "VornUpgradeIndexdb.txz", "VornUpgradeVornhdpackImg.txz", "checksum.vorn"})
                s.file(V + name, "earlier");
        ASSERT_TRUE(s.ok()) << s.error();

        sim::Result r = stageInside(s, c);
        ASSERT_EQ(r.status, c.result) << describe(r);
        for (const std::string &m : c.messages)
            EXPECT_TRUE(logged(r, "updater", m)) << m << "\n" << describe(r);
        for (const std::string &m : c.absent)
            EXPECT_FALSE(loggedPrefix(r, m)) << m << "\n" << describe(r);

        // After a failure nothing staged remains and every patch item is back in the patch
        // directory, the archive byte for byte.
        if (c.result == 26) {
            for (const char *name : {"VornUpgrade.tar", "VornUpgrade.tar.gz", "VornUpgradePackages",
                                     "VornUpgradeIndexdb.txz", "VornUpgradeVornhdpackImg.txz"})
                EXPECT_FALSE(exists(s.hostPath(V + name))) << name;
            // The earlier manifest went before anything was placed: it
            // vouched for an archive this run replaces.
            EXPECT_FALSE(exists(s.hostPath(V + "checksum.vorn")));
            EXPECT_EQ(s.read(P + "packages/pkg.spk"), "package");
            EXPECT_EQ(s.read(P + "hda1.tgz"), c.archive == Archive::Xz ? xz : xz.substr(0, xz.size() / 2));
            EXPECT_EQ(s.read(P + "indexdb.txz"), "index database");
            EXPECT_EQ(s.read(P + "vornhdpack_img.txz"), "hardware pack");
            continue;
        }

        const std::vector<int> values = progress(r);
        // At least the final 70 and 100 must have been written.
        ASSERT_GE(values.size(), 2u) << r.out;
        EXPECT_EQ(std::vector<int>(values.end() - 2, values.end()), (std::vector<int>{70, 100}));
        // Stops two short of the end: every earlier value lies in 0..70 and never falls, including
        // the step into the closing 70.
        for (size_t i = 0; i + 2 < values.size(); i++) {
            EXPECT_TRUE(values[i] >= 0 && values[i] <= 70) << values[i];
            EXPECT_LE(values[i], values[i + 1]);
        }
        if (c.slowXz) {
            // With the lingering xz the progress holds at 70 more than once rather than running
            // beyond it.
            EXPECT_GT(std::count(values.begin(), values.end(), 70), 1) << r.out;
        }

        EXPECT_EQ(s.read(V + "VornUpgrade.tar"), c.staged == Staged::Tar ? std::optional(kRootFs) : std::nullopt);
        EXPECT_EQ(s.read(V + "VornUpgrade.tar.gz"), c.staged == Staged::Tgz ? std::optional(xz) : std::nullopt);
        // hda1.tgz stays in the patch only when decompressed; a move takes it away, and with no
        // archive it never existed.
        EXPECT_EQ(exists(s.hostPath(P + "hda1.tgz")), c.staged == Staged::Tar);
        EXPECT_EQ(s.read(V + "VornUpgradeIndexdb.txz"), "index database");
        EXPECT_EQ(s.read(V + "VornUpgradeVornhdpackImg.txz"), "hardware pack");
        EXPECT_FALSE(exists(s.hostPath(P + "indexdb.txz")));
        EXPECT_EQ(s.read(V + "VornUpgradePackages/pkg.spk"), "package");
        EXPECT_FALSE(exists(s.hostPath(P + "packages/pkg.spk")));

        // No archive staged means no manifest on the volume.
        if (c.staged == Staged::None) {
            EXPECT_FALSE(exists(s.hostPath(V + "checksum.vorn")));
            continue;
        }
        // The manifest's line starts with cksum's own line for the staged name,
        // computed in the volume, and the manifest check accepts it.
        const std::string name = c.staged == Staged::Tar ? "VornUpgrade.tar" : "VornUpgrade.tar.gz";
        // Paths go in as positional parameters, "sh" being $0, so the quoted volume needs no
        // quoting inside the script.
        sim::Result sum = s.run({"/bin/sh", "-c", "cd \"$1\" && /usr/bin/cksum -o 3 \"$2\"", "sh", c.volume, name});
        ASSERT_EQ(sum.status, 0) << describe(sum);
        const std::string cksumLine = sum.out.substr(0, sum.out.find('\n'));
        const std::string entry = s.read(V + "checksum.vorn").value_or("");
        // The manifest line must begin with cksum's own line and a blank.
        EXPECT_EQ(entry.substr(0, cksumLine.size() + 1), cksumLine + " ") << entry;
        // A single newline: the manifest holds just this line, and the earlier stage's manifest
        // left nothing behind.
        EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 1) << entry;
        EXPECT_NE(r.out.find("verify=0\n"), std::string::npos) << r.out;
    }
}

// The manifest writer gives 0 and still returns to the working directory
// when the staged file is missing or the manifest cannot be written whole.
TEST_P(Staging, StagedChecksumFailsWithoutLosingTheWorkingDirectory)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    s.volume("/volume1", 64 * sim::MiB, GetParam());
    // A 256 KiB volume holding only a 100 KiB archive, small enough to fill completely.
    s.volume("/volume3", 256 * sim::KiB, GetParam());
    s.file("/volume3/VornUpgrade.tar.gz", std::string(100 * 1024, 'a'));
    ASSERT_TRUE(s.ok()) << s.error();

    sim::Result r = s.runBody([] {
        BODY_CHECK(chdir("/volume1") == 0);
        char cwd[256];
        // No "VornUpgrade.tar" exists here, so this exercises the missing-file path; it must still
        // return 0.
        BODY_CHECK(UPDTWriteStagedChecksum("/volume3/VornUpgrade.tar") == 0);
        BODY_CHECK(getcwd(cwd, sizeof cwd) && std::string(cwd) == "/volume1");
        // Fill the volume so that the manifest cannot be written: down to
        // its last byte, whatever its block size.
        const int filler = open("/volume3/filler", O_WRONLY | O_CREAT, 0644);
        BODY_CHECK(filler >= 0);
        const std::string block(4096, 'f');
        for (size_t chunk = block.size(); chunk > 0; chunk /= 2)
            while (write(filler, block.data(), chunk) > 0) {
            }
        close(filler);
        // The archive exists now, but the full volume cuts the manifest short.
        BODY_CHECK(UPDTWriteStagedChecksum("/volume3/VornUpgrade.tar.gz") == 0);
        BODY_CHECK(getcwd(cwd, sizeof cwd) && std::string(cwd) == "/volume1");
        return 0;
    });
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "/volume3/VornUpgrade.tar not exists!")) << describe(r);
    EXPECT_TRUE(logged(r, "updater", "writing unequal bytes to file")) << describe(r);
}

} // namespace
