// The factory partition (boot partition 1): one update pass, its verification,
// the retrying driver, option -f and the group-update copy, inside a
// simulated appliance with a real boot partition 1.
#include "factory.h"
#include "patch.hpp"
#include "scenario.hpp"
#include "system_test_util.hpp"
#include "updater.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The patch directory: make() writes the patch files and their manifest checksum.vorn here, and
// every test body changes into it before calling the updater.
constexpr char kPatch[] = "/volume1/upd@te";
constexpr char kLoader[] = "VornBootLoader.efi";
constexpr char kStartup[] = "startup.nsh";
constexpr char kFlash[] = "FvUpdateSpi.efi";

// Contents of the files a patch may carry.
const sim::KeyValues kContents = {
    {kLoader, "efi bootloader 4"},     {kStartup, "fs0:\\EFI\\boot\\x.efi\n"},
    {kFlash, "spi flash updater"},     {"GRUB_VER", "GRUB_VERSION=4\n"},
    {"rd.gz", "new ramdisk"},          {"zImage", "new kernel"},
    {"grub.conf", "new grub config\n"},
};

// Linear lookup in kContents. A name that is not in the table gets an empty content, so make()
// still creates that file and the manifest still covers it.
std::string contentOf(const std::string &name)
{
    for (const auto &[file, content] : kContents)
        if (file == name)
            return content;
    return "";
}

// One appliance: the running build, the model and boot partition 1, and a
// patch directory holding GRUB_VER (version 4) and the named files, with a
// manifest made by the patch tool over all of them.
struct Appliance {
    // Defaults describe a build-7000 QL100+ whose partition and patch both carry GRUB version 4,
    // so a default Appliance needs no factory update; each test case changes only what it needs.
    std::string build_ = "7000";
    std::string model_ = "QL100+\n";
    // Files placed on boot partition 1, as paths relative to its root.
    sim::KeyValues boot1_ = {{"GRUB_VER", "GRUB_VERSION=4\n"}};
    // Patch files besides GRUB_VER; each gets its content from kContents.
    std::vector<std::string> files_;
    bool spoilLoader_ = false; // the bootloader changes after the manifest was made
    bool noBoot1_ = false;     // the machine has no boot partition 1
    // When empty, make() writes no GRUB_VER into the patch and leaves it out of the manifest.
    std::optional<std::string> grubVer_ = "GRUB_VERSION=4\n"; // the patch's GRUB_VER; none: absent

    // Each setter returns *this so a case can chain them, as in
    // Appliance().build("2000").files({...}).
    Appliance &build(const char *b) { build_ = b; return *this; }
    Appliance &model(const char *m) { model_ = m; return *this; }
    Appliance &boot1(const sim::KeyValues &files) { boot1_ = files; return *this; }
    Appliance &files(const std::vector<std::string> &names) { files_ = names; return *this; }
    Appliance &spoilLoader() { spoilLoader_ = true; return *this; }
    Appliance &noBoot1() { noBoot1_ = true; return *this; }
    Appliance &grubVer(std::optional<std::string> content) { grubVer_ = std::move(content); return *this; }
};

// Order matters: the manifest is made over the named files plus GRUB_VER, and only then may
// spoilLoader overwrite the bootloader. The manifest then lists a checksum the file no longer has,
// so verification after a pass fails.
std::unique_ptr<sim::Scenario> make(const Appliance &a)
{
    auto s = std::make_unique<sim::Scenario>();
    s->version({{"majorversion", "7"}, {"minorversion", "1"}, {"buildnumber", a.build_}});
    s->kernelFile("vorn_hw_version", a.model_);
    // With noBoot1 the scenario gets no partition 1 at all, which is what makes the mount fail in
    // FailedMountIsNotUndone.
    if (!a.noBoot1_)
        s->bootPartition(1, a.boot1_);
    // A copy, so GRUB_VER can be appended for the manifest without touching the Appliance's own
    // list.
    std::vector<std::string> names = a.files_;
    for (const std::string &name : names)
        s->file(std::string(kPatch) + "/" + name, contentOf(name));
    if (a.grubVer_) {
        s->file(std::string(kPatch) + "/GRUB_VER", *a.grubVer_);
        names.push_back("GRUB_VER");
    }
    // ADD_FAILURE is non-fatal: the scenario is still built and returned, and the case goes on to
    // fail on its own expectations.
    if (!sim::writeManifest(*s, kPatch, names))
        ADD_FAILURE() << "vorn-mkpatch " << kPatch;
    if (a.spoilLoader_)
        s->file(std::string(kPatch) + "/" + kLoader, "EFI BOOTLOADER 4");
    // Records any scenario setup error against the current test but still hands the scenario back.
    EXPECT_TRUE(s->ok()) << s->error();
    return s;
}

// The patch manifest's lines of the named files, each with its newline.
std::string lines(sim::Scenario &s, const std::vector<std::string> &names)
{
    // Builds the text a copied manifest should hold: for {kLoader, kStartup}, the patch manifest's
    // line for VornBootLoader.efi, then its line for startup.nsh.
    std::string text;
    for (const std::string &name : names) {
        // The manifest is read again for every name, so the output follows the order of names, not
        // the order of the manifest.
        std::istringstream in(s.read(std::string(kPatch) + "/checksum.vorn").value_or(""));
        // A placeholder that cannot match a real manifest line, so a name the manifest lacks shows
        // up plainly in the failed comparison.
        std::string found = "<no line for " + name + ">\n";
        for (std::string l; std::getline(in, l);) {
            std::istringstream fields(l);
            std::string sum, size, file;
            // Only the third whitespace field is compared with the name. A line with fewer than
            // three fields is skipped, and if several lines match, the last one wins.
            if (fields >> sum >> size >> file && file == name)
                found = l + "\n";
        }
        text += found;
    }
    return text;
}

// The retry notices of a run in order, each with its priority.
std::vector<std::string> retries(const sim::Result &r)
{
    // regex_match must match the whole message, so only texts of the form "updater:<digits>
    // <notice>, retry <n>" count. The capture keeps the notice and its retry number. For example,
    // "updater:12 failed to verify images, retry 0" logged at LOG_ERR becomes "err: failed to
    // verify images, retry 0".
    static const std::regex notice("updater:[0-9]+ (.*, retry [0-9]+)");
    std::vector<std::string> found;
    for (const sim::LogMessage &m : r.syslog) {
        std::smatch match;
        if (std::regex_match(m.text, match, notice))
            found.push_back((m.priority == LOG_INFO ? "info: " : m.priority == LOG_ERR ? "err: " : "?: ") +
                            match[1].str());
    }
    return found;
}

// The notices of attempts 0 to n - 1.
std::vector<std::string> numbered(const std::string &notice, int n)
{
    // numbered("x", 2) gives {"x, retry 0", "x, retry 1"}, the form retries() produces.
    std::vector<std::string> all;
    for (int i = 0; i < n; i++)
        all.push_back(notice + ", retry " + std::to_string(i));
    return all;
}

// Whether a file system is mounted at path.
bool mounted(const char *path)
{
    struct stat at, parent;
    const std::string up = std::string(path) + "/..";
    // A mount point sits on a different device from its parent directory. If either stat fails the
    // answer is false.
    return stat(path, &at) == 0 && stat(up.c_str(), &parent) == 0 && at.st_dev != parent.st_dev;
}

std::string fileOrNone(sim::Scenario &s, const std::string &name)
{
    return s.bootFile(1, name).value_or("<none>");
}

// One pass in the patch directory, then the verification of what it wrote.
sim::Result pass(sim::Scenario &s)
{
    // Exit status 1 means the chdir failed and 2 means the mount failed. Verification runs only
    // when the pass returned a positive mask, with the partition mounted just around it. Otherwise
    // verify stays at -9, so the printed line shows the verification was skipped.
    return s.runBody([] {
        if (chdir(kPatch) != 0)
            return 1;
        const int mask = UPDTUpdateFactoryImages();
        int verify = -9;
        if (mask > 0) {
            if (VORNBoot1Mount() != 0)
                return 2;
            verify = VORNFactoryVerifyPatch(mask);
            VORNBoot1Umount();
        }
        std::printf("mask=%d verify=%d\n", mask, verify);
        return 0;
    });
}

// Table-driven: each case builds an appliance, runs one pass and checks every file the pass could
// write on partition 1. In these expectations mask bit 1 is the bootloader, bit 2 the startup
// script and bit 4 the flash updater. For example, build 2000 on QL100+ gives 7, and on QL400+
// gives 3, with no flash updater.
TEST(FactoryPartition, PassWritesWhatBuildGrubVersionAndModelCallFor)
{
    VORNSIM_REQUIRE_ROOT();
    // A root manifest with an unknown file. In "GRUB 3 to 4" it must survive unchanged, because
    // that pass writes only the bootloader and its own EFI manifest.
    const std::string stale = "1 2 gone.efi 3 4\n"; // a root manifest that cannot verify
    const struct {
        const char *name;
        Appliance a;
        const char *out;
        std::vector<std::string> efi;  // lines of EFI/boot/checksum.vorn; none: no bootloader
        std::vector<std::string> root; // lines of the root manifest; none: unchanged
        const char *grubVer;           // the partition's GRUB_VER afterwards
        std::vector<std::string> messages; // lines the pass logs, among others
    } cases[] = {
        {"build 5598 without the bootloader",
         Appliance().build("5598").boot1({{"GRUB_VER", "GRUB_VERSION=3\n"}}),
         "mask=-1 verify=-9\n", {}, {}, "GRUB_VERSION=3\n", {"Failed to get checksum, Error[1]"}},
        {"build 5599 without the bootloader",
         Appliance().build("5599").boot1({{"GRUB_VER", "GRUB_VERSION=3\n"}}),
         "mask=0 verify=-9\n", {}, {}, "GRUB_VERSION=3\n",
         {"GRUB upgrade needed file does not exist", "Efi startup script upgrade needed file does not exist",
          "Flash-image-updater upgrade needed file does not exist"}},
        {"GRUB 3 to 4 on build 7000",
         Appliance()
             .boot1({{"GRUB_VER", "GRUB_VERSION=3\n"}, {"checksum.vorn", stale}})
             .files({kLoader, kStartup, kFlash}),
         "mask=1 verify=0\n", {kLoader}, {}, "GRUB_VERSION=4\n", {}},
        {"GRUB 4 to 4 on build 7000",
         Appliance().files({kLoader, kStartup, kFlash}),
         "mask=0 verify=-9\n", {}, {}, "GRUB_VERSION=4\n", {}},
        {"no GRUB_VER on the partition",
         Appliance().boot1({}).files({kLoader}),
         "mask=0 verify=-9\n", {}, {}, "GRUB_VERSION=4\n",
         {"GRUB version file /tmp/bootmnt/GRUB_VER does not exist"}},
        {"build 2000 on QL100+",
         Appliance().build("2000").files({kLoader, kStartup, kFlash}),
         "mask=7 verify=0\n", {kLoader}, {kStartup, kFlash}, "GRUB_VERSION=4\n", {}},
        {"build 2000 on another model",
         Appliance().build("2000").model("QL400+\n").files({kLoader, kStartup, kFlash}),
         "mask=3 verify=0\n", {kLoader}, {kStartup}, "GRUB_VERSION=4\n", {}},
        {"build 3000 on QL200x+",
         Appliance().build("3000").model("QL200x+\n").files({kLoader, kStartup, kFlash}),
         "mask=5 verify=0\n", {kLoader}, {kFlash}, "GRUB_VERSION=4\n", {}},
        // The build limits, at and beyond each.
        {"build 2215 with the startup script", Appliance().build("2215").files({kLoader, kStartup}),
         "mask=3 verify=0\n", {kLoader}, {kStartup}, "GRUB_VERSION=4\n", {}},
        {"build 2216 with the startup script", Appliance().build("2216").files({kLoader, kStartup}),
         "mask=1 verify=0\n", {kLoader}, {}, "GRUB_VERSION=4\n", {}},
        {"build 3760 on QL100+", Appliance().build("3760").files({kLoader, kFlash}),
         "mask=5 verify=0\n", {kLoader}, {kFlash}, "GRUB_VERSION=4\n", {}},
        {"build 3761 on QL100+", Appliance().build("3761").files({kLoader, kFlash}),
         "mask=1 verify=0\n", {kLoader}, {}, "GRUB_VERSION=4\n", {}},
        // Each of the four models, and a name that only begins one of them.
        {"build 3000 on QL100x+", Appliance().build("3000").model("QL100x+\n").files({kLoader, kFlash}),
         "mask=5 verify=0\n", {kLoader}, {kFlash}, "GRUB_VERSION=4\n", {}},
        {"build 3000 on QL200+",
         Appliance().build("3000").model("QL200+ rev b\n").files({kLoader, kFlash}),
         "mask=5 verify=0\n", {kLoader}, {kFlash}, "GRUB_VERSION=4\n", {}},
        {"build 3000 on QL10", Appliance().build("3000").model("QL10\n").files({kLoader, kFlash}),
         "mask=1 verify=0\n", {kLoader}, {}, "GRUB_VERSION=4\n", {}},
        // GRUB versions are valid from 1 to 99: an old one out of range
        // counts as 9999 (never older), a new one as -1 (never newer).
        {"GRUB 3 to 99",
         Appliance().boot1({{"GRUB_VER", "GRUB_VERSION=3\n"}}).files({kLoader}).grubVer("GRUB_VERSION=99\n"),
         "mask=1 verify=0\n", {kLoader}, {}, "GRUB_VERSION=99\n", {}},
        {"GRUB 3 to 100",
         Appliance().boot1({{"GRUB_VER", "GRUB_VERSION=3\n"}}).files({kLoader}).grubVer("GRUB_VERSION=100\n"),
         "mask=0 verify=-9\n", {}, {}, "GRUB_VERSION=3\n", {}},
        {"GRUB 1 to 4", Appliance().boot1({{"GRUB_VER", "GRUB_VERSION=1\n"}}).files({kLoader}),
         "mask=1 verify=0\n", {kLoader}, {}, "GRUB_VERSION=4\n", {}},
        {"GRUB 0 to 4", Appliance().boot1({{"GRUB_VER", "GRUB_VERSION=0\n"}}).files({kLoader}),
         "mask=0 verify=-9\n", {}, {}, "GRUB_VERSION=0\n", {}},
        {"GRUB -3 to 4", Appliance().boot1({{"GRUB_VER", "GRUB_VERSION=-3\n"}}).files({kLoader}),
         "mask=0 verify=-9\n", {}, {}, "GRUB_VERSION=-3\n", {}},
        {"GRUB beyond the 64-bit limit to 4",
         Appliance().boot1({{"GRUB_VER", "GRUB_VERSION=18446744073709551619\n"}}).files({kLoader}),
         "mask=0 verify=-9\n", {}, {}, "GRUB_VERSION=18446744073709551619\n", {}},
        {"old GRUB version unreadable", Appliance().boot1({{"GRUB_VER", "VERSION=3\n"}}).files({kLoader}),
         "mask=0 verify=-9\n", {}, {}, "VERSION=3\n", {"Failed to get old GRUB version"}},
        {"new GRUB version unreadable",
         Appliance().boot1({{"GRUB_VER", "GRUB_VERSION=3\n"}}).files({kLoader}).grubVer("VERSION=4\n"),
         "mask=0 verify=-9\n", {}, {}, "GRUB_VERSION=3\n", {"Failed to get build number"}},
        {"no new GRUB version",
         Appliance().boot1({{"GRUB_VER", "GRUB_VERSION=3\n"}}).files({kLoader}).grubVer({}),
         "mask=0 verify=-9\n", {}, {}, "GRUB_VERSION=3\n", {"GRUB version file does not exist"}},
    };
    // A fresh scenario per case, so no partition state leaks between cases.
    for (const auto &c : cases) {
        auto s = make(c.a);
        sim::Result r = pass(*s);
        EXPECT_EQ(r.out, c.out) << c.name << "\n" << describe(r);

        // The bootloader counts as written exactly when the case lists EFI manifest lines. Its
        // copy must then hold the patch content and EFI/boot/checksum.vorn the matching patch
        // manifest lines.
        const bool loader = !c.efi.empty();
        EXPECT_EQ(fileOrNone(*s, "EFI/boot/VornBootLoader.efi"), loader ? contentOf(kLoader) : "<none>")
            << c.name;
        EXPECT_EQ(fileOrNone(*s, "EFI/boot/checksum.vorn"), loader ? lines(*s, c.efi) : "<none>") << c.name;
        // The startup script and flash updater go to the partition root, and each must be present
        // exactly when the case's root list names it.
        for (const char *file : {kStartup, kFlash}) {
            const bool written = std::find(c.root.begin(), c.root.end(), file) != c.root.end();
            EXPECT_EQ(fileOrNone(*s, file), written ? contentOf(file) : "<none>") << c.name << " " << file;
        }
        // With an empty root list the root manifest must be whatever the appliance started with:
        // the stale text in "GRUB 3 to 4", otherwise absent.
        std::string oldRoot = "<none>";
        for (const auto &[file, content] : c.a.boot1_)
            if (file == "checksum.vorn")
                oldRoot = content;
        EXPECT_EQ(fileOrNone(*s, "checksum.vorn"), c.root.empty() ? oldRoot : lines(*s, c.root)) << c.name;
        EXPECT_EQ(fileOrNone(*s, "GRUB_VER"), c.grubVer) << c.name;
        // Each listed message only has to appear among the updater's syslog lines; other lines are
        // allowed.
        for (const std::string &message : c.messages)
            EXPECT_TRUE(logged(r, "updater", message)) << c.name << ": " << message << "\n" << describe(r);
    }
}

// The driver's retry budget shows in the notices. Failed passes or verifications are logged with
// retry 0 to 4 and the driver stops after five. In a group update a failed verification is not
// retried and stop is set to 1.
TEST(FactoryPartition, DriverRetriesFailedPassesAndVerifications)
{
    VORNSIM_REQUIRE_ROOT();
    const std::string verifyFailed = "err: failed to verify images";
    const struct {
        const char *name;
        Appliance a;
        int group;
        const char *out;
        std::vector<std::string> notices;
    } cases[] = {
        {"verified at once", Appliance().build("5598").files({kLoader}), 0, "result=0 stop=0\n", {}},
        {"every pass fails", Appliance().build("5598"), 0, "result=-1 stop=0\n",
         numbered("info: failed to update factory partition", 5)},
        {"every verification fails", Appliance().build("5598").files({kLoader}).spoilLoader(), 0,
         "result=21 stop=0\n", numbered(verifyFailed, 5)},
        {"verification fails in a group update", Appliance().build("5598").files({kLoader}).spoilLoader(),
         1, "result=21 stop=1\n", numbered(verifyFailed, 1)},
    };
    for (const auto &c : cases) {
        auto s = make(c.a);
        const int group = c.group;
        // group is captured by value because the body runs inside the scenario, where it sets the
        // global groupUpdate before the driver reads it.
        sim::Result r = s->runBody([group] {
            gSettings.groupUpdate = group;
            if (chdir(kPatch) != 0)
                return 1;
            int stop = -1;
            const int result = UPDTUpdateFactoryPartition(&stop);
            std::printf("result=%d stop=%d\n", result, stop);
            // Status 2 flags a mount point still mounted after the driver returns, whatever its
            // result.
            return mounted(VORN_BOOT_MOUNT_POINT) ? 2 : 0;
        });
        EXPECT_EQ(r.status, 0) << c.name << ": left mounted\n" << describe(r);
        EXPECT_EQ(r.out, c.out) << c.name << "\n" << describe(r);
        EXPECT_EQ(retries(r), c.notices) << c.name << "\n" << describe(r);
    }
}

// Runs the installed updater binary with -f and a directory, checking the exit status and whether
// the bootloader reached the partition.
TEST(FactoryPartition, OptionFRunsTheDriverInTheGivenDirectory)
{
    VORNSIM_REQUIRE_ROOT();
    const char kUpdater[] = "/usr/local/bin/updater";
    const struct {
        const char *name;
        Appliance a;
        const char *dir;
        int status;
        const char *loader; // the partition's bootloader afterwards
    } cases[] = {
        {"nothing needed", {}, kPatch, 0, "<none>"},
        {"newer GRUB", Appliance().boot1({{"GRUB_VER", "GRUB_VERSION=3\n"}}).files({kLoader}), kPatch, 0,
         "efi bootloader 4"},
        {"every pass fails", Appliance().build("5598"), kPatch, 255, "<none>"},
        {"no such directory", Appliance().files({kLoader}), "/volume1/missing", 3, "<none>"},
    };
    for (const auto &c : cases) {
        auto s = make(c.a);
        s->updater(kUpdater);
        // In these expectations an existing directory needing nothing exits 0, exhausted passes
        // exit 255 and a missing directory exits 3.
        sim::Result r = s->run({kUpdater, "-f", c.dir});
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << describe(r);
        EXPECT_EQ(fileOrNone(*s, "EFI/boot/VornBootLoader.efi"), c.loader) << c.name;
        // Only the missing-directory case must log the chdir failure with errno 2.
        if (c.status == 3) {
            EXPECT_TRUE(logged(r, "updater", "fail to chdir, errno = 2, No such file or directory"))
                << describe(r);
        }
    }
}

// The special update copies rd.gz, zImage and grub.conf. In both cases the ramdisk and kernel
// reach the partition, but a missing grub.conf leaves the old one and makes the call fail after
// five retry notices.
TEST(FactoryPartition, SpecialUpdateCopiesKernelRamdiskAndGrubConfig)
{
    VORNSIM_REQUIRE_ROOT();
    const sim::KeyValues old = {{"rd.gz", "old ramdisk"}, {"zImage", "old kernel"},
                                {"EFI/boot/grub.conf", "old grub config\n"}};
    const struct {
        const char *name;
        std::vector<std::string> files;
        int result;
        const char *grubConf;
        std::vector<std::string> notices;
    } cases[] = {
        {"all three", {"rd.gz", "zImage", "grub.conf"}, 0, "new grub config\n", {}},
        {"no grub.conf", {"rd.gz", "zImage"}, -1, "old grub config\n",
         numbered("info: failed to specially update factory partition", 5)},
    };
    for (const auto &c : cases) {
        auto s = make(Appliance().boot1(old).files(c.files));
        sim::Result r = s->runBody([] {
            if (chdir(kPatch) != 0)
                return 100;
            // The result is folded to 0 or 1, and 100 is kept apart so a failed chdir cannot pass
            // as a failed update.
            return UPDTSpecialUpdateFactoryPartition() == 0 ? 0 : 1;
        });
        EXPECT_EQ(r.status, c.result == 0 ? 0 : 1) << c.name << "\n" << describe(r);
        EXPECT_EQ(fileOrNone(*s, "rd.gz"), "new ramdisk") << c.name;
        EXPECT_EQ(fileOrNone(*s, "zImage"), "new kernel") << c.name;
        EXPECT_EQ(fileOrNone(*s, "EFI/boot/grub.conf"), c.grubConf) << c.name;
        EXPECT_EQ(retries(r), c.notices) << c.name << "\n" << describe(r);
        // The grub.conf failure must be logged exactly when the case expects failure, and never
        // otherwise.
        EXPECT_EQ(logged(r, "updater", "Failed to update grub.conf on vornboot1"), c.result != 0) << c.name;
    }
}

// A factory partition that cannot be mounted is never unmounted: a failed
// mount has already given the lock back, and what is mounted at the mount
// point then belongs to whoever took it next.
TEST(FactoryPartition, FailedMountIsNotUndone)
{
    VORNSIM_REQUIRE_ROOT();
    auto s = make(Appliance().files({kLoader}).noBoot1());
    sim::Result r = s->runBody([] {
        if (chdir(kPatch) != 0)
            return 100;
        int stop = -1;
        // Both calls run in one body so the expected output checks each against the same missing
        // partition: the driver returns 0 with stop 0, the special update returns -1.
        const int driver = UPDTUpdateFactoryPartition(&stop);
        const int special = UPDTSpecialUpdateFactoryPartition();
        std::printf("driver=%d stop=%d special=%d\n", driver, stop, special);
        return 0;
    });
    EXPECT_EQ(r.out, "driver=0 stop=0 special=-1\n") << describe(r);
    EXPECT_TRUE(logged(r, "updater", "Failed to mount factory partition")) << describe(r);
    // rfind with position 0 finds "umount" only at the start of an event, so this fails for any
    // event that begins with it.
    for (const std::string &event : r.events)
        EXPECT_NE(event.rfind("umount", 0), 0u) << event;
}

} // namespace
