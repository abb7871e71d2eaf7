// The boot image set of a patch on boot partition 2: which images the patch
// carries, saving the old ones, installing the new ones with a rebuilt
// manifest, verification and restore.
#include "bootimages.h"
#include "analysis.h"
#include "log.h"
#include "postaction.h"
#include "updater.h"
#include "vlib.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <regex.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr char kUnit[] = "updater";
constexpr char kMount[] = VORN_BOOT_MOUNT_POINT;
// The manifest lines an install collects (a fixed name in /tmp).
constexpr char kCollected[] = "/tmp/" UPDT_MANIFEST ".tmp";
// In the backup folder once every image is saved and durable: the build
// of the system whose set it holds, and what was saved.
constexpr char kBackupComplete[] = ".complete";
constexpr char kVersionFile[] = "/etc.defaults/VERSION";

// A value for a command line, quoted for the shell when it needs it.
std::string q(const char *value)
{
    return UPDTShellQuote(value);
}

bool same(const char *a, const char *b)
{
    return strcmp(a, b) == 0;
}

// The partition's copy of an image is removed instead of replaced.
bool isRemoval(const PATCHINFO &row)
{
    return UPDTBootImageIsRemoval(row, gSettings.emmcBoot);
}

} // namespace

bool UPDTBootImageIsRemoval(const PATCHINFO &row, int emmcBoot)
{
    return same(row.file, "updater") || same(row.file, "VERSION") ||
           (same(row.file, "hda1.tgz") && !emmcBoot);
}

UPDT_BOOT_ROOM UPDTBootRoom(uint64_t blockSize, uint64_t freeBlocks, bool ext2)
{
    UPDT_BOOT_ROOM room;
    room.block = blockSize;
    room.ext2 = ext2;
    // A few blocks are held back from files written beside the old ones for
    // what the sizes do not count: the directory's growth by the temporary
    // and second names (it crosses into a new block or not depending on what
    // else the partition holds). A copy in place adds no name: it may use
    // them all.
    const uint64_t held = 4;
    room.all = freeBlocks * room.block;
    room.free = (freeBlocks > held ? freeBlocks - held : 0) * room.block;
    return room;
}

namespace {

uint64_t ceilDiv(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

} // namespace

uint64_t UPDTBootFootprint(const UPDT_BOOT_ROOM &room, uint64_t size)
{
    const uint64_t per = room.block / 4;
    uint64_t blocks = ceilDiv(size, room.block), rest = blocks > 12 ? blocks - 12 : 0;
    if (room.ext2 && rest > 0) {
        blocks += 1;
        if (rest > per) {
            rest -= per;
            const uint64_t twice = std::min(rest, per * per);
            blocks += 1 + ceilDiv(twice, per);
            rest -= twice;
            if (rest > 0)
                blocks += 1 + ceilDiv(rest, per * per) + ceilDiv(rest, per);
        }
    }
    return blocks * room.block;
}

// The size of the manifest the install collects: for each image written,
// the lines of the patch manifest that "grep -i NAME" picks, each with its
// newline. (The patch manifest lists every file of the patch, many more
// than the partition's.)
uint64_t UPDTBootCollectedSize(const std::string &manifest, const std::vector<const char *> &names)
{
    std::vector<std::string> lines;
    std::istringstream in(manifest);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    uint64_t size = 0;
    for (const char *name : names) {
        regex_t re;
        if (regcomp(&re, name, REG_ICASE | REG_NOSUB) != 0)
            return manifest.size() * names.size();
        for (const std::string &line : lines)
            if (regexec(&re, line.c_str(), 0, nullptr, 0) == 0)
                size += line.size() + 1;
        regfree(&re);
    }
    return size;
}

UPDT_BOOT_SET_SPACE UPDTBootSetSpace(const PATCHINFO *table, int count, int smallUpdate, int emmcBoot,
                                     const UPDT_BOOT_ROOM &room, const std::string &manifest,
                                     const std::function<uint64_t(const char *file)> &patchSize,
                                     const std::function<uint64_t(const char *name)> &taken)
{
    UPDT_BOOT_SET_SPACE space;
    for (int i = 0; i < count && i < UPDT_PATCH_ROWS; i++) {
        const PATCHINFO &row = table[i];
        if (row.fneedupdate != 1 || same(row.name, UPDT_MANIFEST)) {
            continue;
        } else if (UPDTBootImageIsRemoval(row, emmcBoot)) {
            space.freed += taken(row.file);
        } else {
            space.writes.push_back({&row, UPDTBootFootprint(room, patchSize(row.file)), taken(row.file)});
            space.need += space.writes.back().need;
            space.freed += space.writes.back().freed;
        }
    }
    if (!smallUpdate) {
        std::vector<const char *> names;
        for (const UPDT_BOOT_WRITE &w : space.writes)
            names.push_back(w.row->name);
        space.need += UPDTBootFootprint(room, UPDTBootCollectedSize(manifest, names));
        space.freed += taken(UPDT_MANIFEST);
    }
    return space;
}

bool UPDTBootSetFits(const UPDT_BOOT_ROOM &room, const UPDT_BOOT_SET_SPACE &space)
{
    return room.all + space.freed >= space.need;
}

const PATCHINFO gPatchTemplate[UPDT_PATCH_ROWS] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.gz", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vender", 0, 0, 0, 0, 0, 0, 0},
    {"grub_cksum.vorn", "grub_cksum.vorn", 0, 0, 0, 0, 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 0, 0},
    {"updater", "updater", 0, 0, 0, 0, 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0, 0, 0, 0, 0},
    {UPDT_MANIFEST, UPDT_MANIFEST, 0, 0, 0, 0, 0, 0, 0},
};

PATCHINFO gBoot2PatchInfo[UPDT_PATCH_ROWS];
int gPatchCount = 0;

void UPDTLoadBoot2PatchInfo(void)
{
    memcpy(gBoot2PatchInfo, gPatchTemplate, sizeof gBoot2PatchInfo);
    gPatchCount = UPDT_PATCH_ROWS;
}

int VORNBootInitPatch(PATCHINFO *table, int count)
{
    for (int i = 0; i < count; i++) {
        PATCHINFO &row = table[i];
        struct stat st;
        if (stat(row.file, &st) == 0) {
            row.fneedupdate = 1;
            row.datalen = 512 * static_cast<int64_t>(st.st_blocks);
            continue;
        }
        if (errno != ENOENT) {
            UPDT_LOG_ROUTINE("VORNBootInitPatch", "failed to stat file %s", row.file);
            return -1;
        }
        row.fneedupdate = 0;
        if (row.required) {
            UPDT_LOG("Lake of %s for upgrade", row.file);
            return -1;
        }
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", kMount, row.file);
        if (stat(path, &st) == 0) {
            row.datalen = 512 * static_cast<int64_t>(st.st_blocks);
        } else if (errno == ENOENT) {
            row.datalen = 0;
        } else {
            UPDT_LOG("Failed to stat file %s", path);
            return -1;
        }
    }
    return 0;
}

namespace {

// The backup folder on the volume and the mark of a backup made whole.
std::string backupDir()
{
    return std::string(gSettings.volume) + "/" + UPDT_BACKUP_DIR;
}

std::string backupMark()
{
    return backupDir() + "/" + kBackupComplete;
}

// The running system's build number, "" when it cannot be read.
std::string installedBuild()
{
    char build[64] = "";
    if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof build, 0) < 1)
        return "";
    return build;
}

// A file's size and a digest of its content (64-bit FNV-1a), as
// "SIZE DIGEST"; "" when it cannot be read.
std::string fingerprint(int fd)
{
    uint64_t hash = 14695981039346656037ULL, size = 0;
    unsigned char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0)
            return "";
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; i++)
            hash = (hash ^ buf[i]) * 1099511628211ULL;
        at += n;
        size += static_cast<uint64_t>(n);
    }
    char text[64];
    snprintf(text, sizeof text, "%llu %016llx", static_cast<unsigned long long>(size),
             static_cast<unsigned long long>(hash));
    return text;
}

// name in dirfd when it is a regular file of root's with no other name,
// opened for reading without following a link or blocking; else -1.
int openOwn(int dirfd, const char *name)
{
    vlib::Fd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1)
        return -1;
    return fd.release();
}

std::string fingerprintOf(int dirfd, const char *name)
{
    const vlib::Fd fd(openOwn(dirfd, name));
    return fd ? fingerprint(fd.get()) : "";
}

// The backup folder when it is one this program made: a real directory of
// root's that no one else may write. Its entries then are root's doing too.
vlib::Fd openBackupDir()
{
    vlib::Fd fd(open(backupDir().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st, again;
    if (!fd || fstat(fd.get(), &st) != 0 || lstat(backupDir().c_str(), &again) != 0 || st.st_ino != again.st_ino ||
        UPDTVolumeRootKind(backupDir().c_str()) != UPDT_VOLUME_PRIVATE)
        return {};
    return fd;
}

// What the mark of a whole backup says: the build of the system whose set
// it saved, the fingerprint of each image saved, and the images the
// partition lacked then. An image it names in neither was never looked at:
// the run that made it did not carry that image.
struct BackupRecord {
    std::string build;
    std::map<std::string, std::string> saved;
    std::set<std::string> absent;
    // Empty when the set saved is the running system's. Otherwise the set
    // is an earlier update's, whose system the volume held staged for the
    // next boot: the fingerprint of its staged manifest, and each staged
    // item as it was found (see stagedIdentity).
    std::string staged;
    std::map<std::string, std::string> items;

    bool covers(const char *name) const { return saved.count(name) || absent.count(name); }
};

// The names of a staged system on the volume, its manifest last.
constexpr const char *kStagedNames[] = {UPDT_STAGED_TAR, UPDT_STAGED_TGZ, UPDT_STAGED_PACKAGES,
                                        UPDT_STAGED_INDEXDB, UPDT_STAGED_HDPACK, UPDT_MANIFEST};

// What the volume holds staged for the next boot, as found now: the
// fingerprint of the staged manifest in *manifest and, for each staged
// name taken, its file's identity (inode, size, time of the last write),
// which any replacement or removal changes (a rename aside and back does
// not). False when no root archive
// stands there with a manifest, i.e. nothing is staged.
bool stagedIdentity(std::string *manifest, std::map<std::string, std::string> *items)
{
    items->clear();
    const vlib::Fd volume(open(gSettings.volume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!volume)
        return false;
    bool archive = false;
    for (const char *name : kStagedNames) {
        const std::string identity = UPDTStagedItemIdentity(volume.get(), name);
        if (identity.empty())
            continue;
        (*items)[name] = identity;
        archive = archive || same(name, UPDT_STAGED_TAR) || same(name, UPDT_STAGED_TGZ);
    }
    *manifest = items->count(UPDT_MANIFEST) ? fingerprintOf(volume.get(), UPDT_MANIFEST) : "";
    return archive && !manifest->empty();
}

// Reads the mark in the backup folder; false when there is none that this
// program wrote whole.
bool readMark(int dirfd, BackupRecord *rec)
{
    const vlib::Fd fd(openOwn(dirfd, kBackupComplete));
    char text[8192];
    const ssize_t n = fd ? pread(fd.get(), text, sizeof text - 1, 0) : -1;
    if (n <= 0)
        return false;
    text[n] = '\0';
    *rec = BackupRecord();
    bool closed = false;
    for (char *line = strtok(text, "\n"); line; line = strtok(nullptr, "\n")) {
        if (strncmp(line, "build=", 6) == 0) {
            rec->build = line + 6;
        } else if (strncmp(line, "saved=", 6) == 0) {
            const char *name = line + 6, *blank = strchr(name, ' ');
            if (!blank)
                return false;
            rec->saved[std::string(name, blank)] = blank + 1;
        } else if (strncmp(line, "absent=", 7) == 0) {
            rec->absent.insert(line + 7);
        } else if (strncmp(line, "staged=", 7) == 0) {
            rec->staged = line + 7;
        } else if (strncmp(line, "item=", 5) == 0) {
            const char *name = line + 5, *blank = strchr(name, ' ');
            if (!blank)
                return false;
            rec->items[std::string(name, blank)] = blank + 1;
        } else if (strcmp(line, "end") == 0) {
            closed = true;
        }
    }
    return closed && !rec->build.empty();
}

// A whole backup of the running system's set, every image as it was saved.
bool backupOfThisSystem(int dirfd, BackupRecord *rec)
{
    if (!readMark(dirfd, rec) || rec->build != installedBuild())
        return false;
    for (const auto &[name, print] : rec->saved)
        if (fingerprintOf(dirfd, name.c_str()) != print)
            return false;
    return true;
}

// The partition holds exactly the set that was saved (what the backup
// never looked at, no run since has touched).
bool holdsSavedSet(const PATCHINFO *table, int count, const BackupRecord &rec)
{
    const vlib::Fd mount(open(kMount, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < count; i++) {
        const PATCHINFO &row = table[i];
        if (row.fneedupdate != 1 || !rec.covers(row.name))
            continue;
        const auto it = rec.saved.find(row.name);
        struct stat st;
        if (it == rec.saved.end() ? fstatat(mount.get(), row.name, &st, AT_SYMLINK_NOFOLLOW) == 0
                                  : fingerprintOf(mount.get(), row.name) != it->second)
            return false;
    }
    return true;
}

// Whether the staged system whose set the backup holds is still set aside
// (its manifest under its kept name) by a run that could not bring it back.
bool stagedSetAside(const BackupRecord &rec)
{
    const vlib::Fd volume(open(gSettings.volume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto manifest = rec.items.find(UPDT_MANIFEST);
    return volume && manifest != rec.items.end() &&
           UPDTStagedItemIdentity(volume.get(), UPDTKeptName(UPDT_MANIFEST).c_str()) == manifest->second;
}

// A whole backup left by an interrupted run is kept when it holds the
// running system's set and the partition no longer does (the run was cut
// off while installing, or later): the partition then has nothing better
// to save. A backup of another build (the system was updated since), one
// that is not whole, and anything this program did not make are not kept.
// What it holds is in *rec (empty when it is not kept).
//
// A backup of an earlier update's set is kept only while the volume holds
// that update's staged system, or none, and always while that system stays
// set aside (its mark is what brings it back): once another system is
// staged whole in its place (the run that staged it ended, or was cut off
// after its staging, before it took the mark away), the set on the
// partition is the one that goes with it, and the backup is made anew.
bool keepInterruptedBackup(const PATCHINFO *table, int count, BackupRecord *rec)
{
    const vlib::Fd dir = openBackupDir();
    std::string manifest;
    std::map<std::string, std::string> items;
    if (dir && backupOfThisSystem(dir.get(), rec) && (!holdsSavedSet(table, count, *rec) || stagedSetAside(*rec))) {
        if (rec->staged.empty() || !stagedIdentity(&manifest, &items) ||
            (manifest == rec->staged && items == rec->items))
            return true;
        UPDT_LOG("%s of an interrupted update not kept: the system staged with its set was replaced since",
                 UPDT_BACKUP_DIR);
    }
    *rec = BackupRecord();
    return false;
}

// Writes the mark of the whole backup in dirfd: the running build, whose
// set it is (with the staged system of an earlier update), the fingerprint
// of every image saved and the carried images the partition lacked, with
// what the kept record says besides; false when it could not be made
// durable.
bool writeMark(int dirfd, const PATCHINFO *table, int count, const BackupRecord &kept)
{
    std::string text = "build=" + installedBuild() + "\n";
    if (!kept.staged.empty()) {
        text += "staged=" + kept.staged + "\n";
        for (const auto &[name, identity] : kept.items)
            text += "item=" + name + " " + identity + "\n";
    }
    for (int i = 0; i < count; i++) {
        const char *name = table[i].name;
        struct stat st;
        if (!kept.covers(name) && table[i].fneedupdate != 1)
            continue;
        if (kept.absent.count(name) ||
            (!kept.saved.count(name) && fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)) {
            text += std::string("absent=") + name + "\n";
            continue;
        }
        const std::string print = fingerprintOf(dirfd, name);
        if (print.empty())
            return false;
        text += std::string("saved=") + name + " " + print + "\n";
    }
    text += "end\n";
    vlib::Replacement mark;
    return mark.beginFixed(backupMark().c_str(), 0644) &&
           write(mark.fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && mark.commit();
}

// Ordinary values in double quotes; others quoted whole for the shell.
std::string doubleQuoted(const char *value)
{
    const std::string quoted = UPDTShellQuote(value);
    return quoted == value ? "\"" + quoted + "\"" : quoted;
}

// ---- Room on the partition ----

bool measure(UPDT_BOOT_ROOM *room)
{
    struct statfs fs;
    if (statfs(kMount, &fs) != 0 || fs.f_bsize <= 0)
        return false;
    *room = UPDTBootRoom(static_cast<uint64_t>(fs.f_bsize), static_cast<uint64_t>(fs.f_bfree),
                         fs.f_type == EXT2_SUPER_MAGIC);
    return true;
}

// The patch's manifest (in the patch directory, the current one).
std::string patchManifest()
{
    std::ifstream in(UPDT_MANIFEST);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

uint64_t sizeOf(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// What a file on the partition really takes (nothing when it is absent).
uint64_t taken(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? 512 * static_cast<uint64_t>(st.st_blocks) : 0;
}

// Copies from over target on the partition as the text gives it, without a
// temporary name (for a partition with no room beside the old image), and
// makes it durable: 0, or the command's raw result (-1 when it could not
// be synced).
int copyInPlace(const char *cmd, const std::string &target)
{
    const int rc = system(cmd);
    if (rc != 0)
        return rc;
    const vlib::Fd fd(open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0 && VLIBCDirSync(kMount) == 0 ? 0 : -1;
}

// One image to write on the partition: from a file to a target there.
struct Write {
    const PATCHINFO *row;
    std::string from, target;
    uint64_t need, freed; // what the new file takes, and what the old one gives back
};

// The order for writing images one by one: those that shrink first, so
// that the partition never holds more than the old or the new set does.
void shrinkingFirst(std::vector<Write> *writes)
{
    std::stable_sort(writes->begin(), writes->end(),
                     [](const Write &a, const Write &b) { return (a.need <= a.freed) && !(b.need <= b.freed); });
}

// Adds the patch manifest's lines of row to the collected manifest.
bool collectLine(const PATCHINFO &row)
{
    char cmd[4096];
    const std::string grep = "/bin/grep -i " + q(row.name) + " " + UPDT_MANIFEST;
    snprintf(cmd, sizeof cmd, "%s >> %s", grep.c_str(), kCollected);
    if (UPDTShellStatusInto(grep.c_str(), kCollected, true) != 0) {
        UPDT_LOG("Fail to get checksum. [%s]", cmd);
        return false;
    }
    UPDT_LOG("checksum generated by [%s]", cmd);
    return true;
}

// Removes the partition's copy of every removal row, each emptied and
// synced first (see replace.cpp).
bool removeImages(const PATCHINFO *table, int count)
{
    bool emptied = false;
    for (int i = 0; i < count; i++)
        if (table[i].fneedupdate == 1 && isRemoval(table[i]))
            emptied = UPDTEmptyBeforeRemoval(std::string(kMount) + "/" + table[i].file) || emptied;
    if (emptied && VLIBCDirSync(kMount) != 0) {
        UPDT_LOG("fail to install patch.");
        return false;
    }
    for (int i = 0; i < count; i++) {
        const PATCHINFO &row = table[i];
        if (row.fneedupdate != 1 || !isRemoval(row))
            continue;
        char cmd[4096];
        snprintf(cmd, sizeof cmd, "/bin/rm -f %s/%s", kMount, q(row.file).c_str());
        UPDT_LOG("file [%s/%s] is being removed", kMount, row.file);
        if (system(cmd) != 0) {
            UPDT_LOG("fail to install patch.");
            return false;
        }
        UPDT_LOG("file [%s/%s] process done.", kMount, row.file);
    }
    return true;
}

int syncPartition()
{
    const char cmd[] = "/bin/sync";
    const int rc = VLIBCDirSync(kMount) == 0 ? system(cmd) : -1;
    if (rc != 0) {
        UPDT_LOG("Cmd [%s] fail, ret = %d", cmd, rc);
        return -1;
    }
    return 0;
}

// Begins the replacement of each target, the copies empty, and makes them
// durable before any data goes into them (see replace.cpp); a replacement
// that cannot be begun here is begun again by its copy, which then tells.
bool beginEmpty(const std::vector<std::pair<std::string, std::string>> &copies,
                std::vector<vlib::Replacement> *temps)
{
    for (size_t i = 0; i < copies.size(); i++)
        UPDTCopyBegin(copies[i].first.c_str(), copies[i].second.c_str(), &(*temps)[i]);
    return VLIBCDirSync(kMount) == 0;
}

// What the writes from the ith on need beyond what they give back, with
// those of one more file (the manifest, say).
uint64_t stillNeeded(const std::vector<Write> &writes, size_t i, uint64_t need = 0, uint64_t freed = 0)
{
    for (; i < writes.size(); i++) {
        need += writes[i].need;
        freed += writes[i].freed;
    }
    return need > freed ? need - freed : 0;
}

// Writes from over target on the partition: through its temporary name
// when the partition has room for the new file beside the old one, else in
// place (the command's second operand then being inPlace). The names a
// write beside adds may grow the directory for good: it is made only while
// the blocks held back for that leave the writes after it (which need
// `later` more than they give back) room to go in place. 0, or the failing
// command's result; cmd holds the command line.
int writeOne(const char *format, std::string (*quote)(const char *), const std::string &from,
             const std::string &target, const std::string &inPlace, uint64_t later, char (&cmd)[4096])
{
    UPDT_BOOT_ROOM room;
    const bool measured = measure(&room);
    const uint64_t need = UPDTBootFootprint(room, sizeOf(from));
    if (measured && room.free >= need && room.free + taken(target) >= need + later) {
        std::vector<vlib::Replacement> copy(1);
        if (!beginEmpty({{from, target}}, &copy))
            return -1;
        int rc = UPDTCopyInto(format, from.c_str(), target.c_str(), &copy[0], cmd, UPDTShellResult, quote);
        if (rc == 0 && !UPDTReplaceSet({&copy[0]}, kMount))
            rc = -1;
        return rc;
    }
    snprintf(cmd, sizeof cmd, format, quote(from.c_str()).c_str(), quote(inPlace.c_str()).c_str());
    return copyInPlace(cmd, target);
}

// Every new image is written and made durable under a temporary name
// first; then they are put into place in table order and the manifest last
// (UPDTReplaceSet), so that the partition holds a mixed set only for the
// time of the renames. Removals follow once the new set is in place.
int installWholeSet(const PATCHINFO *table, int count, int smallUpdate, const std::vector<Write> &writes)
{
    char cmd[4096];
    const std::string manifestTarget = std::string(kMount) + "/" + UPDT_MANIFEST;
    std::vector<std::pair<std::string, std::string>> copies;
    for (const Write &w : writes)
        copies.emplace_back(w.row->file, w.target);
    if (!smallUpdate)
        copies.emplace_back(kCollected, manifestTarget);
    std::vector<vlib::Replacement> temps(copies.size());
    if (!beginEmpty(copies, &temps)) {
        UPDT_LOG("fail to install patch.");
        return -1;
    }
    std::vector<vlib::Replacement *> set;
    for (size_t i = 0; i < writes.size(); i++) {
        const PATCHINFO &row = *writes[i].row;
        if (!smallUpdate && !collectLine(row))
            return -1;
        UPDT_LOG("file [%s] is being copied to [%s]", row.file, kMount);
        if (UPDTCopyInto("/bin/cp -f %s %s", row.file, writes[i].target.c_str(), &temps[i], cmd) != 0) {
            UPDT_LOG("fail to install patch.");
            return -1;
        }
        set.push_back(&temps[i]);
        UPDT_LOG("file [%s/%s] process done.", kMount, row.file);
    }
    if (!smallUpdate) {
        vlib::Replacement &manifest = temps.back();
        const int rc =
            UPDTCopyInto("/bin/cp -f %s %s", kCollected, manifestTarget.c_str(), &manifest, cmd, UPDTExecute) == 0
                ? 0
                : -1;
        if (rc != 0) {
            UPDT_LOG("Cmd [%s] fail, ret = %d [%m]", cmd, rc);
            return -1;
        }
        set.push_back(&manifest);
    }
    if (!UPDTReplaceSet(set, kMount)) {
        const bool imagesIn = std::none_of(temps.begin(), temps.begin() + long(writes.size()),
                                           [](const vlib::Replacement &t) { return t.pending(); });
        if (!smallUpdate && imagesIn)
            UPDT_LOG("Cmd [%s] fail, ret = %d [%m]", cmd, -1);
        else
            UPDT_LOG("fail to install patch.");
        return -1;
    }
    if (!smallUpdate)
        UPDT_LOG("checksum file updated by [%s]", cmd);
    return removeImages(table, count) ? syncPartition() : -1;
}

// With no room for both sets, once the backup is durable: the removals,
// then each image through its temporary name where it fits beside the old
// one and in place where not, the manifest last. The partition holds a
// mixed set meanwhile; a run cut off here keeps the backup and installs
// again.
int installOneByOne(const PATCHINFO *table, int count, int smallUpdate, std::vector<Write> writes)
{
    char cmd[4096];
    if (!smallUpdate)
        for (const Write &w : writes)
            if (!collectLine(*w.row))
                return -1;
    if (!removeImages(table, count))
        return -1;
    shrinkingFirst(&writes);
    const std::string target = std::string(kMount) + "/" + UPDT_MANIFEST;
    UPDT_BOOT_ROOM room;
    measure(&room);
    const uint64_t manifestNeed = smallUpdate ? 0 : UPDTBootFootprint(room, sizeOf(kCollected));
    const uint64_t manifestFreed = smallUpdate ? 0 : taken(target);
    for (size_t i = 0; i < writes.size(); i++) {
        const Write &w = writes[i];
        UPDT_LOG("file [%s] is being copied to [%s]", w.row->file, kMount);
        if (writeOne("/bin/cp -f %s %s", UPDTShellQuote, w.from, w.target, kMount,
                     stillNeeded(writes, i + 1, manifestNeed, manifestFreed), cmd) != 0) {
            UPDT_LOG("fail to install patch.");
            return -1;
        }
        UPDT_LOG("file [%s/%s] process done.", kMount, w.row->file);
    }
    if (!smallUpdate) {
        const int rc = writeOne("/bin/cp -f %s %s", UPDTShellQuote, kCollected, target, target, 0, cmd);
        if (rc != 0) {
            UPDT_LOG("Cmd [%s] fail, ret = %d [%m]", cmd, rc);
            return -1;
        }
        UPDT_LOG("checksum file updated by [%s]", cmd);
    }
    return syncPartition();
}

} // namespace

// Saves each carried image that is on the partition, and makes the backup
// durable before the partition is touched: the images, then the mark that
// names the running build and what was saved. An image the partition
// lacks has nothing to save (a restore then removes the new one); one that
// is there but cannot be saved fails the backup, since a restore would
// otherwise delete it. Every row is tried so that all failures are logged.
// The backup of an interrupted run is kept when it holds the last good set,
// and completed with the carried images it never looked at (the run that
// made it did not carry them, so the partition still holds the installed
// ones); anything else at the folder's name is removed first.
int UPDTBackupBootImages(const PATCHINFO *table, int count)
{
    const std::string dir = backupDir();
    if (UPDTVolumeRootKind(gSettings.volume) == UPDT_VOLUME_SHARED) {
        UPDT_LOG("%s may be changed by users other than root: no backup of the boot images there",
                 gSettings.volume);
        return -1;
    }
    BackupRecord kept;
    const bool keep = keepInterruptedBackup(table, count, &kept);
    struct stat st;
    char cmd[4096];
    // A system staged on the volume by an earlier update that ended (or was
    // cut off after its backup stopped counting) goes with the set the
    // partition holds now: that update's, not the running system's.
    if (!keep && stagedIdentity(&kept.staged, &kept.items))
        UPDT_LOG("boot partition 2 holds the set of the update staged on %s, not the running system's",
                 gSettings.volume);
    if (keep) {
        UPDT_LOG("keep %s of an interrupted update: the partition holds no set of its own to save",
                 UPDT_BACKUP_DIR);
    } else if (lstat(dir.c_str(), &st) == 0 && VLIBCExec("/bin/rm", "-rf", dir.c_str(), nullptr, nullptr) != 0) {
        UPDT_LOG("fail to remove %s", dir.c_str());
    }
    snprintf(cmd, sizeof cmd, "/bin/mkdir -p %s/%s", q(gSettings.volume).c_str(), UPDT_BACKUP_DIR);
    if (!keep && system(cmd) == 0) {
        // Whatever the umask gave the new folder, only root may write it.
        const vlib::Fd made(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made && fstat(made.get(), &st) == 0 && st.st_uid == 0)
            fchmod(made.get(), 0755);
    }
    const vlib::Fd folder = openBackupDir();
    if (!folder) {
        UPDT_LOG("fail to create %s.", UPDT_BACKUP_DIR);
        return -1;
    }
    int result = 0;
    bool added = false;
    for (int i = 0; i < count; i++) {
        const PATCHINFO &row = table[i];
        if (row.fneedupdate != 1 || kept.covers(row.name))
            continue;
        added = true;
        const std::string from = std::string(kMount) + "/" + row.name;
        if (lstat(from.c_str(), &st) != 0 && errno == ENOENT)
            continue;
        vlib::Replacement copy;
        if (UPDTCopyInto("cp -f %s %s", from.c_str(), (dir + "/" + row.name).c_str(), &copy, cmd) != 0 ||
            !copy.publish()) {
            UPDT_LOG("fail to backup images. %s", cmd);
            result = -1;
        }
    }
    if (keep && !added)
        return 0;
    if (result == 0 &&
        (!writeMark(folder.get(), table, count, kept) || VLIBCDirSync(gSettings.volume) != 0)) {
        UPDT_LOG("fail to backup images. sync %s", dir.c_str());
        result = -1;
    }
    return result;
}

int UPDTInstallBootImages(const PATCHINFO *table, int count, int smallUpdate)
{
    UPDT_SYSTEM_VERSION sys{};
    UPDT_PATCH_VERSION patch{};
    int err = -1;
    if (UPDTGetSystemVersion("/", &sys, &err) != 0) {
        UPDT_LOG("Failed to get sys (/) info");
        return err;
    }
    err = -1;
    if (UPDTGetPatchVersion(gSettings.patchDir, &patch, &err) != 0) {
        UPDT_LOG("Failed to get patch (%s) info", gSettings.patchDir);
        return err;
    }

    char cmd[4096];
    snprintf(cmd, sizeof cmd, "/bin/rm -f %s", kCollected);
    (void)system(cmd);

    UPDT_BOOT_ROOM room;
    const bool measured = measure(&room);
    const UPDT_BOOT_SET_SPACE space = UPDTBootSetSpace(
        table, count, smallUpdate, gSettings.emmcBoot, room, patchManifest(),
        [](const char *file) { return sizeOf(file); },
        [](const char *name) { return taken(std::string(kMount) + "/" + name); });
    std::vector<Write> writes;
    for (const UPDT_BOOT_WRITE &w : space.writes)
        writes.push_back({w.row, w.row->file, std::string(kMount) + "/" + w.row->file, w.need, w.freed});
    if (!measured || room.free >= space.need)
        return installWholeSet(table, count, smallUpdate, writes);
    if (!UPDTBootSetFits(room, space)) {
        UPDT_LOG(UPDT_BOOT_ROOM_SHORTAGE, kMount, static_cast<unsigned long long>(room.all),
                 static_cast<unsigned long long>(space.need - space.freed));
        UPDT_LOG("fail to install patch.");
        return -1;
    }
    UPDT_LOG("no room on %s for the new set beside the old one: the images are replaced one by one", kMount);
    return installOneByOne(table, count, smallUpdate, writes);
}

int VORNBootVerifyPatch(const char *dir)
{
    if (VLIBCChecksumVerify(dir) != 0) {
        UPDT_LOG_ROUTINE("VORNBootVerifyPatch", "fail to copy checksum file.");
        return -1;
    }
    return 0;
}

// Puts the saved set back, by the same rule as the install: with room for
// both sets all copies are written first and then renamed into place in
// table order (the manifest's row last), and the images the partition had
// none of before the update removed; without, those removals first and the
// images one by one. Only a whole backup this program made is restored
// from, and only images as it saved them.
int UPDTRestoreBootImages(const PATCHINFO *table, int count)
{
    int result = 0;
    const auto failed = [&](const PATCHINFO &row) {
        UPDT_LOG("Restore [%s] fail, remove it from vornboot", row.name);
        result = -1;
    };
    const vlib::Fd folder = openBackupDir();
    BackupRecord rec;
    const bool whole = folder && readMark(folder.get(), &rec);
    if (!whole)
        UPDT_LOG("no whole backup in %s to restore from", backupDir().c_str());
    UPDT_BOOT_ROOM room;
    const bool measured = measure(&room);
    std::vector<Write> copies;
    std::vector<const PATCHINFO *> removals;
    uint64_t need = 0;
    for (int i = 0; i < count && i < UPDT_PATCH_ROWS; i++) {
        const PATCHINFO &row = table[i];
        // What a kept backup holds of images this patch does not carry, an
        // interrupted run's patch did: it may have changed them.
        if (row.fneedupdate != 1 && !rec.covers(row.name)) {
            UPDT_LOG("Skip restoring [%s]", row.name);
            continue;
        }
        UPDT_LOG("Restoring [%s]", row.name);
        const std::string saved = backupDir() + "/" + row.name;
        const std::string target = std::string(kMount) + "/" + row.name;
        const auto it = rec.saved.find(row.name);
        struct stat st;
        if (!whole) {
            failed(row);
        } else if (!rec.covers(row.name)) {
            UPDT_LOG("the backup holds no [%s]", row.name);
            failed(row);
        } else if (it == rec.saved.end() && lstat(target.c_str(), &st) != 0 && errno == ENOENT) {
            UPDT_LOG("No [%s] to restore: the partition had none before the update", row.name);
        } else if (it == rec.saved.end()) {
            removals.push_back(&row);
        } else if (fingerprintOf(folder.get(), row.name) != it->second) {
            UPDT_LOG("the saved [%s] is not the one the backup made", row.name);
            failed(row);
        } else {
            copies.push_back({&row, saved, target, UPDTBootFootprint(room, sizeOf(saved)), taken(target)});
            need += copies.back().need;
        }
    }
    const auto remove = [&] {
        bool emptied = false;
        for (const PATCHINFO *row : removals)
            emptied = UPDTEmptyBeforeRemoval(std::string(kMount) + "/" + row->name) || emptied;
        if (emptied && VLIBCDirSync(kMount) != 0)
            result = -1;
        for (const PATCHINFO *row : removals) {
            const std::string target = std::string(kMount) + "/" + row->name;
            const int rc = unlink(target.c_str());
            UPDT_LOG("Removing file [%s], result[%d]", target.c_str(), rc);
            if (rc != 0)
                failed(*row);
        }
    };
    char cmd[4096];
    if (!measured || room.free >= need) {
        std::vector<std::pair<std::string, std::string>> targets;
        for (const Write &c : copies)
            targets.emplace_back(c.from, c.target);
        std::vector<vlib::Replacement> temps(copies.size());
        if (!beginEmpty(targets, &temps))
            result = -1;
        for (size_t i = 0; i < copies.size(); i++) {
            const int rc = UPDTCopyInto("/bin/cp -f %s %s", copies[i].from.c_str(), copies[i].target.c_str(),
                                        &temps[i], cmd, UPDTShellResult, doubleQuoted);
            UPDT_LOG("Copying file [%s] as [%s], result[%d]", copies[i].from.c_str(), copies[i].target.c_str(), rc);
            if (rc != 0)
                failed(*copies[i].row);
        }
        std::vector<vlib::Replacement *> set;
        for (vlib::Replacement &t : temps)
            if (t.pending())
                set.push_back(&t);
        if (!UPDTReplaceSet(set, kMount))
            result = -1;
        for (size_t i = 0; i < copies.size(); i++)
            if (temps[i].pending())
                failed(*copies[i].row);
        remove();
    } else {
        UPDT_LOG("no room on %s for the saved set beside the new one: the images are put back one by one", kMount);
        remove();
        shrinkingFirst(&copies);
        for (size_t i = 0; i < copies.size(); i++) {
            const Write &c = copies[i];
            const int rc =
                writeOne("/bin/cp -f %s %s", doubleQuoted, c.from, c.target, c.target, stillNeeded(copies, i + 1), cmd);
            UPDT_LOG("Copying file [%s] as [%s], result[%d]", c.from.c_str(), c.target.c_str(), rc);
            if (rc != 0)
                failed(*c.row);
        }
    }
    if (VLIBCDirSync(kMount) != 0)
        result = -1;
    return result;
}

void UPDTClearBoot2Temporaries(void)
{
    UPDTClearTemporaries(kMount, {"zImage", "rd.gz", "vendor", "vender", "grub_cksum.vorn", "hda1.tgz", "updater",
                                  "VERSION", UPDT_MANIFEST, "bios.ROM"});
    UPDTClearSetAside(kMount, {"zImage", "rd.gz", "vendor", "vender", "grub_cksum.vorn", "hda1.tgz", "updater",
                               "VERSION", UPDT_MANIFEST, "bios.ROM"});
}

void UPDTDropBackupMark(void)
{
    const vlib::Fd folder = openBackupDir();
    if (folder && ((unlinkat(folder.get(), kBackupComplete, 0) != 0 && errno != ENOENT) || syncfs(folder.get()) != 0))
        UPDT_LOG("fail to remove %s [%m]", backupMark().c_str());
}

void UPDTRemoveBackupFolder(void)
{
    // Where others may rename root's entries, no backup was made.
    if (UPDTVolumeRootKind(gSettings.volume) == UPDT_VOLUME_SHARED)
        return;
    const std::string dir = backupDir();
    const int rc = VLIBCExec("/bin/rm", "-rf", dir.c_str(), nullptr, nullptr);
    if (rc != 0)
        UPDT_LOG("fail to remove %s [%d]", dir.c_str(), rc);
}

UPDT_BACKUP_SET UPDTBackupSetOwner(void)
{
    const vlib::Fd folder = openBackupDir();
    BackupRecord rec;
    if (!folder || !readMark(folder.get(), &rec) || rec.staged.empty())
        return UPDT_BACKUP_RUNNING_SET;
    std::string manifest;
    std::map<std::string, std::string> items;
    return stagedIdentity(&manifest, &items) && manifest == rec.staged && items == rec.items
               ? UPDT_BACKUP_STAGED_SET
               : UPDT_BACKUP_STAGED_SET_CHANGED;
}

std::string UPDTStagedItemIdentity(int dirfd, const char *name)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return "";
    char text[128];
    snprintf(text, sizeof text, "%llu %lld %lld.%09ld", static_cast<unsigned long long>(st.st_ino),
             static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    return text;
}

bool UPDTEarlierStagedItems(std::map<std::string, std::string> *items)
{
    const vlib::Fd folder = openBackupDir();
    BackupRecord rec;
    if (!folder || !readMark(folder.get(), &rec) || rec.build != installedBuild() || rec.staged.empty())
        return false;
    *items = rec.items;
    return true;
}
