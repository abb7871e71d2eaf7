/*
 * Works out, without running anything, how a patch's updater would treat a patch folder on a
 * described target appliance, and reports each rule it would break or could not be checked.
 * checkPatch makes a PatchCheck, and run lists the folder once. It then reads the manifest and the
 * target's facts, and walks the updater's rules in the updater's own order. Each rule adds a
 * Finding, and a failure carries the updater's exit code, stage and order. A rule whose target
 * fact is unknown is recorded as unapplied. Target and patch files are copied into a Scratch
 * folder so the updater's own readers can read them from paths. Report ranks failures by order to
 * give a verdict and the exit the updater would give.
 */
#include "patch_check.hpp"

#include "analysis.h"
#include "appliance.hpp"
#include "bios.h"
#include "bootimages.h"
#include "factory.h"
#include "manifest.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

// Passed to posix_spawn so the xz child inherits this process's environment.
extern char **environ;

namespace vorn {

namespace {

constexpr char kManifest[] = VLIB_CHECKSUM_MANIFEST;
// Its rows in gPatchTemplate map to kOrderStaging in orderOf, not to an image order.
constexpr char kArchive[] = "hda1.tgz";
// Larger than any key=value file of a patch or an appliance.
constexpr size_t kMaxKeyFileBytes = 1 << 20;
// Files a patch's recovery copy can hold (the updater's list has 32 slots).
constexpr int kRecoverySlots = 32;

// Where in the run the updater meets each rule, in its order.
enum Order {
    // The values are spaced by ten so that images and install can add a row index. kOrderImages +
    // i stays below kOrderRoom only while there are at most eight rows, and kOrderInstall + i
    // stays below kOrderVerify only while there are at most ten.
    kOrderVersion = 10,
    kOrderSystemSpace = 20,
    kOrderGate = 30,
    kOrderModel = 40,
    kOrderVolumeSpace = 50,
    kOrderImages = 60,  // + row
    // Sits between the image checks and the install, so a lack of room on boot partition 2 ranks
    // after a missing image but before any manifest line of the install.
    kOrderRoom = 68,
    kOrderInstall = 70, // + row
    kOrderVerify = 80,
    kOrderFactory = 85,
    kOrderBios = 90,
    kOrderRecovery = 100,
    kOrderStaging = 110,
    kOrderMoves = 120,
};

// The other names the updater looks for in a patch, and where.
const struct {
    // Exact file name in the folder, compared with == in orderOf.
    const char *name;
    // An order of 0 still makes the name "used" in objects, because only -1 means unknown. The
    // non-regular "updater" is therefore a failure that sorts before every other rule.
    int order;
} kOtherNames[] = {
    {kManifest, kOrderInstall},    {"noflashupdate", kOrderImages},
    {"uboot_do_upd.sh", kOrderImages}, {"updater_manutil", kOrderVolumeSpace},
    {"VornBootLoader.efi", kOrderFactory}, {"startup.nsh", kOrderFactory},
    {"FvUpdateSpi.efi", kOrderFactory}, {"GRUB_VER", kOrderFactory},
    {"bios.ROM", kOrderBios},      {"bios_r2.ROM", kOrderBios},
    {"packages", kOrderMoves},     {"indexdb.txz", kOrderMoves},
    {"vornhdpack_img.txz", kOrderMoves}, {".update_vornboot1", kOrderBios},
    {"grub.conf", kOrderBios},     {"updater", 0},
};

// The files the updater may copy onto the factory partition, verified there
// against the manifest copied beside them, by the step that copies them.
const struct {
    const char *file;
    // A bit tested against the mask UPDTFactorySteps returns, held in factorySteps_.
    int step;
    // Used only in the wording of factory findings.
    const char *dir; // on the factory partition
} kFactoryFiles[] = {
    {"VornBootLoader.efi", UPDT_FACTORY_BOOTLOADER, "EFI/boot/"},
    {"startup.nsh", UPDT_FACTORY_STARTUP, ""},
    {"FvUpdateSpi.efi", UPDT_FACTORY_FLASH_UPDATER, ""},
};

// What the gate reads and writes, kept here instead of on this machine: the
// target's enabled packages (unknown: none, and the gate asked).
struct GateCapture {
    // Filled by the gate's callbacks: the extra message shown on refusal and the update-log line
    // written on acceptance.
    std::string extraMessage, logLine;
    // Copied from packages_ before each gate call; nullopt means the target's packages are
    // unknown.
    std::optional<std::set<std::string>> packages;
    // Set when the gate asks about a package, so gate() can tell whether the answer depended on
    // packages it did not know.
    bool packagesAsked = false;
} gCapture;

// With the packages unknown it answers "not enabled", and packagesAsked then turns that guess into
// an unapplied rule. The plain function pointer has no context argument, so this reads the global
// gCapture.
bool packageOfTarget(const UPDT_PACKAGE &package)
{
    gCapture.packagesAsked = true;
    return gCapture.packages && gCapture.packages->count(package.dir);
}
void captureExtraMessage(const char *text)
{
    // Overwrites, so only the last message of one gate call is kept.
    gCapture.extraMessage = text;
}
void captureUpdateLog(const char *line)
{
    gCapture.logLine = line;
}
// The gate's I/O table, handed to UPDTCheckUpgradeVersionWith in place of the real machine's
// package, message and log functions.
const UPDT_GATE_IO kCapturedGate = {packageOfTarget, captureExtraMessage, captureUpdateLog};

// A private directory for copies the updater's readers read, removed at the end.
class Scratch {
public:
    // mkdtemp replaces the XXXXXX in place. On failure path_ stays empty, ok() is false, and run
    // stops before any copy is attempted.
    Scratch()
    {
        char tmpl[] = "/tmp/vorn-mkpatch.XXXXXX";
        if (mkdtemp(tmpl))
            path_ = tmpl;
    }
    // Removes the whole tree with the error_code overload, so a failed removal neither throws nor
    // stops destruction.
    ~Scratch()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    // Not copyable, so exactly one object owns and removes the folder.
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    // Writes name (relative; its folders are made) with text and mode.
    bool write(const std::string &name, const std::string &text, mode_t mode = 0600) const
    {
        // The name is relative to the scratch folder, for example "patch/VERSION" or
        // "root/etc.defaults/VERSION".
        const std::filesystem::path file = path_ + "/" + name;
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        // The temporary stream is flushed and closed at the end of this statement, before the size
        // check reads the file.
        std::ofstream(file, std::ios::binary) << text;
        // Success needs the size on disk to equal the text's length, no error from file_size, and
        // chmod to succeed. A short write or a missing file therefore reports false.
        return std::filesystem::file_size(file, ec) == text.size() && !ec &&
               chmod(file.c_str(), mode) == 0;
    }

private:
    std::string path_;
};

// A key=value file named by the user, read whole (a regular file, never
// blocking, bounded).
std::optional<std::string> readUserFile(const std::string &path, std::string *why)
{
    // The bound is kMaxKeyFileBytes (1 MiB).
    return readNamedFile(path, kMaxKeyFileBytes, why);
}

bool isYes(const std::string &file, const char *key)
{
    // Only a positive result whose text is exactly "yes" counts. Any other value, an absent key or
    // a read error all mean no.
    char buf[5];
    return VLIBCFileGetKeyValue(file.c_str(), key, buf, sizeof buf, 0) > 0 && strcmp(buf, "yes") == 0;
}

// A line of a key=value file.
std::string keyLine(const std::string &key, const std::string &value)
{
    // Quotes the value. keyLine("buildnumber", "42") gives buildnumber="42" followed by a newline.
    return key + "=\"" + value + "\"\n";
}

// Whether text is a plain decimal number, as strtol reads it whole.
bool plainNumber(const char *text)
{
    char *end;
    // errno is cleared first, so an out-of-range value shows as ERANGE.
    errno = 0;
    strtoll(text, &end, 10);
    // "12" passes, "12a" fails on the trailing text, "" fails because nothing was read, and a
    // 25-digit number fails on ERANGE.
    return end != text && *end == '\0' && errno == 0;
}

// Runs one check of one folder against one target. run moves the report out, so each instance is
// run once.
class PatchCheck {
public:
    // Keeps references to folder, target and progress, which must outlive the check. A non-null
    // manifest is used in place of the folder's own manifest file.
    PatchCheck(const Folder &folder, const Target &target, const std::string *manifest,
               const Progress &progress)
        : folder_(folder), target_(target), manifestGiven_(manifest), progress_(progress)
    {
    }

    // The steps depend on one another's state. version fills patch_, which systemSpace, gate and
    // archive read. gate sets installedBuild_, which factory needs. images and factory fill
    // verifiedOnPartition_ and factorySteps_, which otherEntries reads last.
    Report run()
    {
        // Without a scratch folder none of the updater's readers can be fed, so the whole check
        // ends with a target error.
        if (!scratch_.ok()) {
            report_.targetError = std::string("cannot make a scratch folder in /tmp: ") + strerror(errno);
            return report_;
        }
        std::string why;
        std::vector<FolderEntry> entries;
        if (!folder_.list(&entries, &why)) {
            report_.targetError = safeText(folder_.path()) + ": " + why;
            return report_;
        }
        // Kept in a map by name, so later lookups are by name and every walk over the entries is
        // in name order.
        for (FolderEntry &e : entries)
            entries_.emplace(e.name, e.st);
        readManifest();
        if (!readTarget())
            return report_;
        objects();
        const bool versionRead = version();
        // Without a readable VERSION, patch_ stays zeroed, and the space and gate rules would
        // judge meaningless numbers.
        if (versionRead) {
            systemSpace();
            gate();
        }
        // A regular noflashupdate file skips the whole flash stage: images, room, factory and
        // BIOS. A non-regular one is instead reported by objects.
        if (!regular("noflashupdate")) {
            images();
            room();
            factory();
            bios();
        } else {
            add(Severity::Note, "noflashupdate", "flash stage", "",
                "present: the updater leaves the boot partitions and the BIOS image alone");
        }
        recovery();
        // versionRead decides whether extractsize can bound the archive's decompression.
        archive(versionRead);
        otherEntries();
        // The report is moved out, so a second run would start from an empty report.
        return std::move(report_);
    }

private:
    // file, expected and found pass through safeText, but rule does not. The returned reference
    // lives in a vector and lasts only until the next add, since push_back may reallocate.
    Finding &add(Severity severity, const std::string &file, const std::string &rule,
                 const std::string &expected, const std::string &found)
    {
        Finding f;
        f.severity = severity;
        f.file = safeText(file);
        f.rule = rule;
        f.expected = safeText(expected);
        f.found = safeText(found);
        report_.findings.push_back(std::move(f));
        return report_.findings.back();
    }
    // A failure that ends the updater's run with code in stage at order.
    Finding &fail(const std::string &file, const std::string &rule, const std::string &expected,
                  const std::string &found, int code, char stage, int order, const std::string &line)
    {
        Finding &f = add(Severity::Failure, file, rule, expected, found);
        f.exitCode = code;
        f.stage = stage;
        f.order = order;
        f.updaterLine = line;
        return f;
    }

    const struct stat *entry(const std::string &name) const
    {
        // Null when the folder listing had no entry of that name. Absence and presence of any kind
        // are told apart here, while regular narrows to regular files.
        auto it = entries_.find(name);
        return it == entries_.end() ? nullptr : &it->second;
    }
    bool regular(const std::string &name) const
    {
        const struct stat *st = entry(name);
        return st && S_ISREG(st->st_mode);
    }

    // -- the manifest --------------------------------------------------------

    void readManifest()
    {
        // Three cases. Manifest text given by the caller wins, even over a folder file. A regular
        // file in the folder is read up to kMaxManifestBytes. No entry at all fails with exit 16.
        // A non-regular entry gets no finding here, because objects reports it as a used name of
        // the wrong kind. haveManifest_ stays false in every case but the first two, and the
        // manifest-based rules then skip.
        if (manifestGiven_) {
            manifest_ = *manifestGiven_;
            haveManifest_ = true;
        } else if (regular(kManifest)) {
            std::string why;
            if (auto text = folder_.readSmall(kManifest, kMaxManifestBytes, &why)) {
                manifest_ = std::move(*text);
                haveManifest_ = true;
            } else {
                fail(kManifest, "manifest", "a checksum manifest the updater can read", why, 16, 'P',
                     kOrderInstall, "Fail to get checksum.");
            }
        } else if (!entry(kManifest)) {
            fail(kManifest, "manifest", "the checksum manifest \"checksum.vorn\"", "nothing", 16, 'P',
                 kOrderInstall, "Fail to get checksum.");
        }
    }

    // -- the target ----------------------------------------------------------

    // A file the user named, whole; false (and the target's error) when it
    // cannot be read.
    bool userFile(const std::string &path, std::string *text)
    {
        // A failure sets only the target error; run checks that error after readTarget returns
        // false.
        std::string why;
        auto read = readUserFile(path, &why);
        if (!read) {
            report_.targetError = safeText(path) + ": " + why;
            return false;
        }
        *text = std::move(*read);
        return true;
    }

    // The value of key in the appliance file, if it gives one; a value that
    // cannot be read is the target's error.
    std::optional<std::string> fact(const char *key)
    {
        // Facts come only from an appliance file. Its copy in the scratch folder is read because
        // VLIBCFileGetKeyValue takes a path.
        if (appliance_.empty())
            return std::nullopt;
        // As large as the whole file may be, so any value that file can hold fits.
        std::vector<char> buf(kMaxKeyFileBytes);
        const std::string file = scratch_.path() + "/appliance";
        const int rc = VLIBCFileGetKeyValue(file.c_str(), key, buf.data(), static_cast<int>(buf.size()), 0);
        // Only the first read error is recorded; an earlier target error is kept.
        if (rc < 0 && report_.targetError.empty())
            report_.targetError = safeText(target_.applianceFile) + ": the value of " + key + " cannot be read";
        // 0 means the key is absent or empty, and both give nullopt just as a read error does.
        if (rc <= 0)
            return std::nullopt;
        return std::string(buf.data());
    }

    // An option's value, else the appliance file's.
    std::optional<std::string> fact(const std::optional<std::string> &option, const char *key)
    {
        // An option that is present wins, even one holding an empty string.
        return option ? option : fact(key);
    }

    bool badFact(const std::string &what, const std::string &text)
    {
        // Always returns false, so a caller can return its result directly.
        report_.targetError = "expected " + what + ", found \"" + safeText(text) + "\"";
        return false;
    }

    void unapplied(const std::string &rule, const std::string &needs, const std::string &option,
                   const std::string &key, int order)
    {
        // The order is kept so updaterExit can tell whether an unknown rule comes before the first
        // failure.
        report_.unapplied.push_back({rule, needs, option, key, order});
    }

    // What the target's options and files say: the installed system's
    // VERSION, the model's vorninfo.conf, the kind of model and the
    // measured facts. False with the target's error when one cannot be
    // read or makes no sense.
    bool readTarget()
    {
        // Copies the appliance file into the scratch folder before any fact() call, because fact()
        // reads that copy.
        if (!target_.applianceFile.empty()) {
            if (!userFile(target_.applianceFile, &appliance_))
                return false;
            // An empty appliance file becomes a single newline. appliance_ being non-empty is what
            // marks the file as given, both in fact() and in the revision step.
            if (appliance_.empty())
                appliance_ = "\n";
            if (!scratch_.write("appliance", appliance_)) {
                report_.targetError = "cannot copy the appliance file into " + scratch_.path();
                return false;
            }
        }
        // The first line of a key counts: the options' lines go first.
        std::string base;
        // The installed record comes from --installed if given. Otherwise it is the appliance
        // file, but only when that file gives at least one version key.
        if (!target_.installedFile.empty()) {
            if (!userFile(target_.installedFile, &base))
                return false;
        } else if (fact("buildnumber") || fact("majorversion") || fact("minorversion")) {
            base = appliance_;
        }
        std::string over;
        if (!target_.build.empty())
            over += keyLine("buildnumber", target_.build);
        // From the version option only these three keys override the base. Any other keys
        // installedVersionKeys returns are used only when a record is built from nothing below.
        if (!target_.version.empty())
            for (const auto &[key, value] : installedVersionKeys(target_.build, target_.version))
                if (key == "majorversion" || key == "minorversion" || key == "productversion")
                    over += keyLine(key, value);
        // With no record but a build number, a whole record is made from installedVersionKeys. For
        // example, --build 42 alone makes base from build 42 and kDefaultInstalledVersion, and
        // records that version as assumed.
        if (base.empty() && !target_.build.empty()) {
            const std::string version = target_.version.empty() ? kDefaultInstalledVersion : target_.version;
            for (const auto &[key, value] : installedVersionKeys(target_.build, version))
                base += keyLine(key, value);
            if (target_.version.empty())
                report_.assumed.push_back({"the installed version", kDefaultInstalledVersion, "--version",
                                           "majorversion, minorversion"});
        }
        // Empty only when nothing at all is known of the installed system. installedRecord then
        // returns false, and the gate and factory rules become unapplied.
        installed_ = over + base;

        std::string platform;
        if (!target_.platformFile.empty()) {
            if (!userFile(target_.platformFile, &platform))
                return false;
        } else {
            platform = appliance_;
        }
        const std::string platformFile = scratch_.path() + "/platform";
        if (!platform.empty() && !scratch_.write("platform", platform)) {
            report_.targetError = "cannot copy the platform file into " + scratch_.path();
            return false;
        }
        // Big enough for a "unique" of up to 128 characters.
        char unique[129];
        // The model counts as known when --model is given or the platform copy yields a "unique".
        modelKnown_ = !target_.model.empty() ||
                      (!platform.empty() &&
                       VLIBCFileGetKeyValue(platformFile.c_str(), "unique", unique, sizeof unique, 0) > 0);
        // The --model line goes before the file's, so its "unique" is the one read.
        platform_ = (target_.model.empty() ? "" : keyLine("unique", target_.model)) + platform;
        // An option of 0 or 1 decides the answer directly. A negative option defers to the
        // platform file, where only "yes" means true. So emmcBoot -1 with support_emmc_boot="yes"
        // gives true, and with no platform file gives false.
        auto kind = [&](int given, const char *key) {
            return given >= 0 ? given == 1 : !platform.empty() && isYes(platformFile, key);
        };
        emmcBoot_ = kind(target_.emmcBoot, "support_emmc_boot");
        dualHead_ = kind(target_.dualHead, "support_dual_head");
        usbBox_ = kind(target_.usbBox, "usbbox");
        // Any kind left to the default, with no platform text to read, is recorded as an
        // assumption.
        if (platform.empty() && (target_.emmcBoot < 0 || target_.dualHead < 0 || target_.usbBox < 0))
            report_.assumed.push_back({"the kind of model",
                                       "boots from its disks, not dual-head, has internal disks",
                                       "--platform, --emmc, --dual-head, --usb-box",
                                       "support_emmc_boot, support_dual_head, usbbox"});

        // The revision comes from --revision, else the appliance fact, which may be empty. Without
        // either it stays empty, and bios() picks the image for that empty revision.
        if (!target_.revision.empty())
            revision_ = target_.revision;
        else if (!appliance_.empty())
            revision_ = fact(kFactRevision).value_or("");
        else
            report_.assumed.push_back({"the board's hardware revision", "not r2", "--revision", kFactRevision});

        // The option wins. Otherwise the fact must parse as a count, or the whole target is
        // rejected with badFact. An absent fact leaves the value unknown and the rule unapplied.
        auto kib = [&](const std::optional<uint64_t> &option, const char *key, std::optional<uint64_t> *out) {
            *out = option;
            if (const auto text = option ? std::optional<std::string>() : fact(key)) {
                uint64_t v;
                if (!parseCount(*text, &v))
                    return badFact(std::string(key) + " in KiB", *text);
                *out = v;
            }
            return true;
        };
        if (!kib(target_.systemKiB, kFactSystemSize, &systemKiB_) ||
            !kib(target_.volumeFreeKiB, kFactVolumeFree, &volumeFreeKiB_))
            return false;
        // Commas are read as spaces and the word kNone is dropped. "a,b c" gives {a, b, c}, and
        // "none" alone gives a known but empty set, unlike an absent fact.
        if (const auto text = fact(target_.packages, kFactPackages)) {
            std::set<std::string> names;
            std::string list = *text;
            std::replace(list.begin(), list.end(), ',', ' ');
            std::istringstream words(list);
            for (std::string name; words >> name;)
                if (name != kNone)
                    names.insert(name);
            packages_ = names;
        }
        grubVersion_ = fact(target_.grubVersion, kFactGrubVersion);
        // A boot2 text that does not parse rejects the target, with parseBoot2's reason in the
        // message.
        if (const auto text = fact(target_.boot2, kFactBoot2)) {
            std::string why;
            Boot2Facts boot2;
            if (!parseBoot2(*text, &boot2, &why))
                return badFact("boot partition 2's facts (" + why + ")", *text);
            boot2_ = boot2;
        }
        // False also when fact() recorded a read error, even if every parse went on to succeed.
        return report_.targetError.empty();
    }

    // -- what the folder holds ---------------------------------------------

    static int orderOf(const std::string &name)
    {
        // Rows of the patch template come first. VERSION and the archive get their own stage
        // orders, and every other row gets kOrderImages plus its row index. Then come the fixed
        // other names. -1 marks a name the updater never looks at.
        for (int i = 0; i < UPDT_PATCH_ROWS; ++i)
            if (name == gPatchTemplate[i].file)
                return name == "VERSION" ? kOrderVersion
                       : name == kArchive ? kOrderStaging
                                          : kOrderImages + i;
        for (const auto &n : kOtherNames)
            if (name == n.name)
                return n.order;
        return -1;
    }

    // Sorts each entry by kind. Regular files are only size-checked here. Directories other than
    // "packages" fail when the updater uses the name, and are otherwise a warning. Any other kind
    // fails when used, and is otherwise an objection.
    void objects()
    {
        for (const auto &[name, st] : entries_) {
            const int order = orderOf(name);
            const bool used = order >= 0;
            if (S_ISREG(st.st_mode)) {
                // Such a file is never read by later rules; they all test the size against
                // kMaxPatchFileBytes.
                if (static_cast<uint64_t>(st.st_size) > kMaxPatchFileBytes)
                    add(Severity::Objection, name, "size",
                        "at most " + std::to_string(kMaxPatchFileBytes) + " bytes",
                        std::to_string(st.st_size) + " bytes, a size no patch file can have "
                                                     "(not read)");
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                if (name == "packages")
                    continue;
                if (used)
                    fail(name, "kind", "a regular file", "a directory", -1, 'A', order, "");
                else
                    add(Severity::Warning, name, "kind", "regular files and \"packages\"",
                        "a directory, which the updater ignores");
                continue;
            }
            std::string found = kindOf(st.st_mode);
            // The link is described, never followed, so its target is not read.
            if (S_ISLNK(st.st_mode))
                found += " to \"" + folder_.linkText(name) + "\" (not followed)";
            if (used)
                fail(name, "kind", "a regular file",
                     found + (S_ISLNK(st.st_mode) ? "; the updater follows it"
                                                  : "; the updater opens it as a file"),
                     -1,
                     order == kOrderVersion ? 'A' : order >= kOrderRecovery ? 'C' : 'P', order, "");
            else
                add(Severity::Objection, name, "kind", "regular files only", found);
        }
        // Checks the updater program itself. A missing one is an objection, and so is a regular
        // file lacking the owner's execute bit. Other kinds were reported above.
        const struct stat *updater = entry("updater");
        if (!updater)
            add(Severity::Objection, "updater", "updater",
                "the patch's own updater program (the management layer runs it)", "nothing");
        else if (S_ISREG(updater->st_mode) && !(updater->st_mode & S_IXUSR))
            add(Severity::Objection, "updater", "updater", "an executable program",
                "a file its owner may not execute");
    }

    // -- VERSION ---------------------------------------------------------------

    bool version()
    {
        // Checks VERSION in the updater's order: present, regular, non-empty, readable by its
        // owner, then read. Each failure is exit 7 at kOrderVersion. It returns true only when the
        // updater's own reader accepts the file.
        const struct stat *st = entry("VERSION");
        // The updater's log text for these failures, with the path elided.
        const char *const line = "the file [...]";
        if (!st) {
            fail("VERSION", "version record", "the patch's version record", "nothing", 7, 'A',
                 kOrderVersion, line);
            return false;
        }
        if (!S_ISREG(st->st_mode))
            return false; // reported with the folder's objects
        if (st->st_size == 0) {
            fail("VERSION", "version record", "a key=value file", "an empty file", 7, 'A',
                 kOrderVersion, line);
            return false;
        }
        if (!(st->st_mode & S_IRUSR)) {
            fail("VERSION", "version record", "a file its owner may read",
                 "no read permission for its owner", 7, 'A', kOrderVersion, line);
            return false;
        }
        std::string why;
        auto text = folder_.readSmall("VERSION", kMaxKeyFileBytes, &why);
        if (!text) {
            fail("VERSION", "version record", "a readable key=value file", why, 7, 'A', kOrderVersion,
                 line);
            return false;
        }
        // Copied into its own subfolder, keeping the permission bits, because UPDTGetPatchVersion
        // reads a folder and the mode can matter to it.
        if (!scratch_.write("patch/VERSION", *text, st->st_mode & 07777)) {
            report_.targetError = "cannot copy VERSION into " + scratch_.path();
            return false;
        }
        int err = 0;
        const std::string dir = scratch_.path() + "/patch";
        const bool read = UPDTGetPatchVersion(dir.c_str(), &patch_, &err) == 0;
        // Run even when the reader succeeded, so that unreadable optional keys and non-numeric
        // values are reported.
        const bool keysRead = versionKeys(dir + "/VERSION");
        // When every required key reads but the reader still refuses, the values themselves are at
        // fault, and the parsed numbers are shown. Key failures already carry their own findings.
        if (!read && keysRead) {
            char found[160];
            snprintf(found, sizeof found, "buildnumber %d, major %d, minor %d (version %d)",
                     patch_.buildnumber, patch_.major, patch_.minor, patch_.version);
            fail("VERSION", "version record",
                 "a build number other than 0 and a version (major x 100 + minor % 100) above 99",
                 found, 7, 'A', kOrderVersion, "bad buildnumber or version of patch in [...]");
        }
        return read;
    }

    // Each key as the updater reads it; false when a required one fails.
    bool versionKeys(const std::string &file)
    {
        // Per key: a required key (error not 0) that is absent or unreadable fails with that key's
        // own code. An optional key that cannot be read is a warning. A numeric key that reads but
        // is not a plain number is a warning showing what strtoll makes of it.
        bool ok = true;
        for (const UPDT_VERSION_KEY &key : gPatchVersionKeys) {
            char buf[129] = "";
            // key.capacity is the updater's own buffer size for this key, so a value too long for
            // the updater is caught here too.
            const int rc = VLIBCFileGetKeyValue(file.c_str(), key.key, buf, key.capacity, 0);
            const std::string expected = std::string("key \"") + key.key + "\" (" + key.meaning +
                                         "), a value of at most " +
                                         std::to_string(key.capacity - 1) + " characters";
            // VLIBCErrGet is consulted only when the result is not 0, to tell a value that is too
            // long from one that cannot be read.
            const std::string found = rc == 0 ? "none (absent or empty)"
                                      : VLIBCErrGet() == VLIB_ERR_BUFFER_TOO_SMALL
                                          ? "a longer value"
                                          : "a value that cannot be read";
            if (rc <= 0 && key.error != 0) {
                fail("VERSION", "version key", expected, found, key.error, 'A', kOrderVersion,
                     key.message ? key.message : "");
                ok = false;
            } else if (rc < 0) {
                add(Severity::Warning, "VERSION", "version key", expected,
                    found + "; the updater logs \"" + key.message + "\" and reads it as empty");
            } else if (rc > 0 && strcmp(key.key, "unique") != 0 &&
                       strcmp(key.key, "productversion") != 0 && !plainNumber(buf)) {
                add(Severity::Warning, "VERSION", "version key",
                    std::string("key \"") + key.key + "\", a decimal number",
                    "\"" + std::string(buf) + "\", which the updater reads as " +
                        std::to_string(strtoll(buf, nullptr, 10)));
            }
        }
        return ok;
    }

    // -- the target: space, version gate, model --------------------------------

    void systemSpace()
    {
        // Needs the system partition's capacity. Without it the rule is recorded as unapplied
        // rather than guessed.
        if (!systemKiB_) {
            unapplied("system partition space", "the capacity of the system partition in KiB",
                      "--system-size", kFactSystemSize, kOrderSystemSpace);
            return;
        }
        if (!UPDTSystemPartitionHolds(*systemKiB_, patch_.extractsize))
            fail("VERSION", "system partition space",
                 "\"extractsize\" + 10240 KiB at most the system partition's " +
                     std::to_string(*systemKiB_) + " KiB",
                 std::to_string(patch_.extractsize) + " KiB", 16, 'A', kOrderSystemSpace,
                 "System Partition is not sufficient.");
    }

    // The installed system's record, read by the updater's reader from a
    // root made of the target's files; false when there is no installed
    // system or it cannot be read (the target's error then).
    bool installedRecord(UPDT_SYSTEM_VERSION *sys)
    {
        // Builds a root with etc.defaults/VERSION and vorninfo.conf from the target's facts, and
        // has UPDTGetSystemVersion read it. A read failure sets the target error, so the gate
        // reports nothing beyond it.
        if (installed_.empty())
            return false;
        // Without the model's identity the patch's stands in for it.
        const std::string platform = modelKnown_ ? platform_ : keyLine("unique", patch_.unique) + platform_;
        if (!scratch_.write("root/etc.defaults/VERSION", installed_, 0644) ||
            !scratch_.write("root/etc.defaults/vorninfo.conf", platform, 0644)) {
            report_.targetError = "cannot write the installed system into " + scratch_.path();
            return false;
        }
        int err = 0;
        const std::string root = scratch_.path() + "/root";
        if (UPDTGetSystemVersion(root.c_str(), sys, &err) != 0) {
            report_.targetError = std::string("the installed system cannot be read as the updater "
                                              "reads it (error ") +
                                  std::to_string(err) + ": " +
                                  (err == 8 ? "no \"unique\" for the model)" : "its VERSION)");
            return false;
        }
        return true;
    }

    // The KiB the patch itself takes on the volume it is unpacked on, in
    // pages of 4 KiB: the updater measures the volume with the patch there.
    uint64_t patchKiB() const
    {
        // Each regular file is rounded up to 4 KiB pages, and any other entry counts 4 KiB. A
        // 5000-byte file gives (5000 + 4095) / 4096 = 2 pages, so 8 KiB, and a directory adds 4.
        uint64_t kib = 0;
        for (const auto &[name, st] : entries_)
            kib += S_ISREG(st.st_mode) ? (static_cast<uint64_t>(st.st_size) + 4095) / 4096 * 4 : 4;
        return kib;
    }

    // Runs the updater's version gate, then the model check, then the data volume check. The
    // volume check applies only to installed builds up to UPDT_LAST_PACKAGE_CHECK_BUILD.
    void gate()
    {
        UPDT_SYSTEM_VERSION sys = {};
        if (!installedRecord(&sys)) {
            if (report_.targetError.empty())
                unapplied("version gate, model and data volume space",
                          "the installed system: its VERSION, or its build number", "--build",
                          "buildnumber", kOrderGate);
            return;
        }
        // Set only here, so factory() learns whether an installed record was read.
        installedBuild_ = sys.buildnumber;
        // Cleared before each call, so nothing from an earlier gate call leaks into this one.
        gCapture = {};
        gCapture.packages = packages_;
        int err = 0;
        const bool accepted = UPDTCheckUpgradeVersionWith(&kCapturedGate, &sys, &patch_, 0, 0, &err) == 0;
        if (gCapture.packagesAsked && !packages_)
            unapplied("add-on packages the new release drops",
                      "the add-on packages enabled on the appliance (none: \"none\")", "--packages",
                      kFactPackages, kOrderGate);
        if (!accepted) {
            std::string expected, found;
            // The refusal is explained by its error code. 10 means the build is not newer, and 13
            // means a major version below 2. Other refusals are explained by the installed build:
            // above UPDT_LAST_TOO_OLD_BUILD it must be the dropped packages, otherwise the
            // installed build is too old.
            if (err == 10) {
                expected = "a build number above the installed " + std::to_string(sys.buildnumber);
                found = std::to_string(patch_.buildnumber);
            } else if (err == 13) {
                expected = "major versions of 2 or more";
                found = "installed " + std::to_string(sys.major) + ", patch " +
                        std::to_string(patch_.major);
            } else if (sys.buildnumber > UPDT_LAST_TOO_OLD_BUILD) {
                expected = "none of the add-on packages the new release drops enabled";
                std::string names;
                // Lists the enabled packages that appear in gPackageTable, separated by commas.
                for (const UPDT_PACKAGE &p : gPackageTable)
                    if (packages_ && packages_->count(p.dir))
                        names += std::string(names.empty() ? "" : ", ") + p.dir;
                found = "enabled: " + names;
            } else {
                expected = "an installed build above " + std::to_string(UPDT_LAST_TOO_OLD_BUILD);
                found = "build " + std::to_string(sys.buildnumber) + ": \"" +
                        gCapture.extraMessage + "\"";
            }
            fail("VERSION", "version gate", expected, found, err, 'A', kOrderGate,
                 err == 10 ? "orgBuildNumber = ..., newBuildNumber=..." : "");
            report_.extraMessage = gCapture.extraMessage;
        } else {
            report_.updateLogLine = gCapture.logLine;
        }
        // The model is compared only when it is known, because otherwise installedRecord put the
        // patch's own "unique" in its place.
        if (!modelKnown_)
            unapplied("model", "the model's identity, \"unique\" of its /etc.defaults/vorninfo.conf",
                      "--model", "unique", kOrderModel);
        else if (!UPDTSameModel(sys.unique, patch_.unique))
            fail("VERSION", "model", "\"unique\" " + std::string(sys.unique) + " (any letter case)",
                 "\"" + std::string(patch_.unique) + "\"", 12, 'A', kOrderModel,
                 "Org Unique = [...], New Unique=[...]");
        if (sys.buildnumber > UPDT_LAST_PACKAGE_CHECK_BUILD)
            return;
        if (!volumeFreeKiB_) {
            unapplied("data volume space", "the KiB available on its data volume", "--volume-free",
                      kFactVolumeFree, kOrderVolumeSpace);
            return;
        }
        // The volume is measured with the patch already unpacked on it, so the patch's own KiB
        // come off the free space, stopping at 0. For example, 1000000 free less 8 of the patch
        // leaves 999992.
        const uint64_t own = patchKiB(), free = *volumeFreeKiB_ > own ? *volumeFreeKiB_ - own : 0;
        if (!UPDTVolumeHolds(free, patch_.packageextractsize))
            fail("VERSION", "volume space",
                 "twice \"packageextractsize\" below the volume's " + std::to_string(free) +
                     " available KiB (" + std::to_string(*volumeFreeKiB_) + " less the patch's own " +
                     std::to_string(own) + ")",
                 std::to_string(patch_.packageextractsize) + " KiB", 16, 'A', kOrderVolumeSpace,
                 "CheckPackageSize, err=-1");
    }

    // -- boot partition 2 ----------------------------------------------------

    // The rows the install copies, by the file they copy.
    std::set<std::string> copiedFiles() const
    {
        // Rows whose file the folder has, other than the manifest row, and that
        // UPDTBootImageIsRemoval does not mark as a removal for this boot kind.
        std::set<std::string> files;
        for (const PATCHINFO &row : gPatchTemplate)
            if (entry(row.file) && strcmp(row.name, kManifest) != 0 &&
                !UPDTBootImageIsRemoval(row, emmcBoot_))
                files.insert(row.file);
        return files;
    }

    // Two passes. First, every required row must have its file, or the run fails with exit 19 at
    // that row's order. Then each copied row must have manifest lines found by its partition name,
    // and each such line is checked by collectedLine.
    void images()
    {
        for (int i = 0; i < UPDT_PATCH_ROWS; ++i) {
            const PATCHINFO &row = gPatchTemplate[i];
            if (!entry(row.file) && row.required)
                fail(row.file, "boot image", "the image (every patch carries it)", "nothing", 19, 'P',
                     kOrderImages + i, std::string("Lake of ") + row.file + " for upgrade");
        }
        const std::set<std::string> copied = copiedFiles();
        ManifestSums sums;
        // sums is shared by every line of this pass.
        for (int i = 0; i < UPDT_PATCH_ROWS; ++i) {
            const PATCHINFO &row = gPatchTemplate[i];
            if (!copied.count(row.file))
                continue;
            const std::string lookup = std::string("grep -i ") + row.name + " checksum.vorn";
            // Skipped without a manifest, which readManifest has already reported.
            if (!haveManifest_)
                continue; // reported with the manifest
            const std::vector<std::string> lines = grepLines(row.name, manifest_);
            if (lines.empty()) {
                std::string expected = "a manifest line naming \"" + std::string(row.name) +
                                       "\" (" + lookup + ")";
                // A row whose partition name differs from its file name gets an extra hint. A line
                // written for the file name would not be found by the name the updater searches
                // for.
                if (strcmp(row.name, row.file) != 0)
                    expected += "; the updater looks this image up by its partition name \"" +
                                std::string(row.name) + "\", which a line for \"" + row.file +
                                "\" does not contain";
                // Ordered at kOrderInstall plus the row index, so the first row that lacks a line
                // ranks first.
                fail(row.file, "manifest line", expected, "none", 16, 'P', kOrderInstall + i,
                     "Fail to get checksum. [/bin/grep -i " + std::string(row.name) + " ...]");
                continue;
            }
            for (const std::string &line : lines)
                collectedLine(row, line, copied, &sums);
        }
    }

    // A line the install collects for row: on the partition it must verify.
    void collectedLine(const PATCHINFO &row, const std::string &line,
                       const std::set<std::string> &copied, ManifestSums *sums)
    {
        // Each line the updater's search collects for a row must parse into five fields, name a
        // file the install copies, and match that file in the folder. Otherwise verification on
        // the partition fails with exit 21.
        VLIB_CHECKSUM_ENTRY e;
        const std::string lookup = std::string("grep -i ") + row.name;
        if (VLIBCChecksumEntryParse(line.c_str(), &e) != 0) {
            fail(row.file, "manifest line", "a line of five fields (" + lookup + " collects it)",
                 "\"" + line + "\"", 21, 'P', kOrderVerify, "failed to verify images");
            return;
        }
        // Because the search matches substrings, a row's name can pick up lines for other files.
        // Such a line passes only if that file is also copied.
        if (!copied.count(e.szName)) {
            fail(e.szName, "image name",
                 "no manifest line that " + lookup + " collects besides the image's own: the "
                     "partition's manifest would list a file the install does not put there",
                 "a line for \"" + std::string(e.szName) + "\", whose name contains \"" + row.name +
                     "\" (ignoring case, \".\" matching any character)",
                 21, 'P', kOrderVerify, "failed to verify images, retry 0 ... 4");
            return;
        }
        // Each name is verified once, even when several rows' searches collect it. The set also
        // tells otherEntries which lines were already checked.
        if (!verifiedOnPartition_.insert(e.szName).second)
            return;
        const EntryMatch m = matchEntry(folder_, e, sums);
        if (!m.ok)
            fail(e.szName, "image checksum",
                 std::string("checksum ") + e.szSum + " size " + e.szSize +
                     " sample sum " + e.szSample,
                 m.found, 21, 'P', kOrderVerify, "failed to verify images, retry 0 ... 4");
    }

    // What the patch's file of name is as the updater measures it: the
    // manifest about to be written stands for the folder's.
    uint64_t patchFileSize(const char *name) const
    {
        // Given manifest text stands for the manifest file, because that text is what gets
        // written. A missing or non-regular entry counts as 0 bytes.
        if (strcmp(name, kManifest) == 0 && haveManifest_)
            return manifest_.size();
        const struct stat *st = entry(name);
        return st && S_ISREG(st->st_mode) ? static_cast<uint64_t>(st->st_size) : 0;
    }

    // The new set must fit where the old one is on boot partition 2.
    void room()
    {
        // Computes whether the new image set fits on boot partition 2, given its free room plus
        // what the old set gives back. On a shortage it lists each write's size and the manifest's
        // share.
        if (!boot2_) {
            unapplied("boot partition 2 room",
                      "boot partition 2's file system, free blocks and files", "--boot2", kFactBoot2,
                      kOrderRoom);
            return;
        }
        PATCHINFO table[UPDT_PATCH_ROWS];
        for (int i = 0; i < UPDT_PATCH_ROWS; ++i) {
            table[i] = gPatchTemplate[i];
            // Marks the rows to write by the presence of their files, working on a copy so
            // gPatchTemplate is left unchanged.
            table[i].fneedupdate = entry(table[i].file) ? 1 : 0;
        }
        const UPDT_BOOT_ROOM room = UPDTBootRoom(boot2_->blockSize, boot2_->freeBlocks, boot2_->ext2());
        const UPDT_BOOT_SET_SPACE space = UPDTBootSetSpace(
            table, UPDT_PATCH_ROWS, 0, emmcBoot_, room, manifest_,
            [&](const char *file) { return patchFileSize(file); },
            [&](const char *name) {
                // Old sizes come from the partition's facts; a name not on the partition takes 0
                // bytes.
                const auto it = boot2_->taken.find(name);
                return it == boot2_->taken.end() ? uint64_t{0} : it->second;
            });
        if (UPDTBootSetFits(room, space))
            return;
        std::string sizes;
        uint64_t images = 0;
        for (const UPDT_BOOT_WRITE &w : space.writes) {
            sizes += std::string(sizes.empty() ? "" : ", ") + w.row->file + " " + std::to_string(w.need);
            images += w.need;
        }
        // The manifest's share is what remains after the image writes. With writes of 3000 and
        // 2000 and a need of 5600, the manifest is listed as 600.
        sizes += std::string(sizes.empty() ? "" : ", ") + kManifest + " " + std::to_string(space.need - images);
        char line[256];
        // Fills the updater's own shortage message, printing the free room and the net need (need
        // less freed).
        snprintf(line, sizeof line, UPDT_BOOT_ROOM_SHORTAGE, VORN_BOOT_MOUNT_POINT,
                 static_cast<unsigned long long>(room.all),
                 static_cast<unsigned long long>(space.need - space.freed));
        fail("", "boot partition 2 room",
             "a new set of at most " + std::to_string(room.all + space.freed) + " bytes: " +
                 std::to_string(room.all) + " free (" + std::to_string(boot2_->freeBlocks) +
                 " blocks of " + std::to_string(room.block) + ") and " +
                 std::to_string(space.freed) + " the old set gives back",
             std::to_string(space.need) + " bytes on the partition (" + sizes + ")", 16, 'P', kOrderRoom,
             line);
    }

    // -- the factory partition ---------------------------------------------

    // GRUB_VERSION of a key=value text as the updater reads it, bad when it
    // cannot be read or is out of range.
    long grubVersionOf(const std::string &text, long bad)
    {
        // Writes the text to the scratch GRUB_VER and lets UPDTReadGrubVersion read it. Any
        // failure, in the copy or the read, yields bad. Each call overwrites the same scratch
        // file.
        long version = bad;
        const std::string file = scratch_.path() + "/GRUB_VER";
        if (!scratch_.write("GRUB_VER", text) || !UPDTReadGrubVersion(file.c_str(), bad, &version))
            return bad;
        return version;
    }

    // The patch's GRUB_VER, bad when it has none or it cannot be read.
    long patchGrubVersion(long bad)
    {
        std::string why;
        // Only a regular GRUB_VER is read; anything else counts as having none.
        const auto text = regular("GRUB_VER") ? folder_.readSmall("GRUB_VER", kMaxKeyFileBytes, &why)
                                              : std::nullopt;
        return text ? grubVersionOf(*text, bad) : bad;
    }

    // Works out which files the updater puts on the factory partition, then checks each one's
    // manifest lines as the updater's pass would. The first failure ends the pass.
    void factory()
    {
        // No installed build was read. When installed_ is empty the rule is unapplied; otherwise
        // the VERSION failure or the target error already explains the gap.
        if (installedBuild_ < 0) {
            if (installed_.empty())
                unapplied("factory partition", "the installed system's build number", "--build",
                          "buildnumber", kOrderFactory);
            return;
        }
        UPDT_FACTORY_FACTS facts;
        facts.build = installedBuild_;
        facts.bootLoader = regular("VornBootLoader.efi");
        facts.startup = regular("startup.nsh");
        facts.flashUpdater = regular("FvUpdateSpi.efi");
        facts.newGrub = patchGrubVersion(UPDT_GRUB_UNREADABLE_NEW);
        // The model name matters only to the flash-image updater, which
        // builds the gate refuses would take.
        if (!grubVersion_) {
            // With the factory partition's GRUB version unknown, the steps are computed for the
            // lowest version and for an unreadable one. Only when the two differ does the unknown
            // version matter, and only then is the rule unapplied.
            UPDT_FACTORY_FACTS low = facts, high = facts;
            low.oldGrub = 0;
            high.oldGrub = UPDT_GRUB_UNREADABLE_OLD;
            if (UPDTFactorySteps(low) != UPDTFactorySteps(high)) {
                unapplied("factory partition", "the GRUB version of the factory partition's GRUB_VER",
                          "--grub-version", kFactGrubVersion, kOrderFactory);
                return;
            }
        } else if (*grubVersion_ == kNone) {
            // The updater first copies the patch's GRUB_VER there.
            facts.oldGrub = patchGrubVersion(UPDT_GRUB_UNREADABLE_OLD);
        } else {
            // The option's version is wrapped in a GRUB_VERSION line and read as the updater reads
            // the file.
            facts.oldGrub = grubVersionOf(keyLine("GRUB_VERSION", *grubVersion_), UPDT_GRUB_UNREADABLE_OLD);
        }
        // A bit mask tested against each kFactoryFiles step, here and in otherEntries.
        factorySteps_ = UPDTFactorySteps(facts);
        if (!haveManifest_)
            return; // reported with the manifest
        for (const auto &f : kFactoryFiles) {
            // A file the factory partition does not take on this appliance is not checked here.
            if (!(factorySteps_ & f.step))
                continue;
            const std::vector<std::string> lines = grepLines(f.file, manifest_);
            if (lines.empty()) {
                fail(f.file, "factory partition",
                     std::string("a manifest line naming it (grep -i ") + f.file +
                         " checksum.vorn): the factory partition takes it on this appliance",
                     "none", 21, 'P', kOrderFactory, UPDT_FACTORY_FAILED);
                return; // the pass ends there, five times over
            }
            if (!regular(f.file))
                continue; // its copy fails and the pass goes on without it
            for (const std::string &line : lines) {
                VLIB_CHECKSUM_ENTRY e;
                // Fresh sums for each line.
                ManifestSums sums;
                const bool parsed = VLIBCChecksumEntryParse(line.c_str(), &e) == 0;
                // A line that parsed but names another file, such as a longer name that contains
                // this one, fails without being matched.
                const EntryMatch m = parsed && strcmp(e.szName, f.file) == 0 ? matchEntry(folder_, e, &sums)
                                                                               : EntryMatch();
                if (parsed && m.ok) {
                    // Recorded so otherEntries does not check this line a second time.
                    verifiedOnPartition_.insert(e.szName);
                    continue;
                }
                fail(f.file, "factory partition",
                     std::string("lines of grep -i ") + f.file + " that verify in " + f.dir +
                         " of the factory partition, which holds only " + f.file + " of the patch",
                     !parsed ? "\"" + line + "\""
                     : strcmp(e.szName, f.file) != 0 ? "a line for \"" + std::string(e.szName) + "\""
                                                     : m.found,
                     21, 'P', kOrderFactory, UPDT_FACTORY_FAILED);
                return;
            }
        }
    }

    void bios()
    {
        // The image name is chosen from the board revision. Any entry by that name ends the rule,
        // and a non-regular one was already reported by objects.
        const char *image = UPDTBiosImageName(revision_.c_str());
        if (entry(image))
            return; // a link or other object is reported with the folder's objects
        // Any name other than "bios.ROM" is taken as the r2 image.
        const bool r2 = strcmp(image, "bios.ROM") != 0;
        fail(image, "BIOS image",
             std::string("the BIOS image of a board of ") +
                 (r2 ? "revision r2" : "the first revision (any but r2)") +
                 ", even when the installed BIOS is up to date",
             "nothing", 21, 'P', kOrderBios,
             r2 ? "BIOS upgrade needed file is not exist" : "Bios upgrade needed file does not existed");
    }

    // -- the recovery copy on the system partition -------------------------

    void recovery()
    {
        // Skipped on a USB box, and when there is no manifest to check names against.
        if (usbBox_ || !haveManifest_)
            return;
        char names[kRecoverySlots][VLIB_PATCH_NAME_SLOT];
        int count = 0;
        // Reads the folder through its open descriptor, so the listing is of the same folder this
        // check opened.
        const std::string dir = "/proc/self/fd/" + std::to_string(folder_.fd());
        const int rc = VLIBCSystemPatchFileGet(dir.c_str(), names, sizeof names, &count);
        // One missing line stops a dual-head model with exit 61. On other models the updater keeps
        // no recovery copy, so it is only a warning.
        auto finding = [&](const std::string &file, const std::string &expected,
                           const std::string &found) {
            if (dualHead_)
                fail(file, "recovery copy", expected, found, 61, 'C', kOrderRecovery,
                     "Failed to backup image");
            else
                add(Severity::Warning, file, "recovery copy", expected,
                    found + "; the updater keeps no recovery copy (a dual-head model would stop "
                            "with exit 61)");
        };
        // -7 means more names than kRecoverySlots; no names are then checked.
        if (rc == -7) {
            finding("", "at most " + std::to_string(kRecoverySlots) +
                            " files besides the archive, the index database, the hardware pack "
                            "image and the manifest",
                    "more");
            return;
        }
        // Each file the updater would back up needs a manifest line, found with the same
        // case-insensitive search.
        for (int i = 0; i < count && rc == 0; ++i)
            if (grepLines(names[i], manifest_).empty())
                finding(names[i],
                        std::string("a manifest line naming it (grep -i ") + names[i] +
                            " checksum.vorn)",
                        "none");
    }

    // -- staging: the root archive -------------------------------------------

    struct Unpacked {
        // ran: xz was started. stopped: it was killed at the limit. tar: the first block holds a
        // tar header.
        bool ran = false, stopped = false, tar = false;
        uint64_t bytes = 0;
        // The exit status, or 128 plus the signal number when xz was killed, so SIGKILL gives 137.
        int status = -1;
        std::string error;
    };

    // Decompresses the archive with the xz the updater uses, reading at
    // most limit bytes of what comes out and stopping beyond; total is what
    // it is expected to come to, for the progress.
    Unpacked unpack(int fd, uint64_t limit, uint64_t total)
    {
        Unpacked u;
        int out[2];
        // Standard error goes to a memory file, so it can be read back after xz ends without a
        // second pipe that could fill and block.
        vlib::Fd err(memfd_create("xz-stderr", MFD_CLOEXEC));
        if (!err || pipe2(out, O_CLOEXEC) != 0) {
            u.error = std::string("cannot start xz: ") + strerror(errno);
            return u;
        }
        vlib::Fd readEnd(out[0]), writeEnd(out[1]);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // xz reads the archive from fd's current offset. Callers must not move that offset; pread
        // does not move it.
        posix_spawn_file_actions_adddup2(&fa, fd, 0);
        posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
        posix_spawn_file_actions_adddup2(&fa, err.get(), 2);
        char *argv[] = {const_cast<char *>("xz"), const_cast<char *>("-dc"), nullptr};
        pid_t pid;
        const int rc = posix_spawn(&pid, "/usr/bin/xz", &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent's copy of the write end is closed, so read sees end-of-file when xz exits
        // instead of waiting forever.
        writeEnd.reset();
        if (rc != 0) {
            u.error = std::string("cannot run /usr/bin/xz: ") + strerror(rc);
            return u;
        }
        u.ran = true;
        char head[512] = {};
        std::vector<char> buf(1 << 16);
        for (;;) {
            const ssize_t n = read(readEnd.get(), buf.data(), buf.size());
            // A read interrupted by a signal is retried; any other error ends the loop like
            // end-of-file.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            // Keeps the first 512 bytes, one tar block, so the "ustar" magic at offset 257 can be
            // checked.
            if (u.bytes < sizeof head)
                memcpy(head + u.bytes, buf.data(),
                       std::min<uint64_t>(sizeof head - u.bytes, static_cast<uint64_t>(n)));
            u.bytes += static_cast<uint64_t>(n);
            if (progress_)
                progress_(kArchive, u.bytes, total);
            // The limit is exceeded once more than limit bytes have come out. With a limit of
            // 2097152, a read bringing the total to 2097153 kills xz.
            if (u.bytes > limit) {
                u.stopped = true;
                kill(pid, SIGKILL);
                break;
            }
        }
        // Closes the read end before waiting, so an xz still writing gets a broken pipe instead of
        // blocking.
        readEnd.reset();
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        u.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Needs at least 262 bytes, which covers the five magic bytes at offset 257.
        u.tar = u.bytes >= 262 && memcmp(head + 257, "ustar", 5) == 0;
        char text[512] = "";
        // Read from offset 0 with pread, because xz's writes left the memory file's offset at its
        // end. At most 511 bytes are read, and trailing newlines are trimmed.
        const ssize_t n = pread(err.get(), text, sizeof text - 1, 0);
        if (n > 0)
            u.error.assign(text, static_cast<size_t>(n));
        while (!u.error.empty() && u.error.back() == '\n')
            u.error.pop_back();
        return u;
    }

    // Names the format from magic bytes, so a wrong compression is reported by name. A bare tar is
    // recognised by "ustar" at offset 257.
    static std::string formatOf(const unsigned char *h, size_t n)
    {
        if (n >= 2 && h[0] == 0x1F && h[1] == 0x8B)
            return "a gzip file";
        if (n >= 3 && memcmp(h, "BZh", 3) == 0)
            return "a bzip2 file";
        if (n >= 4 && h[0] == 0x28 && h[1] == 0xB5 && h[2] == 0x2F && h[3] == 0xFD)
            return "a zstd file";
        if (n >= 262 && memcmp(h + 257, "ustar", 5) == 0)
            return "an uncompressed tar";
        return "no format the updater knows";
    }

    // Checks that the root archive is xz-compressed and unpacks it, bounded by the extractsize in
    // VERSION. It then reports whether the result is a tar and whether extractsize is large
    // enough.
    void archive(bool versionRead)
    {
        const struct stat *st = entry(kArchive);
        if (!st) {
            add(Severity::Note, kArchive, "root archive", "",
                "absent: the update stages no new root file system");
            return;
        }
        // An oversized or non-regular archive was already reported by objects and is never opened.
        if (!S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) > kMaxPatchFileBytes)
            return; // reported with the folder's objects
        const std::string staged = "decompressed with \"/usr/bin/xz -cd\" into VornUpgrade.tar "
                                   "whenever the volume has room or -x is given (only otherwise "
                                   "moved unchanged to VornUpgrade.tar.gz)";
        std::string why;
        struct stat now;
        vlib::Fd fd = folder_.openFile(kArchive, &now, &why);
        if (!fd) {
            fail(kArchive, "root archive", "a readable file", why, 26, 'C', kOrderStaging,
                 "Fail to move/extract hda1 and packages!!");
            return;
        }
        unsigned char head[512] = {};
        // pread leaves the file offset at 0, so xz later reads the stream from its start.
        const ssize_t n = pread(fd.get(), head, sizeof head, 0);
        static const unsigned char xz[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
        if (n < static_cast<ssize_t>(sizeof xz) || memcmp(head, xz, sizeof xz) != 0) {
            fail(kArchive, "root archive format",
                 "an xz-compressed tar (the name says .tgz, but it is " + staged + ")",
                 formatOf(head, n > 0 ? static_cast<size_t>(n) : 0), 26, 'C', kOrderStaging,
                 "Fail to move/extract hda1 and packages!!");
            return;
        }
        // With no believable claimed size, only the first block is unpacked.
        const int64_t claimed = versionRead ? patch_.extractsize : -1;
        // A claim counts as believable only if it is positive and no larger than the largest file
        // a patch can hold, measured in KiB.
        const bool believable = claimed > 0 && static_cast<uint64_t>(claimed) <= kMaxPatchFileBytes / 1024;
        if (versionRead && claimed > 0 && !believable)
            add(Severity::Objection, "VERSION", "extractsize",
                "at most " + std::to_string(kMaxPatchFileBytes / 1024) + " KiB",
                std::to_string(claimed) + " KiB, a size no root archive can have (not unpacked)");
        if (versionRead && claimed <= 0)
            add(Severity::Objection, "VERSION", "extractsize",
                "the KiB hda1.tgz decompresses to (the space checks trust it)",
                std::to_string(claimed) + " KiB");
        // A believable claim bounds the output at claimed x 1024 bytes; 2048 KiB allows 2097152
        // bytes. Otherwise only the first 512 bytes are unpacked, enough to see the tar header.
        // The progress total is 0 then.
        const uint64_t limit = believable ? static_cast<uint64_t>(claimed) * 1024 : 512;
        const Unpacked u = unpack(fd.get(), limit, believable ? limit : 0);
        // xz could not be started. This is a problem of this machine, so it is an objection, not a
        // failure of the patch.
        if (!u.ran) {
            add(Severity::Objection, kArchive, "root archive", "an archive xz can unpack", u.error);
            return;
        }
        // A stopped run's status is from the kill, so only an xz that ran to its own end can fail
        // here.
        if (!u.stopped && u.status != 0) {
            fail(kArchive, "root archive", "an archive xz can unpack",
                 "xz exits " + std::to_string(u.status) + ": " + u.error, 26, 'C',
                 kOrderStaging, "UPDTExecute(/usr/bin/xz -cd ...) fail.");
            return;
        }
        if (!u.tar)
            add(Severity::Objection, kArchive, "root archive format", "a tar archive inside the xz stream",
                "another kind of data (no \"ustar\" header)");
        // Without a believable size there is nothing to compare the output with.
        if (!believable)
            return;
        // Rounds up to whole KiB, so 1025 bytes count as 2 KiB.
        const uint64_t kib = (u.bytes + 1023) / 1024;
        if (u.stopped)
            add(Severity::Objection, "VERSION", "extractsize",
                "at least the KiB hda1.tgz decompresses to (the space checks trust it)",
                std::to_string(claimed) + " KiB, while it decompresses to more (stopped there)");
        else
            add(Severity::Note, kArchive, "root archive", "",
                "an xz-compressed tar of " + std::to_string(kib) + " KiB; \"extractsize\" claims " +
                    std::to_string(claimed) + " KiB");
    }

    // -- what no rule above looked at ------------------------------------------

    void otherEntries()
    {
        // Checks every manifest line no earlier rule verified. It then warns about factory files
        // that have no line and that the factory pass did not already require.
        if (!haveManifest_)
            return;
        ManifestSums sums;
        int n = 0;
        // Lines are read up to the first one starting with '#'. n counts them for the messages.
        for (const std::string &line : manifestPieces(manifest_)) {
            ++n;
            VLIB_CHECKSUM_ENTRY e;
            if (line[0] == '#')
                break;
            // Only the first line of the piece is quoted.
            if (VLIBCChecksumEntryParse(line.c_str(), &e) != 0) {
                add(Severity::Warning, kManifest, "manifest line",
                    "five fields naming a file inside the folder",
                    "line " + std::to_string(n) + ": \"" + line.substr(0, line.find('\n')) +
                        "\"");
                continue;
            }
            // Already verified by images or factory, so it is not matched again.
            if (verifiedOnPartition_.count(e.szName))
                continue;
            const EntryMatch m = matchEntry(folder_, e, &sums);
            if (!m.ok)
                add(Severity::Warning, e.szName, "manifest line",
                    std::string("checksum ") + e.szSum + " size " + e.szSize +
                        " sample sum " + e.szSample,
                    m.found + "; the updater does not verify this line, but whatever checks "
                              "the file by it later (a recovery copy, updater -a) fails");
        }
        // Warned only when the factory pass did not need the file. A needed file with no line was
        // already a failure, and a factorySteps_ of -1 means the need is unknown.
        for (const auto &f : kFactoryFiles)
            if (regular(f.file) && grepLines(f.file, manifest_).empty() &&
                !(factorySteps_ >= 0 && (factorySteps_ & f.step)))
                add(Severity::Warning, f.file, "manifest line",
                    std::string("a manifest line naming it: the updater copies it onto the factory "
                                "partition when that needs it, and then fails (exit 21) without one"),
                    "none");
    }

    const Folder &folder_;
    const Target &target_;
    // Non-null when the caller gave the manifest text; it then takes the place of the folder's
    // file.
    const std::string *manifestGiven_;
    const Progress &progress_;
    Report report_;
    Scratch scratch_;
    // The folder's entries by name, filled once by run.
    std::map<std::string, struct stat> entries_;
    std::string manifest_, platform_;
    bool haveManifest_ = false;
    bool emmcBoot_ = false, dualHead_ = false, usbBox_ = false;
    // Filled by UPDTGetPatchVersion in version(). It stays zeroed when VERSION cannot be read.
    UPDT_PATCH_VERSION patch_ = {};
    // Names the image and factory passes verified, which otherEntries skips.
    std::set<std::string> verifiedOnPartition_;
    // The target.
    std::string appliance_, installed_;
    bool modelKnown_ = false;
    std::string revision_;
    // Unknown when neither an option nor the appliance file gives them, which leaves their rules
    // unapplied.
    std::optional<uint64_t> systemKiB_, volumeFreeKiB_;
    std::optional<std::set<std::string>> packages_;
    std::optional<std::string> grubVersion_;
    std::optional<Boot2Facts> boot2_;
    // -1 until gate() reads an installed record.
    int installedBuild_ = -1;
    int factorySteps_ = -1; // unknown
};

} // namespace

// Picks the failure with the lowest order, where the updater would stop first. A tie keeps the one
// added first, because the test is strictly less than.
const Finding *Report::firstFailure() const
{
    const Finding *first = nullptr;
    for (const Finding &f : findings)
        if (f.severity == Severity::Failure && (!first || f.order < first->order))
            first = &f;
    return first;
}

Verdict Report::verdict() const
{
    // Refuse when any failure exists, Install when nothing is unknown, and Undecided when rules
    // went unapplied without a failure.
    return firstFailure() ? Verdict::Refuse : unapplied.empty() ? Verdict::Install : Verdict::Undecided;
}

int Report::updaterExit() const
{
    // Without a failure the updater exits 0, unless some rule is unknown, in which case -1 means
    // the exit cannot be told.
    const Finding *first = firstFailure();
    if (!first)
        return unapplied.empty() ? 0 : -1;
    // An unknown rule that the updater meets before the first failure could stop it earlier, with
    // another code, so the exit cannot be told.
    for (const Unapplied &u : unapplied)
        if (u.order < first->order)
            return -1;
    // May itself be -1, for failures recorded without a known code.
    return first->exitCode;
}

int Report::objections() const
{
    return static_cast<int>(std::count_if(findings.begin(), findings.end(),
                                          [](const Finding &f) { return f.severity == Severity::Objection; }));
}

int Report::checkStatus() const
{
    const Verdict v = verdict();
    // 1 for a refusal. Then 3 for any objection, which takes precedence over 4 for undecided. 0
    // means the patch would install with no objection.
    return v == Verdict::Refuse ? 1 : objections() > 0 ? 3 : v == Verdict::Undecided ? 4 : 0;
}

Report checkPatch(const Folder &folder, const Target &target, const std::string *manifest,
                  const Progress &progress)
{
    // A fresh check for each call; the temporary is run once and its report returned.
    return PatchCheck(folder, target, manifest, progress).run();
}

} // namespace vorn
