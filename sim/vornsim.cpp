// vornsim: tries an update patch on a simulated appliance from the command
// line. "vornsim run PATCH_DIR" unpacks the patch where the management layer
// puts it and runs its own updater there; "vornsim sample" does the same
// with a generated sample patch. Both show the progress the management layer
// would show, then the exit status with its meaning, the progress records,
// the message file, the update log, the system log, and what boot partition
// 2 and the volume hold afterwards. "vornsim facts" prints the appliance file
// of the appliance its options describe, for vorn-mkpatch --check.
#include "appliance.hpp"
#include "exit_codes.hpp"
#include "patch.hpp"
#include "scenario.hpp"
#include "sys.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The patch folder inside the appliance: "run" copies PATCH_DIR here, "sample" writes its patch
// here, and runUpdater starts "<this>/updater" from it.
const char kPatchDir[] = "/volume1/upd@te";
const char kVolume[] = "/volume1";
// Exit status when the appliance cannot be built or the run cannot start.
constexpr int kSimFailed = 125;

// A printf format: main fills its one %s with kDefaultInstalledVersion, so any literal percent
// sign added to this text must be written as %%.
const char kUsage[] = R"(usage: vornsim run [OPTIONS] PATCH_DIR [-- UPDATER_OPTIONS...]
       vornsim sample [OPTIONS] [-- UPDATER_OPTIONS...]
       vornsim facts [OPTIONS]
       vornsim --help

Tries an update patch on a simulated appliance. "run" copies the patch folder
PATCH_DIR (as it is: links and all) to /volume1/upd@te of a new appliance and
runs the patch's own updater there, as the management layer does; "sample"
does the same with a generated sample patch of build 7400. While it runs the
progress file /tmp/update.progress is drawn as a bar; then come the exit
status with its meaning, the progress records in order, /tmp/update.message,
the update log, the updater's system log lines, its standard output and
error, and what boot partition 2 and /volume1 hold afterwards. "facts" runs
nothing: it prints the appliance's facts as vorn-mkpatch --check --appliance
reads them (its VERSION, its vorninfo.conf and what is measured on it), so
that a patch can be checked against the same appliance it is tried on.

The appliance (defaults in brackets):
  --build N             installed build number [7321]
  --version M.m         installed major.minor version [%s]
  --model UNIQUE        model identity, "unique" of /etc.defaults/vorninfo.conf
                        [vorn_x86_ds]
  --revision REV        hardware revision of the board; r2 takes bios_r2.ROM [none]
  --no-raid             system partition /dev/sda1 instead of the RAID /dev/md0
  --emmc                the model boots from eMMC (hda1.tgz goes to boot partition 2)
  --dual-head           a dual-head model (a failed recovery copy stops the update)
  --usb-box             a model without internal disks (no recovery copy)
  --volume-size MIB     size of /volume1 [256]
  --system-size MIB     size of the system partition [64]
  --boot-size MIB       size of each boot partition [32]
  --bios-board N        the BIOS driver's answer to the board query; 2 selects the
                        older boards' build limit of 2656 [0]
  --package DIR         an add-on package enabled (/var/packages/DIR/enabled);
                        may be given more than once [none]
The run:
  --quick               the updater's pauses (5 s before verifying the boot
                        images, 5 s after staging a BIOS image) return at once
  --time-limit SECONDS  end the updater after this long [600]
  --updater PATH        run this updater program instead of the patch's own
  --keep DIR            keep the appliance's files in DIR (made when missing):
                        volume1/, tmp/, var/log/, boot1.img and boot2.img (ext2
                        images: debugfs -R 'ls -l /' DIR/boot2.img)
  --save-patch DIR      sample only: also write the sample patch to DIR, a
                        starting point for a patch of your own
Options after "--" go to the updater as given: -x (decompress hda1.tgz), -s,
-v VOLUME, -g, -r VOLUME, ...; see updater(8).

vornsim needs root: it builds loop devices, mounts and namespaces, as the
system tests do. The appliance lives in a private mount namespace and is gone
when vornsim ends, unless --keep copies it out.

Exit status: the updater's exit status (0 when the update completed), or 125
when the appliance could not be built or the run could not start; 2 for a
command line it does not understand. "facts" takes the options of the
appliance only, and exits 0 once it printed them.
)";

// The factory partition's GRUB version.
constexpr char kGrubVersion[] = "3";

// The parsed command line; the initial values are the bracketed defaults that the usage text
// lists.
struct Options {
    std::string mode, patchDir, version = vorn::kDefaultInstalledVersion, model = "vorn_x86_ds", revision;
    std::vector<std::string> packages;
    std::string updater, keep, savePatch;
    int build = 7321, biosBoard = 0;
    bool raid = true, emmc = false, dualHead = false, usbBox = false, quick = false;
    uint64_t volumeMiB = 256, systemMiB = 64, bootMiB = 32;
    double timeLimit = 600;
    std::vector<std::string> updaterArgs;
};

// Parse passes this 2 back, and main returns it as vornsim's exit status.
int usageError(const std::string &what)
{
    std::fprintf(stderr, "vornsim: %s\nTry 'vornsim --help'.\n", what.c_str());
    return 2;
}

// Rejects an empty text, trailing characters ("12x" stops strtoull at 'x') and a leading '-',
// which strtoull would otherwise wrap to a huge value. It also rejects anything above max; *out is
// left untouched on false.
bool toNumber(const std::string &text, uint64_t *out, uint64_t max)
{
    char *end;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end || text[0] == '-' || v > max)
        return false;
    *out = v;
    return true;
}

// Parses argv into *o; 0, or the exit status of a refusal (help: -1).
int parse(int argc, char **argv, Options *o)
{
    // main prints the usage for -1 and exits 0; it returns any positive value as the exit status.
    if (argc < 2)
        return usageError("expected run, sample, facts or --help");
    o->mode = argv[1];
    if (o->mode == "--help" || o->mode == "-h")
        return -1;
    if (o->mode != "run" && o->mode != "sample" && o->mode != "facts")
        return usageError("expected run, sample, facts or --help, found '" + o->mode + "'");
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the option's value and advances i past it; false when there
        // is none or it is empty.
        auto value = [&](std::string *to) {
            if (i + 1 >= argc)
                return false;
            *to = argv[++i];
            return !to->empty();
        };
        // Works for int and uint64_t targets alike. Each max given below (at most 99999999 or 1 <<
        // 30 for the int fields) keeps the cast into the field's type in range.
        auto number = [&](auto *to, uint64_t max) {
            std::string text;
            uint64_t v;
            if (!value(&text) || !toNumber(text, &v, max))
                return false;
            *to = static_cast<std::remove_pointer_t<decltype(to)>>(v);
            return true;
        };
        // Only value-taking options can set this to false; the check after the chain turns that
        // into a usage error naming the option.
        bool ok = true;
        // Everything after "--" goes to the updater unchanged, even words that look like vornsim
        // options; setting i to argc ends the loop.
        if (a == "--")
            o->updaterArgs.assign(argv + i + 1, argv + argc), i = argc;
        else if (a == "--help" || a == "-h")
            return -1;
        else if (a == "--build")
            ok = number(&o->build, 99999999);
        else if (a == "--version")
            ok = value(&o->version) && o->version.find('.') != std::string::npos;
        else if (a == "--model")
            ok = value(&o->model);
        else if (a == "--revision")
            ok = value(&o->revision);
        else if (a == "--no-raid")
            o->raid = false;
        else if (a == "--emmc")
            o->emmc = true;
        else if (a == "--dual-head")
            o->dualHead = true;
        else if (a == "--usb-box")
            o->usbBox = true;
        else if (a == "--volume-size")
            ok = number(&o->volumeMiB, 1 << 20) && o->volumeMiB > 0;
        else if (a == "--system-size")
            ok = number(&o->systemMiB, 1 << 16) && o->systemMiB > 0;
        else if (a == "--boot-size")
            ok = number(&o->bootMiB, 1 << 12) && o->bootMiB > 0;
        else if (a == "--bios-board")
            ok = number(&o->biosBoard, 1 << 30);
        else if (a == "--package") {
            std::string dir;
            // A name without '/' and other than "." or ".." keeps /var/packages/DIR/enabled
            // exactly one folder below /var/packages. A refused name is still pushed, but the
            // failed ok makes parse return before it is used.
            ok = value(&dir) && dir.find('/') == std::string::npos && dir != "." && dir != "..";
            o->packages.push_back(dir);
        }
        else if (a == "--quick" && o->mode != "facts")
            o->quick = true;
        else if (a == "--time-limit") {
            // Zero is accepted here, and 86400 (one day) is the ceiling.
            uint64_t s;
            ok = number(&s, 86400);
            o->timeLimit = static_cast<double>(s);
        } else if (a == "--updater" && o->mode != "facts")
            ok = value(&o->updater);
        else if (a == "--keep" && o->mode != "facts")
            ok = value(&o->keep);
        else if (a == "--save-patch" && o->mode == "sample")
            ok = value(&o->savePatch);
        else if (a[0] == '-' || o->mode != "run" || !o->patchDir.empty())
            return usageError("unexpected argument '" + a + "'");
        else
            o->patchDir = a;
        if (!ok)
            return usageError("expected a valid value after " + a);
    }
    // The loop cannot notice a missing PATCH_DIR, so it is checked once all arguments are read.
    if (o->mode == "run" && o->patchDir.empty())
        return usageError("expected PATCH_DIR");
    if (o->mode == "facts" && !o->updaterArgs.empty())
        return usageError("expected no updater options with facts");
    return 0;
}

// The installed system, the model and its devices.
void buildAppliance(sim::Scenario &s, const Options &o)
{
    // The installed build and version become /etc.defaults/VERSION, which printFacts later reads
    // back.
    s.version(vorn::installedVersionKeys(std::to_string(o.build), o.version));
    // These keys go to /etc.defaults/vorninfo.conf; "unique" carries the model identity given by
    // --model.
    sim::KeyValues platform = {{"unique", o.model},
                               {"os_name", "Orvo"},
                               {"supportraid", o.raid ? "yes" : "no"},
                               {"support_emmc_boot", o.emmc ? "yes" : "no"}};
    // The dual-head and usbbox keys are written only when set, so without the flag they are absent
    // rather than "no".
    if (o.dualHead)
        platform.push_back({"support_dual_head", "yes"});
    if (o.usbBox)
        platform.push_back({"usbbox", "yes"});
    s.platform(platform);
    s.userSettings({{"enableRCPower", "no"}});
    s.volume(kVolume, o.volumeMiB * sim::MiB);
    // Boot partition 1 carries the same kGrubVersion that printFacts reports, so the facts
    // describe this appliance's own GRUB.
    s.bootPartition(1, {{"GRUB_VER", std::string("GRUB_VERSION=\"") + kGrubVersion + "\"\n"}},
                    o.bootMiB * sim::MiB);
    s.bootPartition(2, {{"zImage", "installed kernel\n"}, {"rd.gz", "installed ramdisk\n"}},
                    o.bootMiB * sim::MiB);
    // The system partition lives on the RAID device by default and on /dev/sda1 with --no-raid;
    // only the latter gets a partition table.
    if (o.raid) {
        s.systemPartition("/dev/md0", {}, o.systemMiB * sim::MiB);
    } else {
        s.systemPartition("/dev/sda1", {}, o.systemMiB * sim::MiB);
        // sfdisk's line: device, start, end, sectors, type; the third
        // partition starts too late for the system partition to be grown.
        const uint64_t sectors = o.systemMiB * 2048;
        // Sectors are 512 bytes and the partition starts at 1 MiB. With the default 64 MiB that is
        // 131072 sectors, so the line reads "/dev/sda1 2048 133119 131072 83".
        s.sfdisk({{1, "/dev/sda1 2048 " + std::to_string(2047 + sectors) + " " +
                          std::to_string(sectors) + " 83"},
                  {3, "/dev/sda3 4000000 4100000 100001 fd"}});
    }
    // With no --revision, no hardware-revision kernel file is made at all.
    if (!o.revision.empty())
        s.kernelFile("vorn_hw_revision", o.revision + "\n");
    for (const std::string &dir : o.packages)
        s.file("/var/packages/" + dir + "/enabled", "");
    // The BIOS driver answers the board query with this number; 2 selects the older boards' build
    // limit, as the usage text says.
    s.biosDriver(o.biosBoard);
    s.quickTime(o.quick);
    s.timeLimit(o.timeLimit);
}

// Draws the progress record ("P:60") as a bar: redrawn in place within a
// stage, on a new line when the stage changes.
void drawProgress(const std::string &record, const std::string &before)
{
    // The caller passes only non-empty records, so the first character, the stage letter, is
    // always there.
    const char stage = record[0];
    // A change of stage ends the previous bar's line, so each stage keeps its final bar on screen.
    if (!before.empty() && before[0] != stage)
        std::printf("\n");
    // The number follows the two-character "X:" prefix, so "P:60" gives 60. "R" alone, its colon
    // removed by the caller, gives 0.
    int value = record.size() > 2 ? std::atoi(record.c_str() + 2) : 0;
    // Completion records may carry no number; they are drawn as a full bar.
    if ((stage == 'R' || stage == 'S') && value == 0)
        value = 100;
    const char *name = stage == 'A'                   ? "analysis"
                       : stage == 'P'                 ? "boot partition"
                       : stage == 'C'                 ? "new system"
                       : stage == 'R' || stage == 'S' ? "completed"
                                                      : "?";
    // The bar is 40 characters wide. 60 gives 60*40/100 = 24 '#' and 16 '.'. Values above 100 draw
    // a full bar and negative ones an empty bar, while the printed number stays as it was.
    const int width = 40, filled = value < 0 ? 0 : std::min(value, 100) * width / 100;
    // The leading \r moves back to the start of the line, so a later record of the same stage
    // overwrites this one.
    std::printf("\r  %-15s [%s%s] %4d", name, std::string(filled, '#').c_str(),
                std::string(width - filled, '.').c_str(), value);
    // The line ends without a newline, so stdout must be flushed for the bar to appear while the
    // updater runs.
    std::fflush(stdout);
}

void show(const std::string &title, const std::string &text)
{
    std::printf("--- %s ---\n%s", title.c_str(), text.c_str());
    // Keeps the next section's title at the start of its own line when the text lacks a final
    // newline.
    if (!text.empty() && text.back() != '\n')
        std::printf("\n");
}

// Standard output of a host program run by the shell.
std::string capture(const std::string &command)
{
    // pclose is the deleter, so the shell is waited for on every return. When popen fails, p is
    // null, the loop never runs and the output is empty. The command's exit status is not looked
    // at.
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;)
        out.append(buf, n);
    return out;
}

// "name size" of each file of an ext2 image's root, from debugfs.
std::string imageListing(const std::string &image)
{
    std::string out;
    // debugfs's messages are thrown away; an unreadable image yields no lines and so an empty
    // listing.
    const std::string text = capture("debugfs -R 'ls -p /' " + sim::shellQuoted(image) + " 2>/dev/null");
    // Each line: /inode/mode/uid/gid/name/size/
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        std::vector<std::string> f;
        std::string line = text.substr(at, nl - at), field;
        // Drops the leading '/' and pushes a field at each following '/'.
        // "/12/100644/0/0/zImage/17/" gives {12, 100644, 0, 0, zImage, 17}. A line without the
        // trailing '/' loses its last field.
        for (char c : line.substr(line.empty() ? 0 : 1))
            c == '/' ? (f.push_back(field), field.clear()) : void(field += c);
        // Lines with fewer than six fields, such as a blank last line, are skipped, as are the
        // entries every ext2 root has.
        if (f.size() >= 6 && f[4] != "." && f[4] != ".." && f[4] != "lost+found")
            out += "  " + f[4] + (f[1].rfind("04", 0) == 0 ? "/" : "  " + f[5] + " bytes") + "\n";
        at = nl + 1;
    }
    return out;
}

// The files of a folder of the build machine, two levels deep, with sizes.
std::string folderListing(const std::string &dir, const std::string &indent = "  ", int depth = 2)
{
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    // Errors go to ec, so a missing or unreadable folder lists as empty instead of throwing.
    for (const auto &e : fs::directory_iterator(dir, ec))
        entries.push_back(e);
    // Entries compare by path, so the listing comes out in name order whatever order the directory
    // returns.
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const auto &e : entries) {
        const std::string name = e.path().filename();
        // Checked before is_directory, which follows links, so a link to a folder prints its
        // target and is not descended into.
        if (e.is_symlink(ec))
            out += indent + name + " -> " + fs::read_symlink(e.path(), ec).string() + "\n";
        else if (e.is_directory(ec)) {
            out += indent + name + "/\n";
            if (depth > 1)
                out += folderListing(e.path(), indent + "  ", depth - 1);
        } else
            out += indent + name + "  " + std::to_string(e.is_regular_file(ec) ? e.file_size(ec) : 0) +
                   " bytes\n";
    }
    return out;
}

bool copyTree(const std::string &from, const std::string &to)
{
    // mkdir -p makes the target first. Copying "from/." then puts the folder's contents, hidden
    // files included, into it with links, modes and owners kept, instead of nesting a folder named
    // after the source. Any failing step gives false.
    return sim::detail::runHost({"/bin/mkdir", "-p", to}) == 0 &&
           sim::detail::runHost({"/bin/cp", "-a", from + "/.", to}) == 0;
}

// Copies the appliance's files a look needs out of it.
void keep(sim::Scenario &s, const std::string &dir)
{
    // The && chain skips every later copy once one fails, and the message then says not all was
    // kept.
    bool ok = copyTree(s.hostPath(kVolume), dir + "/volume1") &&
              copyTree(s.hostPath("/tmp"), dir + "/tmp") &&
              copyTree(s.hostPath("/var/log"), dir + "/var/log");
    for (int n : {1, 2})
        ok = ok && sim::detail::runHost({"/bin/cp", "--sparse=always", s.bootImage(n),
                                         dir + "/boot" + std::to_string(n) + ".img"}) == 0;
    std::printf("%s the appliance's files in %s: volume1/ tmp/ var/log/ boot1.img boot2.img\n",
                ok ? "kept" : "could not keep all of", dir.c_str());
}

int runUpdater(sim::Scenario &s, const Options &o)
{
    // argv[0] is the updater's path inside the appliance; options from after "--" follow it in
    // their given order.
    std::vector<std::string> argv = {std::string(kPatchDir) + "/updater"};
    argv.insert(argv.end(), o.updaterArgs.begin(), o.updaterArgs.end());
    std::string line = "$";
    for (const std::string &a : argv)
        line += " " + a;
    std::printf("%s\n", line.c_str());
    std::string last;
    // While the updater runs, this callback rereads the progress file and redraws the bar only
    // when the record changed.
    s.whileRunning([&] {
        std::string record = s.read("/tmp/update.progress").value_or("");
        // When the record is all spaces, find_last_not_of gives npos, npos + 1 wraps to 0 and the
        // whole record is erased. "P:60  " becomes "P:60".
        record.erase(record.find_last_not_of(' ') + 1);
        // A record such as "R:" loses its colon and becomes "R", which drawProgress shows as a
        // full bar.
        if (!record.empty() && record.back() == ':')
            record.pop_back();
        if (!record.empty() && record != last) {
            drawProgress(record, last);
            last = record;
        }
    });
    const sim::Result r = s.run(argv);
    // Clears the callback once the run has ended, so it is not called again.
    s.whileRunning(nullptr);
    // A negative status means the updater never ran; no report is shown and vornsim ends with 125.
    if (r.status < 0) {
        std::fprintf(stderr, "\nvornsim: the run could not start: %s\n", r.err.c_str());
        return kSimFailed;
    }
    std::printf("\n\nexit status: %d (%s)%s\n", r.status, vorn::updaterExitMeaning(r.status),
                r.timedOut ? ", ended by the time limit" : "");

    std::string records;
    // Uses the run's own list of records in order, which may include records the polling above
    // missed.
    for (const std::string &p : r.progress)
        records += p + "\n";
    show("progress records (/tmp/update.progress, in order)", records);
    // The message file is shown only when the updater left one.
    if (auto message = s.read("/tmp/update.message"))
        show("/tmp/update.message", *message);
    show("/var/log/vornupdate.log", s.read("/var/log/vornupdate.log").value_or(""));
    std::string log;
    for (const sim::LogMessage &m : r.syslog)
        log += m.text + "\n";
    show("system log (the updater's lines)", log);
    if (!r.out.empty())
        show("standard output", r.out);
    if (!r.err.empty())
        show("standard error", r.err);
    show("boot partition 2", imageListing(s.bootImage(2)));
    show("boot partition 2: checksum.vorn", s.bootFile(2, "checksum.vorn").value_or("(none)\n"));
    show(kVolume, folderListing(s.hostPath(kVolume)));
    if (auto staged = s.read(std::string(kVolume) + "/checksum.vorn"))
        show(std::string(kVolume) + "/checksum.vorn", *staged);
    // Copying out comes last, so the kept files are the state the report above describes.
    if (!o.keep.empty())
        keep(s, o.keep);
    // main returns this, making the updater's status vornsim's exit status.
    return r.status;
}

// The appliance file of the appliance: its own VERSION and vorninfo.conf,
// and what is measured on it, as vorn-mkpatch(1) tells how to gather them on
// an appliance.
int printFacts(sim::Scenario &s, const Options &o)
{
    // Each fact becomes a KEY="value" line, the format of the appliance's own files it follows.
    auto line = [](const char *key, const std::string &value) {
        return std::string(key) + "=\"" + value + "\"\n";
    };
    // The appliance's own VERSION and vorninfo.conf come first as they are, and the measured facts
    // are appended after them.
    std::string text = s.read("/etc.defaults/VERSION").value_or("") +
                       s.read("/etc.defaults/vorninfo.conf").value_or("");
    text += line(vorn::kFactRevision, o.revision);
    // Whole mebibytes: never a size that the new system grows.
    text += line(vorn::kFactSystemSize, std::to_string(o.systemMiB * 1024));
    struct statfs volume;
    if (statfs(s.hostPath(kVolume).c_str(), &volume) != 0) {
        std::fprintf(stderr, "vornsim: cannot measure %s: %s\n", kVolume, std::strerror(errno));
        return kSimFailed;
    }
    // Counts the blocks free to unprivileged users, in KiB: 1000 free blocks of 4096 bytes give
    // 4000.
    text += line(vorn::kFactVolumeFree,
                 std::to_string(static_cast<uint64_t>(volume.f_bavail) * static_cast<uint64_t>(volume.f_bsize) >> 10));
    std::string packages;
    // Space-separated in the order the --package options were given; with none, kNone is written.
    for (const std::string &dir : o.packages)
        packages += (packages.empty() ? "" : " ") + dir;
    text += line(vorn::kFactPackages, packages.empty() ? vorn::kNone : packages);
    text += line(vorn::kFactGrubVersion, kGrubVersion);
    vorn::Boot2Facts boot2;
    // The callback measures the partition through the folder lookAtBoot gives it; false makes the
    // facts fail with 125.
    const bool looked = s.lookAtBoot(2, [&](const std::string &dir) {
        struct statfs fs;
        if (statfs(dir.c_str(), &fs) != 0)
            return false;
        boot2.type = fs.f_type == EXT2_SUPER_MAGIC ? "ext2/ext3" : "other"; // as stat -f names it
        // Unlike the volume's figure, this counts every free block, including those reserved for
        // root.
        boot2.blockSize = static_cast<uint64_t>(fs.f_bsize);
        boot2.freeBlocks = static_cast<uint64_t>(fs.f_bfree);
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir, ec)) {
            struct stat st;
            // lstat keeps links from being followed, and only regular files are counted. Each
            // file's share is its allocated blocks times 512, not its length.
            if (lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
                boot2.taken[e.path().filename()] = 512 * static_cast<uint64_t>(st.st_blocks);
        }
        // A failed listing counts as a failed look, so the partition is never reported with a
        // partial file list.
        return !ec;
    });
    if (!looked) {
        std::fprintf(stderr, "vornsim: cannot measure boot partition 2: %s\n", s.error().c_str());
        return kSimFailed;
    }
    text += line(vorn::kFactBoot2, vorn::formatBoot2(boot2));
    std::fputs(text.c_str(), stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    // Any nonzero rc ends the run: -1 (help) prints the usage and exits 0, and a positive rc is
    // the usage error's status.
    if (const int rc = parse(argc, argv, &o)) {
        if (rc < 0)
            std::printf(kUsage, vorn::kDefaultInstalledVersion);
        return rc < 0 ? 0 : rc;
    }
    // Building loop devices, mounts and namespaces needs root, so the check comes before any of it
    // is tried.
    if (geteuid() != 0) {
        std::fprintf(stderr, "vornsim: needs root: it builds loop devices, mounts and namespaces\n");
        return kSimFailed;
    }
    struct stat st;
    // stat follows links, so a link to a patch folder is accepted too.
    if (o.mode == "run" && (stat(o.patchDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        std::fprintf(stderr, "vornsim: %s: expected a patch folder\n", o.patchDir.c_str());
        return kSimFailed;
    }

    sim::Scenario s;
    buildAppliance(s, o);
    // The scenario keeps its first error instead of stopping, so success is checked once after all
    // the building steps.
    if (!s.ok()) {
        std::fprintf(stderr, "vornsim: cannot build the appliance: %s\n", s.error().c_str());
        return kSimFailed;
    }
    // Facts are measured on the new appliance before any patch is put into it.
    if (o.mode == "facts")
        return printFacts(s, o);
    // The host's path of kPatchDir; the copies and the updater check below go through it.
    const std::string patch = s.hostPath(kPatchDir);
    if (o.mode == "sample") {
        std::string err;
        if (!sim::writePatch(s, kPatchDir, {}, &err)) {
            std::fprintf(stderr, "vornsim: %s\n", err.c_str());
            return kSimFailed;
        }
        // The saved copy is taken from inside the appliance, after the sample patch is written
        // there.
        if (!o.savePatch.empty()) {
            if (!copyTree(patch, o.savePatch)) {
                std::fprintf(stderr, "vornsim: cannot write the sample patch to %s\n",
                             o.savePatch.c_str());
                return kSimFailed;
            }
            std::printf("the sample patch: %s\n", o.savePatch.c_str());
        }
    } else if (!copyTree(o.patchDir, patch)) {
        std::fprintf(stderr, "vornsim: cannot copy %s into the appliance\n", o.patchDir.c_str());
        return kSimFailed;
    }
    // --updater is put at the place of the patch's own updater, so the command line shown and run
    // stays the same.
    if (!o.updater.empty()) {
        s.install(o.updater, std::string(kPatchDir) + "/updater");
    } else if (lstat((patch + "/updater").c_str(), &st) != 0) {
        std::fprintf(stderr,
                     "vornsim: %s holds no updater: a patch carries its own (or give --updater "
                     "PATH)\n",
                     o.patchDir.c_str());
        return kSimFailed;
    }
    // Catches an error from install above, which reports through the scenario instead of a return
    // value.
    if (!s.ok()) {
        std::fprintf(stderr, "vornsim: %s\n", s.error().c_str());
        return kSimFailed;
    }
    return runUpdater(s, o);
}
