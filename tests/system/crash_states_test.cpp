// Power cuts at the block level during a full update. Every write and flush
// that boot partition 2 (ext2) and the volume (ext4) receive is recorded
// under their loop devices, with the program's kill points among them, and
// the crash states are rebuilt offline: every flush point, every in-order
// prefix of the writes between two flushes, and seeded random subsets of
// the writes since the last flush, as a disk with a write cache may keep
// them (drawn by what the blocks hold: an inode table kept with its block
// map dropped is among them). Boot partition 2 has been in use before the
// run: its free blocks hold what removed files held. Boot partition 2 is read as a boot loader reads it (through the
// directory, no repair), then after the boot-time repair (e2fsck -p, and
// e2fsck -fy where -p gives up); the volume after its repair (which replays
// the journal).
//
// The default run draws up to 4 random subsets between two flushes (over
// 40 seeds, each found the inode kept without its block map that a write
// order with that fault leaves); VORNSIM_CRASH_STATES=full (the
// "crashstates" label) draws up to 40. VORNSIM_CRASH_SEED picks
// another seed; the table names the seed it drew with.
// VORNSIM_BOOT_COPY=in-place explores the other order of the copies onto
// the boot partitions (see the simulator's cp for it).
#include "crashstates.hpp"
#include "sys.hpp"
#include "update_run.hpp"
#include "vlib.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

namespace {

using namespace updt;
using sim::CrashState;
using Entry = sim::BlockLog::Entry;

const char *const kKinds[] = {"flush point", "in-order", "random set"};

constexpr size_t kSampledSubsets = 4, kFullSubsets = 40;

size_t randomSubsets()
{
    const char *mode = std::getenv("VORNSIM_CRASH_STATES");
    return mode && std::string(mode) == "full" ? kFullSubsets : kSampledSubsets;
}

uint64_t seed()
{
    const char *seed = std::getenv("VORNSIM_CRASH_SEED");
    return seed ? std::strtoull(seed, nullptr, 10) : 1;
}

// How the copies onto the boot partitions are written, when the simulator
// was asked for the other order (VORNSIM_BOOT_COPY=in-place: blocks made
// durable first, data written over them).
std::string copyOrder()
{
    const char *copy = std::getenv("VORNSIM_BOOT_COPY");
    return copy && std::string(copy) == "in-place" ? " (copies in place over blocks made durable first)" : "";
}

// Boot partition 2's set, as the files read compare with the installed
// set and the patch's.
enum SetKind { kOldSet, kNewSet, kMixedSet, kNeither };
const char *const kSetNames[] = {"old", "new", "mixed", "neither"};
// The files that make a set: the images and the manifest that vouches for
// them.
const std::vector<std::string> kSetFiles = {"/zImage", "/rd.gz", "/grub_cksum.vorn", "/vendor", "/checksum.vorn"};

using ImageFiles = std::map<std::string, std::optional<std::string>>;

// A mixed set is one of which each file is old or new, and whose manifest
// is the new one only over the new images: a new manifest over an old image
// vouches for what is not there.
SetKind classify(const ImageFiles &seen, const ImageFiles &oldSet, const ImageFiles &newSet)
{
    bool allOld = true, allNew = true, each = true;
    for (const std::string &name : kSetFiles) {
        const auto &content = seen.at(name);
        const bool isOld = content && content == oldSet.at(name), isNew = content && content == newSet.at(name);
        allOld = allOld && isOld;
        allNew = allNew && isNew;
        each = each && (isOld || isNew);
    }
    const std::string &manifest = kSetFiles.back();
    const bool manifestAhead = seen.at(manifest) == newSet.at(manifest) && !allNew;
    return allOld ? kOldSet : allNew ? kNewSet : each && !manifestAhead ? kMixedSet : kNeither;
}

// The staged system on the volume: nothing of it yet, some of its files
// each whole, all of them, or a file under its final name that is not
// what the run stages.
enum Staged { kNothing, kSome, kComplete, kBroken };
const std::vector<std::string> kStagedPaths = {"/VornUpgrade.tar", "/checksum.vorn", "/VornUpgradePackages/base.spk",
                                               "/VornUpgradeIndexdb.txz", "/VornUpgradeVornhdpackImg.txz"};

Staged stagedKind(const ImageFiles &seen, const ImageFiles &final)
{
    size_t whole = 0;
    for (const std::string &path : kStagedPaths) {
        const auto &content = seen.at(path);
        if (content && content != final.at(path))
            return kBroken;
        whole += content.has_value();
    }
    return whole == 0 ? kNothing : whole == kStagedPaths.size() ? kComplete : kSome;
}

// The factory partition's files as its passes write them: each file beside
// the manifest that vouches for it, renamed into place together, and the
// GRUB version that tells the next run the boot loader is there.
const std::string kLoader = "/EFI/boot/VornBootLoader.efi", kLoaderManifest = "/EFI/boot/checksum.vorn",
                  kGrubVer = "/GRUB_VER", kStartup = "/startup.nsh", kFlash = "/FvUpdateSpi.efi",
                  kRootManifest = "/checksum.vorn";
const std::vector<std::string> kFactoryFiles = {kLoader, kLoaderManifest, kGrubVer, kStartup, kFlash, kRootManifest};

// What a state of the factory partition holds that no run leaves or can
// build on, empty when nothing: each file old or new (the root manifest may
// hold the first of its new lines only, the startup script's), a manifest
// new only with the files it vouches for (inside a rename window a file may
// be new under its old manifest), and the new GRUB version only over the
// new boot loader: a run cut off after it would never write the boot
// loader again.
std::string factoryFault(const ImageFiles &seen, const ImageFiles &oldSet, const ImageFiles &newSet, bool inWindow)
{
    const auto isNew = [&](const std::string &p) { return seen.at(p) == newSet.at(p); };
    const auto isOld = [&](const std::string &p) { return seen.at(p) == oldSet.at(p); };
    const auto changed = [&](const std::string &p) { return oldSet.at(p) != newSet.at(p); };
    for (const std::string &p : kFactoryFiles) {
        if (p == kRootManifest && seen.at(p) && newSet.at(p) && !seen.at(p)->empty() &&
            newSet.at(p)->starts_with(*seen.at(p)) && seen.at(p)->back() == '\n')
            continue;
        if (!isOld(p) && !isNew(p))
            return p + " neither old nor new";
    }
    if (changed(kGrubVer) && isNew(kGrubVer) && !(isNew(kLoader) && isNew(kLoaderManifest)))
        return "the new GRUB version over the old boot loader";
    // Whether each file and its manifest are apart: the manifest ahead of
    // the file (never), the file ahead of its manifest (only while they are
    // renamed).
    const struct {
        bool changed, fileNew, manifestNew;
        const char *name;
    } pairs[] = {
        {changed(kLoader), isNew(kLoader), isNew(kLoaderManifest), "the boot loader"},
        {changed(kStartup), isNew(kStartup), !isOld(kRootManifest), "the startup script"},
        {changed(kFlash), isNew(kFlash), isNew(kRootManifest), "the flash-image updater"},
    };
    for (const auto &pair : pairs) {
        if (pair.changed && pair.manifestNew && !pair.fileNew)
            return std::string("a new manifest over the old ") + pair.name;
        if (pair.changed && pair.fileNew && !pair.manifestNew && !inWindow)
            return std::string("the new ") + pair.name + " under its old manifest";
    }
    return "";
}

// The factory partition's state: the installed files, the new ones, one
// a run builds on (some steps done), or one that fails a rule.
enum FactoryKind { kFactoryOld, kFactoryNew, kFactoryBetween, kFactoryBroken };

FactoryKind factoryKind(const ImageFiles &seen, const ImageFiles &oldSet, const ImageFiles &newSet, bool inWindow,
                        std::string *fault)
{
    *fault = factoryFault(seen, oldSet, newSet, inWindow);
    if (!fault->empty())
        return kFactoryBroken;
    return seen == oldSet ? kFactoryOld : seen == newSet ? kFactoryNew : kFactoryBetween;
}

// One crash state and what became of it.
struct Outcome {
    CrashState state;
    const Entry *mark = nullptr; // the program's last kill point before it
    int fsck = 0;                // e2fsck -p
    int fsckY = -1;              // e2fsck -fy where -p gave up
    std::string report;          // e2fsck's lines that tell what it found
    bool inWindow = false;       // among the renames of the new set, up to their flush
    bool afterSuccess = false;   // a cut after the success line leaves it too
    SetKind raw = kNeither, repaired = kNeither; // boot partition 2
    Staged staged = kNothing;                    // the volume
    FactoryKind factory = kFactoryOld, factoryRepaired = kFactoryOld; // the factory partition
    std::string factoryFault;                                         // what it fails
};

// The problems e2fsck -p named, one a line: its output without the lines
// every check prints.
std::string findings(const std::string &output)
{
    static const char *const kRoutine[] = {"was not cleanly unmounted", "files (", "recovering journal", "clean,",
                                           "without -a or -p"};
    std::istringstream in(output);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(": ");
        line = colon == std::string::npos ? line : line.substr(colon + 2);
        if (!line.empty() && std::none_of(std::begin(kRoutine), std::end(kRoutine), [&](const char *r) {
                return line.find(r) != std::string::npos;
            }))
            out += "      " + line + "\n";
    }
    return out;
}

// e2fsck -p, and -fy where it gives up, recorded in o.
void repair(const std::string &image, Outcome &o)
{
    std::string output;
    o.fsck = sim::checkImage(image, {"-p"}, &output);
    o.report = findings(output);
    if (o.fsck >= 4)
        o.fsckY = sim::checkImage(image, {"-fy"}, &output);
}

// The columns of e2fsck -p's outcome: exit 0; exit 1 to 3 (the check
// forced on a file system not cleanly unmounted exits 1 too), and of
// those the ones with a problem fixed; 4 and more (gave up).
std::array<int, 4> &countFsck(std::array<int, 4> &columns, const Outcome &o)
{
    columns[o.fsck == 0 ? 0 : o.fsck < 4 ? 1 : 3]++;
    columns[2] += o.fsck > 0 && o.fsck < 4 && !o.report.empty();
    return columns;
}

// Whether a set read from boot partition 2 is one that boots: the
// installed one, the new one, or inside the rename window one of which each
// file is old or new.
bool holds(const Outcome &o, SetKind set)
{
    return set == kOldSet || set == kNewSet || (set == kMixedSet && o.inWindow);
}

bool holdsNeither(const Outcome &o)
{
    return !holds(o, o.raw) || !holds(o, o.repaired);
}

// A state of a disk that writes in order that the boot-time check leaves to
// a person.
bool repairByHand(const Outcome &o)
{
    return o.state.kind != CrashState::RandomSubset && o.fsck >= 4;
}

// The rename windows of a boot partition: from each rename at the boot
// mount point to the flush that follows it, when the partition flushed
// first after it is this one (the one mounted there).
std::vector<std::pair<size_t, size_t>> renameWindows(const sim::BlockLog &log, const std::string &device)
{
    std::vector<std::pair<size_t, size_t>> windows;
    const int dev = log.device(device);
    for (size_t i = 0; i < log.entries.size(); i++) {
        if (log.entries[i].kind != Entry::Mark || !log.entries[i].event.starts_with("rename /tmp/bootmnt/"))
            continue;
        for (size_t j = i + 1; j < log.entries.size(); j++) {
            const Entry &e = log.entries[j];
            if (e.kind == Entry::Flush && log.devices[size_t(e.device)].starts_with("boot")) {
                if (e.device == dev)
                    windows.emplace_back(i, j);
                break;
            }
        }
    }
    return windows;
}

bool inWindows(const std::vector<std::pair<size_t, size_t>> &windows, size_t p)
{
    return std::any_of(windows.begin(), windows.end(), [&](const auto &w) { return p > w.first && p <= w.second; });
}

// The files at paths of a device's image at position p of the log, after
// e2fsck -p; nothing with the reason in *err when it cannot be built.
ImageFiles filesAt(const sim::BlockLog &log, const std::string &device, size_t p, const std::string &image,
                   const std::vector<std::string> &paths, std::string *err)
{
    std::string output;
    if (!sim::imageAt(log, device, p, image, err))
        return {};
    sim::checkImage(image, {"-p"}, &output);
    return sim::readImageFiles(image, paths);
}

// The writes since the last flush of a state of a disk that reorders, as
// the 1 KiB blocks each covers: those it keeps and those it drops.
std::string keptAndDropped(const sim::BlockLog &log, const CrashState &s)
{
    if (s.kind != CrashState::RandomSubset)
        return "";
    std::string kept, dropped;
    for (size_t w : s.pending) {
        const Entry &e = log.entries[w];
        const uint64_t first = e.offset / 1024, last = (e.offset + std::max<uint64_t>(e.length, 1) - 1) / 1024;
        std::string &to = std::find(s.held.begin(), s.held.end(), w) != s.held.end() ? kept : dropped;
        to += ' ';
        to += std::to_string(first);
        if (last > first) {
            to += '-';
            to += std::to_string(last);
        }
    }
    return "      keeps the writes of 1 KiB blocks" + kept + "; drops" + dropped + "\n";
}

// A partition in use for a while: its free blocks hold what removed files
// held (bytes that read as block numbers far beyond its end), not the
// zeros of a new file system. Fills the partition mounted at dir with a
// file, makes it durable and removes it.
bool usedFreeSpace(const std::string &dir)
{
    const std::string path = dir + "/.filler";
    {
        vlib::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd)
            return false;
        const std::string chunk(64 * 1024, '\xA5');
        while (::write(fd.get(), chunk.data(), chunk.size()) > 0) {
        }
        if (::fsync(fd.get()) != 0)
            return false;
    }
    vlib::Fd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return ::unlink(path.c_str()) == 0 && root && ::syncfs(root.get()) == 0;
}

// The crash states of the factory partition ("boot1") in a block log, each
// classified before and after e2fsck -p (and -fy where it gives up).
struct FactoryStates {
    std::vector<Outcome> states;
    ImageFiles oldFiles, newFiles;
    std::vector<std::string> renames; // at the partition, in the order asked for
    size_t writes = 0, flushes = 0;
    std::string error;
    const sim::BlockLog *blockLog; // the log explored, which outlives the states

    FactoryStates(const sim::BlockLog &log, const std::string &workDir) : blockLog(&log)
    {
        const std::string image = workDir + "/factory.img";
        oldFiles = filesAt(log, "boot1", 0, image, kFactoryFiles, &error);
        newFiles = filesAt(log, "boot1", log.entries.size(), image, kFactoryFiles, &error);
        const auto windows = renameWindows(log, "boot1");
        for (const auto &[rename, flush] : windows)
            renames.push_back(log.entries[rename].event);
        const int dev = log.device("boot1");
        for (const Entry &e : log.entries) {
            writes += e.kind == Entry::Write && e.device == dev;
            flushes += e.kind == Entry::Flush && e.device == dev;
        }
        if (!error.empty() ||
            !sim::exploreCrashStates(log, "boot1", image, randomSubsets(), seed() + 2, [&](const CrashState &s) {
                Outcome o;
                o.state = s;
                o.mark = sim::markBefore(log, s.earliest);
                o.inWindow = inWindows(windows, s.earliest);
                o.factory = factoryKind(sim::readImageFiles(image, kFactoryFiles), oldFiles, newFiles, o.inWindow,
                                        &o.factoryFault);
                repair(image, o);
                std::string after;
                o.factoryRepaired = factoryKind(sim::readImageFiles(image, kFactoryFiles), oldFiles, newFiles,
                                                o.inWindow, &after);
                o.factoryFault += o.factoryFault.empty() || after.empty() ? after : "; after repair: " + after;
                states.push_back(o);
                return true;
            }, &error))
            return;
    }

    std::string table() const
    {
        std::ostringstream out;
        out << "factory partition (ext2, 32 MiB): " << writes << " writes, " << flushes << " flushes\n"
            << "                  |     without repair      |     e2fsck -p      |      after repair\n"
            << "kind       states | old new between broken  | 0   1   fixed >=4  | old new between broken\n";
        for (int k = CrashState::FlushPoint; k <= CrashState::RandomSubset; k++) {
            std::array<int, 4> raw{}, fixed{}, fsck{};
            int n = 0;
            for (const Outcome &o : states) {
                if (o.state.kind != k)
                    continue;
                n++;
                raw[o.factory]++;
                fixed[o.factoryRepaired]++;
                countFsck(fsck, o);
            }
            char line[256];
            std::snprintf(line, sizeof line, "%-11s %5d | %-3d %-3d %-7d %-7d | %-3d %-3d %-5d %-5d| %-3d %-3d %-7d %d\n",
                          kKinds[k], n, raw[0], raw[1], raw[2], raw[3], fsck[0], fsck[1], fsck[2], fsck[3], fixed[0],
                          fixed[1], fixed[2], fixed[3]);
            out << line;
        }
        return out.str();
    }

    // The renames of a manifest not right after one of the file it vouches
    // for in its directory: the renames of a pair reach the disk in one
    // directory block here, so the states cannot tell their order, but
    // where the kernel writes back between two of them a disk may keep the
    // first alone.
    std::string manifestsAhead() const
    {
        static const char *const kVouchedFor[] = {"VornBootLoader.efi", "startup.nsh", "FvUpdateSpi.efi"};
        std::string ahead;
        const auto dirOf = [](const std::string &event) {
            const std::string from = event.substr(0, event.find(' ', 7));
            return from.substr(0, from.rfind('/'));
        };
        for (size_t i = 0; i < renames.size(); i++) {
            if (renames[i].find(".checksum.vorn.new ") == std::string::npos)
                continue;
            const bool afterFile = i > 0 && dirOf(renames[i - 1]) == dirOf(renames[i]) &&
                                   std::any_of(std::begin(kVouchedFor), std::end(kVouchedFor), [&](const char *f) {
                                       return renames[i - 1].find(std::string("/.") + f + ".new ") != std::string::npos;
                                   });
            if (!afterFile)
                ahead += "  " + renames[i] + "\n";
        }
        return ahead;
    }

    // The states that fail a rule (the first few), with the kill point
    // before each and what e2fsck found.
    std::string examples(const std::function<bool(const Outcome &)> &bad) const
    {
        std::string text;
        int total = 0;
        for (const Outcome &o : states) {
            if (!bad(o) || ++total > 8)
                continue;
            text += std::string("  ") + kKinds[o.state.kind] + " at " + std::to_string(o.state.earliest) + ", " +
                    (o.mark ? "kill point " + std::to_string(o.mark->killPoint) + " (" + o.mark->event + ")"
                            : std::string("before the first kill point")) +
                    ": " + (o.factoryFault.empty() ? "holds" : o.factoryFault) + ", e2fsck -p " +
                    std::to_string(o.fsck) + "\n" + o.report + keptAndDropped(*blockLog, o.state);
        }
        return total == 0 ? "" : text + "  (" + std::to_string(total) + " in all)\n";
    }
};

// A full update recorded once per test program, and its crash states.
class Exploration {
public:
    static Exploration &get()
    {
        static std::unique_ptr<Exploration> e;
        if (!e)
            e = std::make_unique<Exploration>();
        return *e;
    }

    Exploration() : a(verifiedBoot2(), 8 * sim::MiB, sim::Ext4, true)
    {
        // The patch brings a newer boot loader: the run writes the factory
        // partition too.
        sim::PatchLayout layout;
        layout.extra = {{"GRUB_VER", "GRUB_VERSION=\"4\"\n"}, {"VornBootLoader.efi", newBootLoader()}};
        a.patch(layout);
        if (!a.s.lookAtBoot(1, factoryBootLoader)) {
            fail("put the factory's boot loader on boot partition 1\n" + a.s.error());
            return;
        }
        for (int n : {1, 2}) {
            if (!a.s.lookAtBoot(n, usedFreeSpace)) {
                fail("fill the free space of boot partition " + std::to_string(n) + "\n" + a.s.error());
                return;
            }
        }
        a.s.startBlockLog();
        if (!a.s.ok()) {
            fail(a.s.error());
            return;
        }
        const auto started = std::chrono::steady_clock::now();
        run = a.update();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        log = a.s.blockLog();
        if (run.status != 0 || !a.s.ok()) {
            fail("the update failed\n" + describe(run) + a.s.error());
            return;
        }
        findMarks();
        const std::string image = a.s.workDir() + "/state.img";
        const ImageFiles oldSet = atPosition("boot2", 0, kSetFiles);
        const ImageFiles newSet = atPosition("boot2", log.entries.size(), kSetFiles);
        const ImageFiles staged = atPosition("volume1", log.entries.size(), kStagedPaths);
        std::string err;
        if (!sim::exploreCrashStates(log, "boot2", image, randomSubsets(), seed(), [&](const CrashState &s) {
                Outcome o = outcome(s);
                o.raw = classify(sim::readImageFiles(image, kSetFiles), oldSet, newSet);
                repair(image, o);
                o.repaired = classify(sim::readImageFiles(image, kSetFiles), oldSet, newSet);
                boot.push_back(o);
                return true;
            }, &err) ||
            !sim::exploreCrashStates(log, "volume1", image, randomSubsets(), seed() + 1, [&](const CrashState &s) {
                Outcome o = outcome(s);
                repair(image, o);
                o.staged = stagedKind(sim::readImageFiles(image, kStagedPaths), staged);
                volume.push_back(o);
                return true;
            }, &err)) {
            fail(err);
            return;
        }
        factory = std::make_unique<FactoryStates>(log, a.s.workDir());
        if (!factory->error.empty()) {
            fail(factory->error);
            return;
        }
        oldFiles = oldSet;
        newFiles = newSet;
        stagedFiles = staged;
        backupFiles = atPosition("volume1", lastFlushBefore("volume1", windowStart), backupPaths());
    }

    // A boot loader of some 40 KiB: past the blocks an inode maps itself.
    static std::string bootLoader(int version)
    {
        std::string loader;
        for (int i = 0; loader.size() < 40 * 1024; i++)
            loader += "efi boot loader " + std::to_string(version) + ", line " + std::to_string(i) + "\n";
        return loader;
    }
    static std::string newBootLoader() { return bootLoader(4); }

    // The boot loader the appliance left the factory with, and its
    // manifest, on boot partition 1 mounted at dir.
    static bool factoryBootLoader(const std::string &dir)
    {
        std::error_code ec;
        std::filesystem::create_directories(dir + "/EFI/boot", ec);
        return !ec && sim::detail::writeFile(dir, "/EFI/boot/VornBootLoader.efi", bootLoader(3)) &&
               sim::detail::writeFile(dir, "/EFI/boot/checksum.vorn", "0 0 VornBootLoader.efi\n");
    }

    // The backup folder's copies of the set (of the files the update
    // changes), and the mark of a whole backup.
    static std::vector<std::string> backupPaths()
    {
        std::vector<std::string> paths{"/vornb@ckup/.complete"};
        for (const std::string &name : kSetFiles)
            paths.push_back("/vornb@ckup" + name);
        return paths;
    }

    // The kill point (and system log line) a state is tied to.
    std::string where(const Outcome &o) const
    {
        if (!o.mark)
            return "before the first kill point";
        std::string text = "kill point " + std::to_string(o.mark->killPoint) + " (" + o.mark->event + ")";
        if (o.mark->logLines > 0)
            text += ", after \"" + run.syslog[o.mark->logLines - 1].text + "\"";
        return text;
    }

    std::string table() const
    {
        std::ostringstream out;
        out << "crash states of a full update" << copyOrder() << ", seed " << seed() << ", " << randomSubsets()
            << " random subsets a stretch between two flushes; the update took " << row("%.2f", seconds)
            << " s\n\nboot partition 2 (ext2, 8 MiB): " << count(Entry::Write, "boot2") << " writes ("
            << kib("boot2") << " KiB), " << count(Entry::Flush, "boot2") << " flushes\n"
            << "                  |     without repair      |     e2fsck -p      |      after repair\n"
            << "kind       states | old new mixed* neither  | 0   1   fixed >=4** | old new mixed* neither\n";
        for (int k = CrashState::FlushPoint; k <= CrashState::RandomSubset; k++) {
            std::array<int, 4> raw{}, fixed{}, fsck{};
            int n = 0;
            for (const Outcome &o : boot) {
                if (o.state.kind != k)
                    continue;
                n++;
                raw[column(o, o.raw)]++;
                fixed[column(o, o.repaired)]++;
                countFsck(fsck, o);
            }
            out << row("%-11s %5d | %-3d %-3d %-6d %-8d | %-3d %-3d %-5d %-5d| %-3d %-3d %-6d %d\n", kKinds[k], n,
                       raw[0], raw[1], raw[2], raw[3], fsck[0], fsck[1], fsck[2], fsck[3], fixed[0], fixed[1],
                       fixed[2], fixed[3]);
        }
        out << "* mixed: each file of the set old or new, the manifest new only over the new images, inside\n"
               "  the rename window (from the first rename of the new set to the flush after the last);\n"
               "  a mixed set outside it counts as neither\n"
               "** e2fsck -p gave up (a repair by hand); after repair is what e2fsck -fy leaves\n\n"
            << "volume (ext4, 256 MiB): " << count(Entry::Write, "volume1") << " writes (" << kib("volume1")
            << " KiB), "
            << count(Entry::Flush, "volume1") << " flushes\n"
            << "                  |     e2fsck -p      |  staged system after repair\n"
            << "kind       states | 0   1   fixed >=4  | nothing some complete broken\n";
        for (int k = CrashState::FlushPoint; k <= CrashState::RandomSubset; k++) {
            std::array<int, 4> staged{}, fsck{};
            int n = 0;
            for (const Outcome &o : volume) {
                if (o.state.kind != k)
                    continue;
                n++;
                staged[o.staged]++;
                countFsck(fsck, o);
            }
            out << row("%-11s %5d | %-3d %-3d %-5d %-5d| %-7d %-4d %-8d %d\n", kKinds[k], n, fsck[0], fsck[1],
                       fsck[2], fsck[3], staged[0], staged[1], staged[2], staged[3]);
        }
        return out.str();
    }

    // Each state of boot partition 2 that fails a rule, with its kill
    // point and what e2fsck found (the first few).
    std::string examples(const std::function<bool(const Outcome &)> &bad) const
    {
        std::string text;
        int total = 0;
        for (const Outcome &o : boot) {
            if (!bad(o))
                continue;
            if (++total > 8)
                continue;
            text += std::string("  ") + kKinds[o.state.kind] + " at " + std::to_string(o.state.earliest) + ", " +
                    where(o) + ": " + kSetNames[o.raw] + " without repair, e2fsck -p " + std::to_string(o.fsck) +
                    (o.fsckY >= 0 ? ", -fy " + std::to_string(o.fsckY) : "") + ", " + kSetNames[o.repaired] +
                    " after\n" + o.report + keptAndDropped(log, o.state);
        }
        return total == 0 ? "" : text + "  (" + std::to_string(total) + " in all)\n";
    }

    Appliance a;
    sim::Result run;
    sim::BlockLog log;
    std::string error;
    std::vector<Outcome> boot, volume;
    std::unique_ptr<FactoryStates> factory;
    ImageFiles oldFiles, newFiles, stagedFiles;
    // The renames of the new set, in the order the kernel was asked for
    // them.
    std::vector<std::string> renames;
    // What the volume holds in the backup folder at its last flush before
    // the rename window: what every state of the window can fall back on.
    ImageFiles backupFiles;

private:
    void fail(const std::string &why) { error = why; }

    // The positions of the rename window and of the success line.
    void findMarks()
    {
        size_t successKillPoint = 0;
        for (size_t i = 0; i < run.events.size(); i++)
            if (run.events[i] == "write /var/log/vornupdate.log")
                successKillPoint = i + 1;
        for (const auto &[rename, flush] : renameWindows(log, "boot2")) {
            if (!log.entries[rename].event.starts_with("rename /tmp/bootmnt/."))
                continue;
            windowStart = windowStart ? windowStart : rename;
            windowEnd = flush;
            renames.push_back(log.entries[rename].event);
        }
        for (size_t i = 0; i < log.entries.size(); i++) {
            const Entry &e = log.entries[i];
            if (e.kind == Entry::Mark && e.killPoint == successKillPoint + 1)
                success = i;
        }
        if (!success)
            success = log.entries.size();
    }

    Outcome outcome(const CrashState &s) const
    {
        Outcome o;
        o.state = s;
        o.mark = sim::markBefore(log, s.earliest);
        o.inWindow = windowStart && s.earliest > windowStart && s.earliest <= windowEnd;
        o.afterSuccess = s.latest > success;
        return o;
    }

    size_t lastFlushBefore(const std::string &device, size_t p) const
    {
        const int dev = log.device(device);
        size_t flush = 0;
        for (size_t i = 0; i < std::min(p, log.entries.size()); i++)
            if (log.entries[i].kind == Entry::Flush && log.entries[i].device == dev)
                flush = i;
        return flush;
    }

    ImageFiles atPosition(const std::string &device, size_t p, const std::vector<std::string> &paths)
    {
        const std::string image = a.s.workDir() + "/at.img";
        std::string err, output;
        if (!sim::imageAt(log, device, p, image, &err)) {
            fail(err);
            return {};
        }
        sim::checkImage(image, {"-p"}, &output);
        return sim::readImageFiles(image, paths);
    }

    template <typename... Args>
    static std::string row(const char *format, Args... args)
    {
        char line[256];
        std::snprintf(line, sizeof line, format, args...);
        return line;
    }

    int column(const Outcome &o, SetKind set) const
    {
        return set == kMixedSet && !o.inWindow ? kNeither : set;
    }

    // The bytes written to a device, in KiB.
    uint64_t kib(const std::string &device) const
    {
        const int dev = log.device(device);
        uint64_t bytes = 0;
        for (const Entry &e : log.entries)
            bytes += e.kind == Entry::Write && e.device == dev ? e.length : 0;
        return bytes / 1024;
    }

    size_t count(Entry::Kind kind, const std::string &device) const
    {
        const int dev = log.device(device);
        return size_t(std::count_if(log.entries.begin(), log.entries.end(),
                                    [&](const Entry &e) { return e.kind == kind && e.device == dev; }));
    }

    size_t windowStart = 0, windowEnd = 0, success = 0;
    double seconds = 0; // the update's run
};

// At every flush point boot partition 2 holds the installed set or the new
// one (inside the rename window, a mixed set), with and without repair, and
// the boot-time repair never gives up there; every state after the success line
// holds the new set; every file staged on the volume is whole in every
// state, and the staged system is complete after the success line.
TEST(CrashStates, FullUpdateHoldsAtEveryFlushAndAfterTheSuccessLine)
{
    VORNSIM_REQUIRE_ROOT();
    Exploration &x = Exploration::get();
    ASSERT_EQ(x.error, "");
    std::printf("%s\nbetween flushes, states of boot partition 2 holding neither set:\n%s"
                "in-order states that e2fsck -p gives up on:\n%s"
                "states of a disk that reorders that e2fsck -p gives up on (the next run does not mount\n"
                "the partition until it is checked by hand):\n%s",
                x.table().c_str(), x.examples(holdsNeither).c_str(), x.examples(repairByHand).c_str(),
                x.examples([](const Outcome &o) { return o.fsck >= 4; }).c_str());
    ASSERT_EQ(x.oldFiles.at("/zImage"), kOldBoot2.front().second);
    const Files expected = x.a.newBoot2();
    for (const std::string &name : kSetFiles)
        ASSERT_EQ(x.newFiles.at(name), expected.at(name.substr(1))) << name;
    for (const std::string &path : kStagedPaths)
        ASSERT_TRUE(x.stagedFiles.at(path).has_value()) << path << " is not on the volume at the end of the run";

    size_t flushPoints = 0, afterSuccess = 0;
    for (const Outcome &o : x.boot) {
        const auto tell = [&] { return x.examples([&](const Outcome &b) { return &b == &o; }); };
        if (o.state.kind == CrashState::FlushPoint) {
            ++flushPoints;
            EXPECT_TRUE(holds(o, o.raw)) << tell();
            EXPECT_TRUE(holds(o, o.repaired)) << tell();
            EXPECT_LT(o.fsck, 4) << tell();
        }
        if (o.afterSuccess) {
            ++afterSuccess;
            EXPECT_EQ(o.raw, kNewSet) << tell();
            EXPECT_EQ(o.repaired, kNewSet) << tell();
        }
    }
    EXPECT_GT(flushPoints, 10u);
    EXPECT_GT(afterSuccess, 0u);
    size_t staged = 0;
    for (const Outcome &o : x.volume) {
        EXPECT_NE(o.staged, kBroken) << x.where(o) << o.report;
        EXPECT_LT(o.fsck, 4) << x.where(o) << o.report;
        if (o.afterSuccess) {
            EXPECT_EQ(o.staged, kComplete) << x.where(o);
        }
        staged += o.staged == kComplete;
    }
    EXPECT_GT(staged, 0u);
}

// What a power cut between two flushes must leave too: every state, with
// and without repair, holds the installed set or the new one, or inside the
// rename window a set of which each file is old or new, while the backup on
// the volume holds the whole installed set; no state of a disk that writes
// in order needs a repair by hand (e2fsck -p gives up); after e2fsck -fy,
// no state of a disk that reorders holds neither set outside the rename
// window.
TEST(CrashStates, FullUpdateHoldsBetweenFlushes)
{
    VORNSIM_REQUIRE_ROOT();
    Exploration &x = Exploration::get();
    ASSERT_EQ(x.error, "");
    std::printf("%s", x.table().c_str());
    const std::string neither = x.examples(holdsNeither);
    EXPECT_EQ(neither, "") << "states holding neither set:\n" << neither;
    const std::string byHand = x.examples(repairByHand);
    EXPECT_EQ(byHand, "") << "in-order states that e2fsck -p gives up on:\n" << byHand;
    // The renames reach the disk in one directory block here, so the
    // states cannot tell their order; where the directory spans blocks, or
    // the kernel writes back between two renames, a disk may keep the first
    // without the others: the manifest must be the last.
    ASSERT_FALSE(x.renames.empty());
    EXPECT_EQ(x.renames.back(), "rename /tmp/bootmnt/.checksum.vorn.new /tmp/bootmnt/checksum.vorn")
        << "the manifest is renamed before an image it vouches for: " << ::testing::PrintToString(x.renames);
    EXPECT_TRUE(x.backupFiles.at("/vornb@ckup/.complete").has_value()) << "no whole backup before the renames";
    for (const std::string &name : kSetFiles) {
        if (x.oldFiles.at(name) != x.newFiles.at(name)) {
            EXPECT_EQ(x.backupFiles.at("/vornb@ckup" + name), x.oldFiles.at(name))
                << "the backup before the renames does not hold the installed " << name;
        }
    }
}

// The factory partition in a full update that brings a newer boot loader:
// every state, with and without repair, holds the installed files, the new
// ones, or a step's pair done (never the new GRUB version over the old boot
// loader, nor a manifest apart from its file outside the renames), and no
// state of a disk that writes in order needs a repair by hand.
TEST(CrashStates, FullUpdateKeepsTheFactoryPartitionsPairs)
{
    VORNSIM_REQUIRE_ROOT();
    Exploration &x = Exploration::get();
    ASSERT_EQ(x.error, "");
    const FactoryStates &f = *x.factory;
    std::printf("%sstates of a disk that reorders that e2fsck -p gives up on:\n%s", f.table().c_str(),
                f.examples([](const Outcome &o) { return o.fsck >= 4; }).c_str());
    ASSERT_EQ(f.newFiles.at(kLoader), Exploration::newBootLoader()) << "the update did not write the boot loader";
    ASSERT_EQ(f.newFiles.at(kGrubVer), "GRUB_VERSION=\"4\"\n");
    const std::string broken = f.examples([](const Outcome &o) {
        return o.factory == kFactoryBroken || o.factoryRepaired == kFactoryBroken;
    });
    EXPECT_EQ(broken, "") << "states of the factory partition that fail a rule:\n" << broken;
    const std::string byHand = f.examples(repairByHand);
    EXPECT_EQ(byHand, "") << "in-order states that e2fsck -p gives up on:\n" << byHand;
    EXPECT_GT(f.states.size(), 10u);
}

// A pass of the factory partition under -f on an appliance old enough for
// every step (boot loader, startup script, flash-image updater), recorded
// once per test program.
class FactoryPass {
public:
    static FactoryPass &get()
    {
        static std::unique_ptr<FactoryPass> p;
        if (!p)
            p = std::make_unique<FactoryPass>();
        return *p;
    }

    FactoryPass()
    {
        constexpr char kPatch[] = "/volume1/upd@te", kProgram[] = "/usr/local/bin/updater";
        s.recordDevices();
        s.version({{"majorversion", "7"}, {"minorversion", "1"}, {"buildnumber", "2000"}});
        s.kernelFile("vorn_hw_version", "QL100+\n");
        s.quickTime();
        s.bootPartition(1, {{"GRUB_VER", "GRUB_VERSION=3\n"},
                            {"EFI/boot/VornBootLoader.efi", Exploration::bootLoader(3)},
                            {"EFI/boot/checksum.vorn", "0 0 VornBootLoader.efi\n"},
                            {"startup.nsh", "fs0:\\EFI\\boot\\old.efi\n"},
                            {"FvUpdateSpi.efi", flashUpdater(1)},
                            {"checksum.vorn", "0 0 startup.nsh\n0 0 FvUpdateSpi.efi\n"}});
        const sim::KeyValues patch = {{"VornBootLoader.efi", Exploration::newBootLoader()},
                                      {"startup.nsh", "fs0:\\EFI\\boot\\VornBootLoader.efi\n"},
                                      {"FvUpdateSpi.efi", flashUpdater(2)},
                                      {"GRUB_VER", "GRUB_VERSION=4\n"}};
        std::vector<std::string> names;
        for (const auto &[name, content] : patch) {
            s.file(std::string(kPatch) + "/" + name, content);
            names.push_back(name);
        }
        s.updater(kProgram);
        if (!sim::writeManifest(s, kPatch, names) || !s.lookAtBoot(1, usedFreeSpace)) {
            error = "set up the factory pass\n" + s.error();
            return;
        }
        s.startBlockLog();
        run = s.run({kProgram, "-f", kPatch});
        log = s.blockLog();
        if (run.status != 0 || !s.ok()) {
            error = "the pass failed\n" + describe(run) + s.error();
            return;
        }
        states = std::make_unique<FactoryStates>(log, s.workDir());
        error = states->error;
    }

    // A flash-image updater of some 20 KiB.
    static std::string flashUpdater(int version)
    {
        std::string image;
        for (int i = 0; image.size() < 20 * 1024; i++)
            image += "spi flash updater " + std::to_string(version) + ", block " + std::to_string(i) + "\n";
        return image;
    }

    sim::Scenario s;
    sim::Result run;
    sim::BlockLog log;
    std::unique_ptr<FactoryStates> states;
    std::string error;
};

// The same rules for a pass under -f that writes each of the factory
// partition's pairs in turn.
TEST(CrashStates, FactoryPassKeepsEachPair)
{
    VORNSIM_REQUIRE_ROOT();
    FactoryPass &p = FactoryPass::get();
    ASSERT_EQ(p.error, "");
    const FactoryStates &f = *p.states;
    std::printf("a factory pass (-f)%s, seed %llu, %zu random subsets a stretch\n%s"
                "states of a disk that reorders that e2fsck -p gives up on:\n%s",
                copyOrder().c_str(), static_cast<unsigned long long>(seed()), randomSubsets(), f.table().c_str(),
                f.examples([](const Outcome &o) { return o.fsck >= 4; }).c_str());
    for (const std::string &name : {kLoader, kStartup, kFlash, kGrubVer})
        ASSERT_NE(f.newFiles.at(name), f.oldFiles.at(name)) << name << " was not written";
    const std::string broken = f.examples([](const Outcome &o) {
        return o.factory == kFactoryBroken || o.factoryRepaired == kFactoryBroken;
    });
    EXPECT_EQ(broken, "") << "states of the factory partition that fail a rule:\n" << broken;
    const std::string byHand = f.examples(repairByHand);
    EXPECT_EQ(byHand, "") << "in-order states that e2fsck -p gives up on:\n" << byHand;
    EXPECT_GE(f.renames.size(), 6u) << ::testing::PrintToString(f.renames);
    EXPECT_EQ(f.manifestsAhead(), "") << "manifests renamed before their files:\n"
                                      << ::testing::PrintToString(f.renames);
}

} // namespace
