// The short run modes that write (-b, -f, -a, -k pre, -k post) with one call
// failing, for every kill point of a clean run and every error that call can
// meet: each run ends with an exit status the mode gives, leaves what it
// writes whole (the old or the new), hides no failure and leaves no
// temporary name; the same run again without the fault does its work.
#include "fault_matrix.hpp"
#include "update_run.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using fm::Fault;
using updt::kPatchDir;
using updt::kUpdater;

constexpr char kMarker[] = "/var/.updater_enable_rcpower";

// One short mode: the appliance and patch it runs on, its command line, and
// what a run of it must have left, for a run with a fault (fault.error set)
// and for one without.
struct Mode {
    const char *title;
    std::function<void(sim::Scenario &)> setup;
    std::vector<std::string> options;
    std::function<void(sim::Scenario &, const sim::Result &, const Fault &, std::vector<std::string> &)> check;
    // What is wrong on the partitions while a call on one of them fails.
    std::function<std::string(sim::Scenario &)> atFault = nullptr;
};

// -b: installed build 3000 on board 0 (limit 3761) with RC power off: the
// image is staged, RC power is switched on and the marker made.
void biosAppliance(sim::Scenario &s)
{
    s.version({{"majorversion", "7"}, {"minorversion", "1"}, {"buildnumber", "3000"}});
    s.platform({{"unique", "vorn_x86_ds"}, {"supportuart2", "yes"}});
    s.userSettings({{"enableRCPower", "no"}});
    s.volume("/volume1", 64 * sim::MiB);
    s.updater(kUpdater);
    s.file(std::string(kPatchDir) + "/bios.ROM", std::string(8192, '\xA5'));
    s.bootPartition(2, {{"zImage", "kernel"}});
    s.biosDriver(0);
    s.serialLine();
    s.quickTime();
}

void biosCheck(sim::Scenario &s, const sim::Result &r, const Fault &f, std::vector<std::string> &wrong)
{
    const bool staged = s.bootFile(2, "bios.ROM") == std::string(8192, '\xA5');
    const bool marker = s.read(kMarker).has_value();
    const bool rollbackFailed = logged(r, "updater", "fail to rollback bios");
    if (r.status == 0) {
        if (!staged)
            wrong.push_back("a success without the new image on boot partition 2");
        if (!marker && !logged(r, "updater", "Fail to touch file for enable RCPower") &&
            !logged(r, "updater", "Failed to set RCPower to on"))
            wrong.push_back("a success without the RC power marker, and no failure of it logged");
        const std::string sync = fm::unreportedSync(r, f);
        if (!sync.empty())
            wrong.push_back(sync);
    } else if (r.status == 21) {
        if (s.bootFile(2, "bios.ROM") && !rollbackFailed)
            wrong.push_back("a failed BIOS update left bios.ROM on boot partition 2 for the firmware to apply");
        if (marker && !rollbackFailed)
            wrong.push_back("a failed BIOS update left the RC power marker");
    } else {
        wrong.push_back("exit " + std::to_string(r.status) + ", which option -b never gives");
    }
}

// -f: installed build 2000 on a QL100+ model, whose factory partition holds
// an old bootloader, startup script and flash-image updater with manifests
// that vouch for them; the patch brings all three and GRUB version 4.
struct FactoryFile {
    const char *path;   // on the partition
    const char *file;   // in the patch
    const char *failed; // what a pass logs when its copy fails
};
const FactoryFile kFactoryFiles[] = {
    {"EFI/boot/VornBootLoader.efi", "VornBootLoader.efi", "Failed to update GRUB, Error["},
    {"startup.nsh", "startup.nsh", "Failed to update EFI startup script, Error["},
    {"FvUpdateSpi.efi", "FvUpdateSpi.efi", "Failed to update flash image updater, Error["},
};

std::string oldFactory(const std::string &file)
{
    return "old " + file + "\n";
}
std::string newFactory(const std::string &file)
{
    return "new " + file + " of the patch\n";
}

void factoryAppliance(sim::Scenario &s)
{
    s.version({{"majorversion", "7"}, {"minorversion", "1"}, {"buildnumber", "2000"}});
    s.kernelFile("vorn_hw_version", "QL100+\n");
    s.volume("/volume1", 64 * sim::MiB);
    s.updater(kUpdater);
    const std::string loader = oldFactory("VornBootLoader.efi"), startup = oldFactory("startup.nsh"),
                      spi = oldFactory("FvUpdateSpi.efi");
    s.bootPartition(1, {{"GRUB_VER", "GRUB_VERSION=\"3\"\n"},
                        {"EFI/boot/VornBootLoader.efi", loader},
                        {"EFI/boot/checksum.vorn", updt::manifestFor({{"VornBootLoader.efi", loader}})},
                        {"startup.nsh", startup},
                        {"FvUpdateSpi.efi", spi},
                        {"checksum.vorn", updt::manifestFor({{"startup.nsh", startup}, {"FvUpdateSpi.efi", spi}})}});
    std::vector<std::string> names = {"GRUB_VER"};
    s.file(std::string(kPatchDir) + "/GRUB_VER", "GRUB_VERSION=\"4\"\n");
    for (const FactoryFile &f : kFactoryFiles) {
        s.file(std::string(kPatchDir) + "/" + f.file, newFactory(f.file));
        names.push_back(f.file);
    }
    if (!sim::writeManifest(s, kPatchDir, names))
        ADD_FAILURE() << "vorn-mkpatch " << kPatchDir;
    s.quickTime();
}

// The new files a manifest of the factory partition vouches for before
// they are in place.
std::string factoryManifestAhead(sim::Scenario &s)
{
    const std::string patch = s.read(std::string(kPatchDir) + "/checksum.vorn").value_or("");
    std::string ahead;
    for (const FactoryFile &f : kFactoryFiles) {
        const std::string path = f.path, dir = path.substr(0, path.rfind('/') + 1);
        const std::string manifest = s.bootFile(1, dir + "checksum.vorn").value_or("");
        if (manifest.find(manifestLine(patch, f.file)) != std::string::npos &&
            s.bootFile(1, path) != newFactory(f.file))
            ahead += " " + path;
    }
    return ahead.empty() ? "" : "a manifest of the factory partition vouched for the new" + ahead + ", not yet in place";
}

void factoryCheck(sim::Scenario &s, const sim::Result &r, const Fault &f, std::vector<std::string> &wrong)
{
    // A pass that cannot mount the partition or read the model or the
    // running build writes nothing and counts as done.
    const bool nothingWritten = logged(r, "updater", "Failed to mount factory partition") ||
                                logged(r, "updater", "Failed to get HW version") ||
                                logged(r, "updater", "Failed to get build number");
    if (!fm::verifies(s, "/EFI/boot", "/dev/vornboot1") || !fm::verifies(s, "", "/dev/vornboot1"))
        wrong.push_back("a manifest of the factory partition does not vouch for its files");
    for (const FactoryFile &file : kFactoryFiles) {
        const std::string content = s.bootFile(1, file.path).value_or("<none>");
        const bool written = content == newFactory(file.file);
        if (!written && content != oldFactory(file.file))
            wrong.push_back(std::string(file.path) + " is neither the old nor the new one");
        else if (!written && r.status == 0 && !fm::loggedStart(r, "updater", file.failed) && !nothingWritten)
            wrong.push_back(std::string("a success with the old ") + file.path + ", and no failure of it logged");
    }
    // A GRUB_VER that could not be written is only ignored.
    if (r.status == 0) {
        const std::string sync = fm::unreportedSync(
            r, f, [](const std::string &path) { return path.find("GRUB_VER") == std::string::npos; });
        if (!sync.empty())
            wrong.push_back(sync);
    } else if (r.status != 21 && r.status != 255) {
        wrong.push_back("exit " + std::to_string(r.status) + ", which option -f never gives");
    }
}

// -a: a recovery copy on the root mounted at /mnt/sys, whole or with a
// kernel spoiled after its manifest was made.
void recoveryAppliance(sim::Scenario &s, bool spoiled)
{
    const std::string dir = "/mnt/sys/.vorn/patch";
    const sim::KeyValues files = {{"zImage", "recovery kernel\n"}, {"rd.gz", "recovery ramdisk\n"},
                                  {"VERSION", "buildnumber=\"7400\"\n"}};
    for (const auto &[name, content] : files)
        s.file(dir + "/" + name, content);
    s.file(dir + "/checksum.vorn", updt::manifestFor(files));
    if (spoiled)
        s.file(dir + "/zImage", "recovery KERNEL\n");
    s.volume("/volume1", 64 * sim::MiB);
    s.updater(kUpdater);
}

void recoveryCheck(bool spoiled, const sim::Result &r, std::vector<std::string> &wrong)
{
    const bool refused = r.status == 255 && logged(r, "updater", "fail to verify recover patch at /mnt/sys/.vorn/patch");
    if (spoiled && !refused)
        wrong.push_back("a spoiled recovery copy not refused: exit " + std::to_string(r.status));
    if (!spoiled && r.status != 0 && !refused)
        wrong.push_back("exit " + std::to_string(r.status) + ", which option -a never gives");
}

const Mode kModes[] = {
    {"-b", biosAppliance, {"-b", kPatchDir},
     [](sim::Scenario &s, const sim::Result &r, const Fault &f, std::vector<std::string> &w) { biosCheck(s, r, f, w); }},
    {"-f", factoryAppliance, {"-f", kPatchDir},
     [](sim::Scenario &s, const sim::Result &r, const Fault &f, std::vector<std::string> &w) { factoryCheck(s, r, f, w); },
     factoryManifestAhead},
    {"-a, a whole recovery copy", [](sim::Scenario &s) { recoveryAppliance(s, false); }, {"-a", "/mnt/sys"},
     [](sim::Scenario &, const sim::Result &r, const Fault &, std::vector<std::string> &w) { recoveryCheck(false, r, w); }},
    {"-a, a spoiled recovery copy", [](sim::Scenario &s) { recoveryAppliance(s, true); }, {"-a", "/mnt/sys"},
     [](sim::Scenario &, const sim::Result &r, const Fault &, std::vector<std::string> &w) { recoveryCheck(true, r, w); }},
    // The pre-hook runs in a child; only a child that cannot be started
    // stops the flow (exit 255).
    {"-k pre", [](sim::Scenario &s) { s.volume("/volume1", 64 * sim::MiB); s.updater(kUpdater); }, {"-k", "pre"},
     [](sim::Scenario &, const sim::Result &r, const Fault &f, std::vector<std::string> &w) {
         const bool forkFailed = f.event == "start a child" && !f.child && logged(r, "updater_hook", "fork failed");
         if (r.status != 0 && !(r.status == 255 && forkFailed))
             w.push_back("exit " + std::to_string(r.status));
     }},
    {"-k post", [](sim::Scenario &s) { s.volume("/volume1", 64 * sim::MiB); s.updater(kUpdater); }, {"-k", "post"},
     [](sim::Scenario &, const sim::Result &r, const Fault &, std::vector<std::string> &w) {
         if (r.status != 0)
             w.push_back("exit " + std::to_string(r.status));
     }},
};

void runMode(const Mode &mode, bool full)
{
    std::vector<std::string> argv{kUpdater};
    argv.insert(argv.end(), mode.options.begin(), mode.options.end());
    std::vector<std::string> events;
    int cleanStatus;
    {
        sim::Scenario s;
        mode.setup(s);
        ASSERT_TRUE(s.ok()) << s.error();
        const sim::Result r = s.run(argv);
        std::vector<std::string> wrong;
        mode.check(s, r, Fault{}, wrong);
        ASSERT_TRUE(wrong.empty()) << fm::joined(wrong, "\n") << describe(r);
        events = r.events;
        cleanStatus = r.status;
    }
    fm::Tally tally;
    const std::vector<Fault> faults = fm::faultsOf(events);
    for (size_t i = 0; i < faults.size(); i++) {
        if (!fm::chosen(faults, i, 0, 1, full))
            continue;
        const Fault &f = faults[i];
        SCOPED_TRACE(f.name());
        sim::Scenario s;
        mode.setup(s);
        fm::FaultyRun run = fm::runFaulty(
            s, f, [&] { return s.run(argv); }, mode.atFault ? [&] { return mode.atFault(s); } : std::function<std::string()>());
        if (!run.reached) {
            tally.notReached();
            continue;
        }
        const sim::Result &r = run.result;
        std::vector<std::string> &wrong = run.wrong;
        mode.check(s, r, f, wrong);
        for (const std::string &left : fm::leftovers(s))
            wrong.push_back("left: " + left);
        std::string seen = "exit " + std::to_string(r.status) + fm::lastLogLines(r);
        const sim::Result again = s.run(argv);
        std::vector<std::string> after;
        mode.check(s, again, Fault{}, after);
        if (again.timedOut)
            after.push_back("it hung");
        if (again.status != cleanStatus)
            after.push_back("exit " + std::to_string(again.status));
        if (!after.empty()) {
            wrong.push_back("the run without the fault: " + fm::joined(after, "; "));
            seen += "\n    re-run: exit " + std::to_string(again.status) + fm::lastLogLines(again);
        }
        tally.add(f, r.status != 0, wrong, seen);
    }
    tally.print(std::string("option ") + mode.title + (full ? "" : " (sampled)"));
    EXPECT_GT(tally.runs(), 0u);
}

class ShortModeErrorMatrix : public ::testing::TestWithParam<size_t> {};

TEST_P(ShortModeErrorMatrix, EveryFailedCallEndsWithTheModesStatusAndHidesNothing)
{
    VORNSIM_REQUIRE_ROOT();
    const size_t modes = std::size(kModes);
    runMode(kModes[GetParam() % modes], GetParam() >= modes);
}

INSTANTIATE_TEST_SUITE_P(Modes, ShortModeErrorMatrix, ::testing::Range<size_t>(0, std::size(kModes)));
// The whole matrices: run by "ctest -C errormatrix -L errormatrix" (see CMakeLists.txt).
INSTANTIATE_TEST_SUITE_P(DISABLED_Full, ShortModeErrorMatrix,
                         ::testing::Range<size_t>(std::size(kModes), 2 * std::size(kModes)));

} // namespace
