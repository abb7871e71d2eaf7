#include "patch_check.hpp"

#include "analysis.h"
#include "bios.h"
#include "bootimages.h"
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

extern char **environ;

namespace vorn {

namespace {

constexpr char kManifest[] = VLIB_CHECKSUM_MANIFEST;
constexpr char kArchive[] = "hda1.tgz";
// Larger than any key=value file of a patch or an appliance.
constexpr size_t kMaxKeyFileBytes = 1 << 20;
// Files a patch's recovery copy can hold (the updater's list has 32 slots).
constexpr int kRecoverySlots = 32;

// Where in the run the updater meets each rule, in its order.
enum Order {
    kOrderVersion = 10,
    kOrderSystemSpace = 20,
    kOrderGate = 30,
    kOrderModel = 40,
    kOrderVolumeSpace = 50,
    kOrderImages = 60,  // + row
    kOrderInstall = 70, // + row
    kOrderVerify = 80,
    kOrderBios = 90,
    kOrderRecovery = 100,
    kOrderStaging = 110,
    kOrderMoves = 120,
};

// The other names the updater looks for in a patch, and where.
const struct {
    const char *name;
    int order;
} kOtherNames[] = {
    {kManifest, kOrderInstall},    {"noflashupdate", kOrderImages},
    {"uboot_do_upd.sh", kOrderImages}, {"updater_manutil", kOrderVolumeSpace},
    {"VornBootLoader.efi", kOrderBios}, {"startup.nsh", kOrderBios},
    {"FvUpdateSpi.efi", kOrderBios}, {"GRUB_VER", kOrderBios},
    {"bios.ROM", kOrderBios},      {"bios_r2.ROM", kOrderBios},
    {"packages", kOrderMoves},     {"indexdb.txz", kOrderMoves},
    {"vornhdpack_img.txz", kOrderMoves}, {".update_vornboot1", kOrderBios},
    {"grub.conf", kOrderBios},     {"updater", 0},
};

// The files the updater may copy onto the factory partition, verified there.
const char *const kFactoryFiles[] = {"VornBootLoader.efi", "startup.nsh", "FvUpdateSpi.efi"};

// What the gate reads and writes, kept here instead of on this machine.
struct GateCapture {
    std::string extraMessage, logLine;
} gCapture;

bool noPackageInstalled(const UPDT_PACKAGE &)
{
    return false;
}
void captureExtraMessage(const char *text)
{
    gCapture.extraMessage = text;
}
void captureUpdateLog(const char *line)
{
    gCapture.logLine = line;
}
const UPDT_GATE_IO kCapturedGate = {noPackageInstalled, captureExtraMessage, captureUpdateLog};

// A private directory for copies the updater's readers read, removed at the end.
class Scratch {
public:
    Scratch()
    {
        char tmpl[] = "/tmp/vorn-mkpatch.XXXXXX";
        if (mkdtemp(tmpl))
            path_ = tmpl;
    }
    ~Scratch()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    // Writes name (relative; its folders are made) with text and mode.
    bool write(const std::string &name, const std::string &text, mode_t mode = 0600) const
    {
        const std::filesystem::path file = path_ + "/" + name;
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        std::ofstream(file, std::ios::binary) << text;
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
    Folder here;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (!here.open(dir, why))
        return std::nullopt;
    return here.readSmall(path.substr(slash == std::string::npos ? 0 : slash + 1), kMaxKeyFileBytes,
                          why);
}

bool isYes(const std::string &file, const char *key)
{
    char buf[5];
    return VLIBCFileGetKeyValue(file.c_str(), key, buf, sizeof buf, 0) > 0 && strcmp(buf, "yes") == 0;
}

// Whether text is a plain decimal number, as strtol reads it whole.
bool plainNumber(const char *text)
{
    char *end;
    errno = 0;
    strtoll(text, &end, 10);
    return end != text && *end == '\0' && errno == 0;
}

class PatchCheck {
public:
    PatchCheck(const Folder &folder, const Target &target, const std::string *manifest)
        : folder_(folder), target_(target), manifestGiven_(manifest)
    {
    }

    Report run()
    {
        if (!scratch_.ok()) {
            report_.targetError = std::string("cannot make a scratch folder in /tmp: ") + strerror(errno);
            return report_;
        }
        std::string why;
        std::vector<FolderEntry> entries;
        if (!folder_.list(&entries, &why)) {
            add(Severity::Error, "", "folder", "a patch folder", why);
            return report_;
        }
        for (FolderEntry &e : entries)
            entries_.emplace(e.name, e.st);
        readManifest();
        modelKinds();
        objects();
        const bool versionRead = version();
        if (versionRead)
            gate();
        if (!regular("noflashupdate")) {
            images();
            bios();
        } else {
            add(Severity::Note, "noflashupdate", "flash stage", "",
                "present: the updater leaves the boot partitions and the BIOS image alone");
        }
        recovery();
        archive(versionRead);
        otherEntries();
        return std::move(report_);
    }

private:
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
    // An error that ends the updater's run with code in stage at order.
    Finding &fail(const std::string &file, const std::string &rule, const std::string &expected,
                  const std::string &found, int code, char stage, int order, const std::string &line)
    {
        Finding &f = add(Severity::Error, file, rule, expected, found);
        f.exitCode = code;
        f.stage = stage;
        f.order = order;
        f.updaterLine = line;
        return f;
    }

    const struct stat *entry(const std::string &name) const
    {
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

    // -- the target's kind of model ----------------------------------------

    void modelKinds()
    {
        std::string platform;
        if (!target_.platformFile.empty()) {
            std::string why;
            auto text = readUserFile(target_.platformFile, &why);
            if (!text) {
                report_.targetError = target_.platformFile + ": " + why;
                return;
            }
            platform_ = *text;
            scratch_.write("platform", platform_);
            platform = scratch_.path() + "/platform";
        }
        auto kind = [&](int given, const char *key) {
            return given >= 0 ? given == 1 : !platform.empty() && isYes(platform, key);
        };
        emmcBoot_ = kind(target_.emmcBoot, "support_emmc_boot");
        dualHead_ = kind(target_.dualHead, "support_dual_head");
        usbBox_ = kind(target_.usbBox, "usbbox");
    }

    // -- what the folder holds ---------------------------------------------

    static int orderOf(const std::string &name)
    {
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

    void objects()
    {
        for (const auto &[name, st] : entries_) {
            const int order = orderOf(name);
            const bool used = order >= 0;
            if (S_ISREG(st.st_mode)) {
                if (static_cast<uint64_t>(st.st_size) > kMaxPatchFileBytes)
                    add(Severity::Error, name, "size",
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
            if (S_ISLNK(st.st_mode))
                found += " to \"" + folder_.linkText(name) + "\" (not followed)";
            if (used)
                fail(name, "kind", "a regular file",
                     found + (S_ISLNK(st.st_mode) ? "; the updater follows it"
                                                  : "; the updater opens it as a file"),
                     -1,
                     order == kOrderVersion ? 'A' : order >= kOrderRecovery ? 'C' : 'P', order, "");
            else
                add(Severity::Error, name, "kind", "regular files only", found);
        }
        const struct stat *updater = entry("updater");
        if (!updater)
            add(Severity::Error, "updater", "updater",
                "the patch's own updater program (the management layer runs it)", "nothing");
        else if (S_ISREG(updater->st_mode) && !(updater->st_mode & S_IXUSR))
            add(Severity::Error, "updater", "updater", "an executable program",
                "a file its owner may not execute");
    }

    // -- VERSION ---------------------------------------------------------------

    bool version()
    {
        const struct stat *st = entry("VERSION");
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
        if (!scratch_.write("patch/VERSION", *text, st->st_mode & 07777)) {
            report_.targetError = "cannot copy VERSION into " + scratch_.path();
            return false;
        }
        int err = 0;
        const std::string dir = scratch_.path() + "/patch";
        const bool read = UPDTGetPatchVersion(dir.c_str(), &patch_, &err) == 0;
        const bool keysRead = versionKeys(dir + "/VERSION");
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
        bool ok = true;
        for (const UPDT_VERSION_KEY &key : gPatchVersionKeys) {
            char buf[129] = "";
            const int rc = VLIBCFileGetKeyValue(file.c_str(), key.key, buf, key.capacity, 0);
            const std::string expected = std::string("key \"") + key.key + "\" (" + key.meaning +
                                         "), a value of at most " +
                                         std::to_string(key.capacity - 1) + " characters";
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

    // The installed system's record, read by the updater's reader from a
    // root made of the target's files; false when there is no target.
    bool installedRecord(UPDT_SYSTEM_VERSION *sys)
    {
        std::string version;
        if (!target_.installedFile.empty()) {
            std::string why;
            auto text = readUserFile(target_.installedFile, &why);
            if (!text) {
                report_.targetError = target_.installedFile + ": " + why;
                return false;
            }
            version = *text;
        } else if (!target_.build.empty()) {
            version = "majorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"" +
                      target_.build + "\"\n";
        } else {
            return false;
        }
        // The model line first: the first matching line counts.
        report_.modelApplied = !target_.model.empty() || !platform_.empty();
        const std::string unique =
            !target_.model.empty() ? target_.model : report_.modelApplied ? "" : patch_.unique;
        std::string platform = platform_;
        if (!target_.model.empty() || platform.empty())
            platform = "unique=\"" + unique + "\"\n" + platform;
        if (!scratch_.write("root/etc.defaults/VERSION", version, 0644) ||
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

    void gate()
    {
        UPDT_SYSTEM_VERSION sys = {};
        if (!installedRecord(&sys))
            return;
        report_.gateApplied = true;
        if (target_.systemKiB && !UPDTSystemPartitionHolds(*target_.systemKiB, patch_.extractsize))
            fail("VERSION", "system partition space",
                 "\"extractsize\" + 10240 KiB at most the system partition's " +
                     std::to_string(*target_.systemKiB) + " KiB",
                 std::to_string(patch_.extractsize) + " KiB", 16, 'A', kOrderSystemSpace,
                 "System Partition is not sufficient.");
        gCapture = {};
        int err = 0;
        if (UPDTCheckUpgradeVersionWith(&kCapturedGate, &sys, &patch_, 0, 0, &err) != 0) {
            std::string expected, found;
            if (err == 10) {
                expected = "a build number above the installed " + std::to_string(sys.buildnumber);
                found = std::to_string(patch_.buildnumber);
            } else if (err == 13) {
                expected = "major versions of 2 or more";
                found = "installed " + std::to_string(sys.major) + ", patch " +
                        std::to_string(patch_.major);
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
        if (report_.modelApplied && !UPDTSameModel(sys.unique, patch_.unique))
            fail("VERSION", "model", "\"unique\" " + std::string(sys.unique) + " (any letter case)",
                 "\"" + std::string(patch_.unique) + "\"", 12, 'A', kOrderModel,
                 "Org Unique = [...], New Unique=[...]");
        if (target_.volumeFreeKiB && sys.buildnumber <= UPDT_LAST_PACKAGE_CHECK_BUILD &&
            !UPDTVolumeHolds(*target_.volumeFreeKiB, patch_.packageextractsize))
            fail("VERSION", "volume space",
                 "twice \"packageextractsize\" below the volume's " +
                     std::to_string(*target_.volumeFreeKiB) + " free KiB",
                 std::to_string(patch_.packageextractsize) + " KiB", 16, 'A', kOrderVolumeSpace,
                 "CheckPackageSize, err=-1");
    }

    // -- boot partition 2 ----------------------------------------------------

    // The rows the install copies, by the file they copy.
    std::set<std::string> copiedFiles() const
    {
        std::set<std::string> files;
        for (const PATCHINFO &row : gPatchTemplate)
            if (entry(row.file) && strcmp(row.name, kManifest) != 0 &&
                !UPDTBootImageIsRemoval(row, emmcBoot_))
                files.insert(row.file);
        return files;
    }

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
        for (int i = 0; i < UPDT_PATCH_ROWS; ++i) {
            const PATCHINFO &row = gPatchTemplate[i];
            if (!copied.count(row.file))
                continue;
            const std::string lookup = std::string("grep -i ") + row.name + " checksum.vorn";
            if (!haveManifest_)
                continue; // reported with the manifest
            const std::vector<std::string> lines = grepLines(row.name, manifest_);
            if (lines.empty()) {
                std::string expected = "a manifest line naming \"" + std::string(row.name) +
                                       "\" (" + lookup + ")";
                if (strcmp(row.name, row.file) != 0)
                    expected += "; the updater looks this image up by its partition name \"" +
                                std::string(row.name) + "\", which a line for \"" + row.file +
                                "\" does not contain";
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
        VLIB_CHECKSUM_ENTRY e;
        const std::string lookup = std::string("grep -i ") + row.name;
        if (VLIBCChecksumEntryParse(line.c_str(), &e) != 0) {
            fail(row.file, "manifest line", "a line of five fields (" + lookup + " collects it)",
                 "\"" + line + "\"", 21, 'P', kOrderVerify, "failed to verify images");
            return;
        }
        if (!copied.count(e.szName)) {
            fail(e.szName, "image name",
                 "no manifest line that " + lookup + " collects besides the image's own: the "
                     "partition's manifest would list a file the install does not put there",
                 "a line for \"" + std::string(e.szName) + "\", whose name contains \"" + row.name +
                     "\" (ignoring case, \".\" matching any character)",
                 21, 'P', kOrderVerify, "failed to verify images, retry 0 ... 4");
            return;
        }
        if (!verifiedOnPartition_.insert(e.szName).second)
            return;
        const EntryMatch m = matchEntry(folder_, e, sums);
        if (!m.ok)
            fail(e.szName, "image checksum",
                 std::string("checksum ") + e.szSum + " size " + e.szSize +
                     " sample sum " + e.szSample,
                 m.found, 21, 'P', kOrderVerify, "failed to verify images, retry 0 ... 4");
    }

    void bios()
    {
        const char *image = UPDTBiosImageName(target_.revision.c_str());
        if (entry(image))
            return; // a link or other object is reported with the folder's objects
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
        if (usbBox_ || !haveManifest_)
            return;
        char names[kRecoverySlots][VLIB_PATCH_NAME_SLOT];
        int count = 0;
        const std::string dir = "/proc/self/fd/" + std::to_string(folder_.fd());
        const int rc = VLIBCSystemPatchFileGet(dir.c_str(), names, sizeof names, &count);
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
        if (rc == -7) {
            finding("", "at most " + std::to_string(kRecoverySlots) +
                            " files besides the archive, the index database, the hardware pack "
                            "image and the manifest",
                    "more");
            return;
        }
        for (int i = 0; i < count && rc == 0; ++i)
            if (grepLines(names[i], manifest_).empty())
                finding(names[i],
                        std::string("a manifest line naming it (grep -i ") + names[i] +
                            " checksum.vorn)",
                        "none");
    }

    // -- staging: the root archive -------------------------------------------

    struct Unpacked {
        bool ran = false, stopped = false, tar = false;
        uint64_t bytes = 0;
        int status = -1;
        std::string error;
    };

    // Decompresses the archive with the xz the updater uses, reading at
    // most limit bytes of what comes out and stopping beyond.
    Unpacked unpack(int fd, uint64_t limit)
    {
        Unpacked u;
        int out[2];
        vlib::Fd err(memfd_create("xz-stderr", MFD_CLOEXEC));
        if (!err || pipe2(out, O_CLOEXEC) != 0) {
            u.error = std::string("cannot start xz: ") + strerror(errno);
            return u;
        }
        vlib::Fd readEnd(out[0]), writeEnd(out[1]);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fd, 0);
        posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
        posix_spawn_file_actions_adddup2(&fa, err.get(), 2);
        char *argv[] = {const_cast<char *>("xz"), const_cast<char *>("-dc"), nullptr};
        pid_t pid;
        const int rc = posix_spawn(&pid, "/usr/bin/xz", &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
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
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            if (u.bytes < sizeof head)
                memcpy(head + u.bytes, buf.data(),
                       std::min<uint64_t>(sizeof head - u.bytes, static_cast<uint64_t>(n)));
            u.bytes += static_cast<uint64_t>(n);
            if (u.bytes > limit) {
                u.stopped = true;
                kill(pid, SIGKILL);
                break;
            }
        }
        readEnd.reset();
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        u.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        u.tar = u.bytes >= 262 && memcmp(head + 257, "ustar", 5) == 0;
        char text[512] = "";
        const ssize_t n = pread(err.get(), text, sizeof text - 1, 0);
        if (n > 0)
            u.error.assign(text, static_cast<size_t>(n));
        while (!u.error.empty() && u.error.back() == '\n')
            u.error.pop_back();
        return u;
    }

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

    void archive(bool versionRead)
    {
        const struct stat *st = entry(kArchive);
        if (!st) {
            add(Severity::Note, kArchive, "root archive", "",
                "absent: the update stages no new root file system");
            return;
        }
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
        const bool believable = claimed > 0 && static_cast<uint64_t>(claimed) <= kMaxPatchFileBytes / 1024;
        if (versionRead && claimed > 0 && !believable)
            add(Severity::Error, "VERSION", "extractsize",
                "at most " + std::to_string(kMaxPatchFileBytes / 1024) + " KiB",
                std::to_string(claimed) + " KiB, a size no root archive can have (not unpacked)");
        if (versionRead && claimed <= 0)
            add(Severity::Error, "VERSION", "extractsize",
                "the KiB hda1.tgz decompresses to (the space checks trust it)",
                std::to_string(claimed) + " KiB");
        const uint64_t limit = believable ? static_cast<uint64_t>(claimed) * 1024 : 512;
        const Unpacked u = unpack(fd.get(), limit);
        if (!u.ran) {
            add(Severity::Error, kArchive, "root archive", "an archive xz can unpack", u.error);
            return;
        }
        if (!u.stopped && u.status != 0) {
            fail(kArchive, "root archive", "an archive xz can unpack",
                 "xz exits " + std::to_string(u.status) + ": " + u.error, 26, 'C',
                 kOrderStaging, "UPDTExecute(/usr/bin/xz -cd ...) fail.");
            return;
        }
        if (!u.tar)
            add(Severity::Error, kArchive, "root archive format", "a tar archive inside the xz stream",
                "another kind of data (no \"ustar\" header)");
        if (!believable)
            return;
        const uint64_t kib = (u.bytes + 1023) / 1024;
        if (u.stopped)
            add(Severity::Error, "VERSION", "extractsize",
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
        if (!haveManifest_)
            return;
        ManifestSums sums;
        int n = 0;
        for (const std::string &line : manifestPieces(manifest_)) {
            ++n;
            VLIB_CHECKSUM_ENTRY e;
            if (line[0] == '#')
                break;
            if (VLIBCChecksumEntryParse(line.c_str(), &e) != 0) {
                add(Severity::Warning, kManifest, "manifest line",
                    "five fields naming a file inside the folder",
                    "line " + std::to_string(n) + ": \"" + line.substr(0, line.find('\n')) +
                        "\"");
                continue;
            }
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
        for (const char *file : kFactoryFiles)
            if (regular(file) && grepLines(file, manifest_).empty())
                add(Severity::Warning, file, "manifest line",
                    std::string("a manifest line naming it: the updater copies it onto the factory "
                                "partition when that needs it, and then fails (exit 21) without one"),
                    "none");
    }

    const Folder &folder_;
    const Target &target_;
    const std::string *manifestGiven_;
    Report report_;
    Scratch scratch_;
    std::map<std::string, struct stat> entries_;
    std::string manifest_, platform_;
    bool haveManifest_ = false;
    bool emmcBoot_ = false, dualHead_ = false, usbBox_ = false;
    UPDT_PATCH_VERSION patch_ = {};
    std::set<std::string> verifiedOnPartition_;
};

} // namespace

bool Report::hasErrors() const
{
    return !targetError.empty() ||
           std::any_of(findings.begin(), findings.end(),
                       [](const Finding &f) { return f.severity == Severity::Error; });
}

const Finding *Report::firstFailure() const
{
    const Finding *first = nullptr;
    for (const Finding &f : findings)
        if (f.severity == Severity::Error && f.exitCode != 0 && (!first || f.order < first->order))
            first = &f;
    return first;
}

Report checkPatch(const Folder &folder, const Target &target, const std::string *manifest)
{
    return PatchCheck(folder, target, manifest).run();
}

} // namespace vorn
