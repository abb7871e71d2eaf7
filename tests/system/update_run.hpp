// Whole update runs of the real updater on one standard appliance, for the
// tables of failure rows: the appliance and its patch, and what a run leaves
// behind (the progress records, boot partition 2, the volume).
#pragma once

#include "patch.hpp"
#include "scenario.hpp"
#include "system_test_util.hpp"
#include "vlib.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace updt {

constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kUpdater[] = "/volume1/upd@te/updater";

using Records = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

inline Records operator+(Records a, const Records &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Progress records of the stages that went well.
inline const Records kFlashed = {"A:10:", "P:0:", "P:10:", "P:30:", "P:40:", "P:60:", "P:70:", "P:80:", "P:100:"};
inline const Records kStaged = {"C:0:", "C:70:", "C:100:"};
inline const Records kCompleted = {"R:0:", "R:0:"};

// Boot partition 2 of the installed system, with the two archives of the
// i211 tools that every flash stage removes first.
inline const sim::KeyValues kOldBoot2 = {
    {"zImage", "old kernel\n"},       {"rd.gz", "old ramdisk\n"},   {"grub_cksum.vorn", "old grub sums\n"},
    {"vendor", "old vendor image\n"}, {"checksum.vorn", "old manifest\n"},
    {"i211Tools.tgz", "old tools\n"}, {"i211-tools.txz", "old tools\n"}};

// Every name a run may leave on boot partition 2.
inline const char *const kBoot2Names[] = {"zImage",   "rd.gz",    "vendor",  "vender",        "grub_cksum.vorn",
                                          "hda1.tgz", "updater",  "VERSION", "checksum.vorn", "bios.ROM",
                                          "i211Tools.tgz", "i211-tools.txz"};

// Every name a run may leave on the volume besides the patch.
inline const char *const kVolumeNames[] = {"VornUpgrade.tar",        "VornUpgrade.tar.gz",
                                           "checksum.vorn",          "VornUpgradePackages",
                                           "VornUpgradeIndexdb.txz", "VornUpgradeVornhdpackImg.txz",
                                           "vornb@ckup"};
// What a good staging of a moved archive leaves.
inline const std::set<std::string> kStagedFiles = {"VornUpgrade.tar.gz", "checksum.vorn", "VornUpgradePackages",
                                                   "VornUpgradeIndexdb.txz", "VornUpgradeVornhdpackImg.txz"};

// The sample patch with a key of its VERSION changed (or added).
inline sim::PatchLayout withKey(sim::PatchLayout layout, const std::string &key, const std::string &value)
{
    for (auto &kv : layout.version)
        if (kv.first == key) {
            kv.second = value;
            return layout;
        }
    layout.version.emplace_back(key, value);
    return layout;
}

// A patch whose archives need more room than the volume has: the root
// archive is moved, not decompressed, so the post-action writes exactly
// ('C', 0), ('C', 70), ('C', 100).
inline sim::PatchLayout movedArchive(sim::PatchLayout layout = {})
{
    return withKey(std::move(layout), "indexdbextractsize", "100000000");
}

// The progress records of a run that decompressed the root archive: the
// decompression reports once a second of waiting, so it may repeat a
// record any number of times; consecutive equal records between the
// post-action's first ('C', 0) and what ends the decompression count once.
inline Records oneDecompressionRecord(const Records &records)
{
    Records out;
    bool inside = false;
    for (const std::string &r : records) {
        if (inside && out.back() == r)
            continue;
        out.push_back(r);
        if (r == "C:0:")
            inside = true;
        else if (r == "C:70:" || r.rfind("C:-", 0) == 0)
            inside = false;
    }
    return out;
}

// A manifest, made by vorn-mkpatch, that vouches for these files (name,
// content) in one directory.
inline std::string manifestFor(const sim::KeyValues &files)
{
    char dir[] = "/tmp/vornmanifest.XXXXXX";
    if (!mkdtemp(dir))
        return {};
    for (const auto &[name, content] : files)
        std::ofstream(std::string(dir) + "/" + name) << content;
    if (!sim::writeHostManifest(dir, {}))
        ADD_FAILURE() << "vorn-mkpatch " << dir;
    const std::string manifest = slurp(std::string(dir) + "/checksum.vorn");
    std::filesystem::remove_all(dir);
    return manifest;
}

// A boot partition's files with a manifest that vouches for them.
inline sim::KeyValues verifiedSet(sim::KeyValues files)
{
    files.emplace_back("checksum.vorn", manifestFor(files));
    return files;
}

// Boot partition 2 of an installed system as the previous update left it:
// the installed set and a manifest that vouches for it.
inline sim::KeyValues verifiedBoot2()
{
    sim::KeyValues files;
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vorn", "vendor"})
        for (const auto &[n, content] : kOldBoot2)
            if (n == name)
                files.emplace_back(n, content);
    return verifiedSet(files);
}

// Which set a boot partition device holds: the patch's or the installed
// one, each verifying against its own manifest, or neither (Mixed);
// NotSeen when it cannot be looked at.
enum Set { NewSet, OldSet, Mixed, NotSeen };

inline Set bootSet(sim::Scenario &s, const std::string &device = "/dev/vornboot2")
{
    const std::string newKernel = s.read(std::string(kPatchDir) + "/zImage").value_or("?");
    const std::string oldKernel = kOldBoot2.front().second;
    const int status = s.runBody([&] {
                            mkdir("/tmp/lookat", 0700);
                            if (mount(device.c_str(), "/tmp/lookat", "ext2", MS_SILENT, nullptr) != 0)
                                return int(NotSeen);
                            const int rc = VLIBCChecksumVerify("/tmp/lookat");
                            const std::string kernel = slurp("/tmp/lookat/zImage");
                            umount("/tmp/lookat");
                            if (rc != 0)
                                return int(Mixed);
                            return kernel == newKernel   ? int(NewSet)
                                   : kernel == oldKernel ? int(OldSet)
                                                         : int(Mixed);
                        }).status;
    return status >= NewSet && status <= Mixed ? Set(status) : NotSeen;
}

// Every file boot partition 2 holds has its line in the partition's
// manifest, and the manifest verifies: "" when so, else what is wrong.
// Names that skip says so are not looked at (what a killed run left under
// a temporary name).
inline std::string unvouched(sim::Scenario &s, const std::function<bool(const std::string &)> &skip = nullptr)
{
    const sim::Result r = s.runBody([&] {
        mkdir("/tmp/lookat", 0700);
        if (mount("/dev/vornboot2", "/tmp/lookat", "ext2", MS_SILENT, nullptr) != 0)
            return 1;
        const std::string manifest = slurp("/tmp/lookat/checksum.vorn");
        if (VLIBCChecksumVerify("/tmp/lookat") != 0)
            std::printf("the manifest does not verify; ");
        DIR *d = opendir("/tmp/lookat");
        while (const dirent *e = d ? readdir(d) : nullptr) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != "lost+found" && name != "checksum.vorn" &&
                !(skip && skip(name)) && manifestLine(manifest, name).starts_with("<no line"))
                std::printf("no line for %s; ", name.c_str());
        }
        if (d)
            closedir(d);
        umount("/tmp/lookat");
        return 0;
    });
    return r.status == 0 ? r.out : "boot partition 2 not seen";
}

// The build whose set boot partition 2 holds (by its kernel, among the
// given ones, when the set verifies against its manifest); "mixed" when it
// does not verify, "?" when it cannot be looked at.
inline std::string bootBuild(sim::Scenario &s, const std::map<std::string, std::string> &kernels)
{
    const sim::Result r = s.runBody([] {
        mkdir("/tmp/lookat", 0700);
        if (mount("/dev/vornboot2", "/tmp/lookat", "ext2", MS_SILENT, nullptr) != 0)
            return 1;
        const int rc = VLIBCChecksumVerify("/tmp/lookat");
        std::printf("%s", rc == 0 ? slurp("/tmp/lookat/zImage").c_str() : "mixed");
        umount("/tmp/lookat");
        return 0;
    });
    if (r.status != 0)
        return "?";
    const auto it = kernels.find(r.out);
    return it != kernels.end() ? it->second : r.out == "mixed" ? "mixed" : "unknown kernel";
}

inline std::string installedBuild(const sim::Scenario &s)
{
    const std::string version = s.read("/etc.defaults/VERSION").value_or("");
    const size_t at = version.find("buildnumber=\"");
    return at == std::string::npos ? "?" : version.substr(at + 13, 4);
}

// The build whose root the volume holds staged for the next boot: the
// archive its manifest vouches for (as the installer checks it), "" when
// none is. A staged root without the items the patch moved beside it is
// "incomplete".
inline std::string stagedBuild(const sim::Scenario &s, const std::string &volume = "/volume1")
{
    const std::string v = s.hostPath(volume) + "/";
    const std::string manifest = slurp(v + "checksum.vorn");
    char out[] = "/tmp/vornstaged.XXXXXX";
    const int fd = mkstemp(out);
    if (fd < 0)
        return "?";
    close(fd);
    std::string build;
    for (const char *archive : {"VornUpgrade.tar", "VornUpgrade.tar.gz"}) {
        if (!build.empty() || !exists(v + archive) ||
            std::system(("cd " + sim::shellQuoted(v) + " && cksum " + archive + " > " + out + " 2>/dev/null").c_str()) != 0)
            continue;
        std::string said = slurp(out);
        said.erase(said.find_last_not_of('\n') + 1);
        if (said.empty() || manifest.compare(0, said.size() + 1, said + " ") != 0)
            continue;
        const std::string extract = std::string("tar -x") + (std::string(archive).ends_with(".gz") ? "J" : "") +
                                    "Of " + sim::shellQuoted(v + archive) + " ./etc.defaults/VERSION > " + out +
                                    " 2>/dev/null";
        if (std::system(extract.c_str()) != 0)
            continue;
        const std::string version = slurp(out);
        const size_t at = version.find("buildnumber=\"");
        build = at == std::string::npos ? "?" : version.substr(at + 13, 4);
    }
    unlink(out);
    if (!build.empty())
        for (const char *item : {"VornUpgradePackages", "VornUpgradeIndexdb.txz", "VornUpgradeVornhdpackImg.txz"})
            if (!exists(v + item))
                return build + " incomplete";
    return build;
}

// Whether boot partition 2's set and the staged system belong to one
// build: the running one with nothing staged, or the staged one (complete)
// whose set the partition holds. "" when they do, else what is wrong.
// kernels names the build of each kernel a set may have.
inline std::string notOneBuild(sim::Scenario &s, const std::map<std::string, std::string> &kernels)
{
    const std::string staged = stagedBuild(s), installed = installedBuild(s), boot = bootBuild(s, kernels);
    if (boot == (staged.empty() ? installed : staged))
        return "";
    return "boot partition 2 holds the set of " + boot + ", the installed build is " + installed + ", staged " +
           (staged.empty() ? "is nothing" : "is " + staged);
}

inline void expectOneBuild(sim::Scenario &s, const std::map<std::string, std::string> &kernels)
{
    EXPECT_EQ(notOneBuild(s, kernels), "");
}

// The kernels of the standard appliance's set (build 7321) and of the
// patch written on it, with their builds.
inline std::map<std::string, std::string> kernelsOf(const sim::Scenario &s)
{
    const std::string version = s.read(std::string(kPatchDir) + "/VERSION").value_or("");
    const size_t at = version.find("buildnumber=");
    std::string build = at == std::string::npos ? "?" : version.substr(at + 12, 6);
    std::erase(build, '"');
    build = build.substr(0, 4);
    return {{kOldBoot2.front().second, "7321"},
            {s.read(std::string(kPatchDir) + "/zImage").value_or("<no kernel in the patch>"), build}};
}

// The appliance: installed build 7321 on a RAID model with RC power on,
// boot partitions, system partition and a 256 MiB volume (a tmpfs, or
// another kind of sim::VolumeFlags); the program's pauses return at once.
// Recorded, its partitions and an ext4 volume sit on recording block
// devices (sim::Scenario::recordDevices).
class Appliance {
public:
    explicit Appliance(const sim::KeyValues &boot2 = kOldBoot2, uint64_t boot2Bytes = 32 * sim::MiB,
                       unsigned volumeKind = sim::Tmpfs, bool recorded = false)
    {
        if (recorded)
            s.recordDevices();
        installed("7321");
        platform({});
        s.userSettings({{"enableRCPower", "yes"}});
        s.volume("/volume1", 256 * sim::MiB, volumeKind);
        s.bootPartition(1, {{"GRUB_VER", "GRUB_VERSION=\"3\"\n"}});
        s.bootPartition(2, boot2, boot2Bytes);
        s.systemPartition("/dev/md0", {{"etc.defaults/VERSION", "buildnumber=\"7321\"\n"}}, 64 * sim::MiB);
        s.biosDriver(0);
        s.quickTime();
    }

    void installed(const std::string &build)
    {
        s.version({{"majorversion", "7"},
                   {"minorversion", "1"},
                   {"buildphase", "0"},
                   {"productversion", "7.1"},
                   {"buildnumber", build}});
    }
    // The model's settings: these keys besides the standard ones.
    void platform(const sim::KeyValues &more)
    {
        sim::KeyValues keys = {{"unique", "vorn_x86_ds"}, {"supportraid", "yes"}, {"support_emmc_boot", "no"}};
        keys.insert(keys.end(), more.begin(), more.end());
        s.platform(keys);
    }
    void patch(const sim::PatchLayout &layout = movedArchive())
    {
        std::string err;
        if (!sim::writePatch(s, kPatchDir, layout, &err))
            ADD_FAILURE() << err;
    }
    sim::Result update(const std::vector<std::string> &options = {})
    {
        std::vector<std::string> argv{kUpdater};
        argv.insert(argv.end(), options.begin(), options.end());
        return s.run(argv);
    }
    std::string patchFile(const std::string &name) const
    {
        return s.read(std::string(kPatchDir) + "/" + name).value_or("<none>");
    }

    // Boot partition 2 as a run left it.
    Files boot2()
    {
        Files files;
        for (const char *name : kBoot2Names)
            if (auto content = s.bootFile(2, name))
                files[name] = *content;
        return files;
    }
    // The installed system's set, back in place (the i211 archives stay
    // removed).
    static Files oldBoot2()
    {
        Files files(kOldBoot2.begin(), kOldBoot2.end());
        files.erase("i211Tools.tgz");
        files.erase("i211-tools.txz");
        return files;
    }
    // The patch's set: its kernel, RAM disk and GRUB sums, and a manifest of
    // exactly their lines; the vendor image the patch does not carry stays.
    Files newBoot2() const
    {
        Files files = oldBoot2();
        std::string manifest;
        const std::string patchManifest = patchFile("checksum.vorn");
        for (const char *name : {"zImage", "rd.gz", "grub_cksum.vorn"}) {
            files[name] = patchFile(name);
            manifest += manifestLine(patchManifest, name);
        }
        files["checksum.vorn"] = manifest;
        return files;
    }

    // Which of the names a run may leave are on the volume.
    std::set<std::string> volume() const
    {
        std::set<std::string> names;
        for (const char *name : kVolumeNames)
            if (exists(s.hostPath(std::string("/volume1/") + name)))
                names.insert(name);
        return names;
    }

    // Makes the nth mount of boot partition 2 in the next run fail, as for
    // a partition that went away: its device node is taken away just before
    // that mount and put back at the program's next step.
    void failBoot2Mount(int nth)
    {
        const std::string node = s.hostPath("/dev/vornboot2"), away = node + ".away";
        auto seen = std::make_shared<int>(0);
        auto hidden = std::make_shared<bool>(false);
        s.onEvent([=](size_t, const std::string &event) {
            if (*hidden && std::rename(away.c_str(), node.c_str()) == 0)
                *hidden = false;
            if (event == "mount /dev/vornboot2 /tmp/bootmnt" && ++*seen == nth)
                *hidden = std::rename(node.c_str(), away.c_str()) == 0;
            return true;
        });
    }

    sim::Scenario s;
};

// The standard appliance with a boot partition 2 whose set verifies, and
// the sample patch, whose root archive is decompressed.
struct Verified {
    explicit Verified(uint64_t boot2Bytes = 32 * sim::MiB, const sim::PatchLayout &layout = {})
        : a(verifiedBoot2(), boot2Bytes)
    {
        a.patch(layout);
    }
    Appliance a;
    sim::Scenario &s = a.s;
};

// An eMMC-boot model with a patch whose archive is moved and whose
// manifest lists it.
inline void emmcModel(Appliance &a)
{
    a.s.platform({{"unique", "vorn_x86_ds"}, {"supportraid", "yes"}, {"support_emmc_boot", "yes"}});
    a.patch(movedArchive());
    ASSERT_TRUE(sim::writeManifest(a.s, kPatchDir, {}));
}

// Its boot partition 2: the old set with the root archive, each with its
// manifest line. (No vendor image: the patch carries none, and the
// partition's manifest only lists the images an update writes.)
inline sim::KeyValues emmcBoot2()
{
    sim::KeyValues boot2;
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.vorn"})
        for (const auto &[n, content] : kOldBoot2)
            if (n == name)
                boot2.emplace_back(n, content);
    boot2.emplace_back("hda1.tgz", "old root archive\n");
    return verifiedSet(boot2);
}

// The eMMC-boot model with its boot partition 2 and the patch of
// emmcModel.
struct Emmc {
    Emmc() : a(emmcBoot2()) { emmcModel(a); }
    Appliance a;
    sim::Scenario &s = a.s;
};

// How many times a run installed the boot images: each install starts by
// clearing the collected manifest.
inline int installs(const sim::Result &r)
{
    int n = 0;
    for (const std::string &line : r.shellLines())
        n += line == "/bin/rm -f /tmp/checksum.vorn.tmp";
    return n;
}

inline bool ranShell(const sim::Result &r, const std::string &line)
{
    for (const std::string &l : r.shellLines())
        if (l == line)
            return true;
    return false;
}

inline bool ranProgram(const sim::Result &r, const std::vector<std::string> &argv)
{
    for (const auto &a : r.programs())
        if (a == argv)
            return true;
    return false;
}

// The update log's last line, without its date.
inline std::string lastUpdateLogLine(const sim::Scenario &s)
{
    std::string log = s.read("/var/log/vornupdate.log").value_or("");
    while (!log.empty() && log.back() == '\n')
        log.pop_back();
    const std::string line = log.substr(log.rfind('\n') + 1);
    return line.substr(line.find('\t') + 1);
}

// What boot partition 2 holds after a run.
enum Boot2 {
    kUntouched,       // the installed set, the i211 tools included
    kOld,             // the installed set (put back, or never changed)
    kNew,             // the patch's set
    kNewKeptManifest, // the patch's images under the installed manifest
};

// One row of a table of whole update runs.
struct Row {
    const char *what;
    std::function<void(Appliance &)> setup; // writes the patch, and whatever the row needs
    std::vector<std::string> options;
    int status;
    Records progress;
    std::vector<std::string> logs; // lines of the unit "updater"
    Boot2 boot2;
    std::set<std::string> volume;
    int installs;
    std::vector<double> sleeps;
    std::vector<std::string> notLogged = {};
    std::vector<std::string> patterns = {}; // whole log lines that must match, such as "routine(line): ..."
    bool decompressed = false;              // the root archive was decompressed
    std::string program = kUpdater;         // how the program is started
    std::function<void(Appliance &, const sim::Result &)> also = {}; // what else the row checks
};

// Runs the row on a new appliance (its volume of the given kind) and checks
// everything it names.
inline void checkRow(const Row &row, unsigned volumeKind = sim::Tmpfs)
{
    SCOPED_TRACE(row.what);
    Appliance a(kOldBoot2, 32 * sim::MiB, volumeKind);
    row.setup(a);
    ASSERT_TRUE(a.s.ok()) << a.s.error();
    Files expected;
    switch (row.boot2) {
    case kUntouched:
        expected = Files(kOldBoot2.begin(), kOldBoot2.end());
        break;
    case kOld:
        expected = Appliance::oldBoot2();
        break;
    case kNew:
        expected = a.newBoot2();
        break;
    case kNewKeptManifest:
        expected = a.newBoot2();
        expected["checksum.vorn"] = Appliance::oldBoot2()["checksum.vorn"];
        break;
    }
    std::vector<std::string> argv{row.program};
    argv.insert(argv.end(), row.options.begin(), row.options.end());
    const sim::Result r = a.s.run(argv);

    EXPECT_EQ(r.status, row.status) << describe(r);
    EXPECT_EQ(row.decompressed ? oneDecompressionRecord(r.progress) : r.progress, row.progress);
    for (const std::string &message : row.logs)
        EXPECT_TRUE(logged(r, "updater", message)) << message << "\n" << describe(r);
    for (const std::string &message : row.notLogged)
        EXPECT_FALSE(logged(r, "updater", message)) << message;
    for (const std::string &pattern : row.patterns)
        EXPECT_TRUE(loggedRaw(r, pattern)) << pattern << "\n" << describe(r);
    const std::string end = row.status == 0 ? "Congratulations!! The update has been completed!!"
                                            : "Failed to accomplish the update! (errno = " +
                                                  std::to_string(row.status) + ")";
    EXPECT_TRUE(logged(r, "updater", end)) << describe(r);
    EXPECT_EQ(lastUpdateLogLine(a.s), end);
    EXPECT_EQ(a.boot2(), expected);
    EXPECT_EQ(a.volume(), row.volume);
    EXPECT_EQ(installs(r), row.installs);
    // The decompression waits a second at a time (or polls without a pause).
    std::vector<double> sleeps = r.sleeps;
    if (row.decompressed)
        std::erase(sleeps, 1.0);
    EXPECT_EQ(sleeps, row.sleeps);
    if (row.also)
        row.also(a, r);
}

} // namespace updt
