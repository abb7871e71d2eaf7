// Staging of the new system on the data volume: the root archive moved or
// decompressed with its manifest line, and the package set, index database
// and hardware pack image moved beside it, for the next boot to install.
#include "postaction.h"
#include "bootimages.h"
#include "updater.h"
#include "log.h"
#include "vlib.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr char kUnit[] = "updater";
constexpr long long kSpaceMargin = 10239; // KiB beyond the requirement

// The decompression child, with the shell and xz it starts in a process
// group of its own: the whole group is killed and the child reaped unless it
// was waited for.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    // waitpid without blocking: the child's pid once it ended (and is then
    // no longer owned), 0 while it runs, -1 on error.
    pid_t poll(int *status)
    {
        const pid_t r = waitpid(pid_, status, WNOHANG);
        if (r == pid_)
            pid_ = -1;
        return r;
    }

private:
    pid_t pid_;
};

// In the decompression child, before it starts anything: it lives no
// longer than the updater and holds nothing of the updater's. It keeps none
// of the updater's descriptors (the run lock among them, which thus ends
// with the updater), makes a process group of its own for the shell and xz,
// and has the kernel tell it when the updater ends, on which it kills that
// whole group: a later run never finds an orphan still writing.
void followTheUpdater(pid_t updater)
{
    closelog();
    close_range(3, ~0U, 0);
    setpgid(0, 0);
    signal(SIGTERM, [](int) { kill(0, SIGKILL); });
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != updater)
        kill(0, SIGKILL);
}

// Puts the process back in the directory it was in when made.
class CwdKeeper {
public:
    CwdKeeper() : fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    CwdKeeper(const CwdKeeper &) = delete;
    CwdKeeper &operator=(const CwdKeeper &) = delete;
    ~CwdKeeper() { restore(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }
    bool restore()
    {
        if (!fd_)
            return true;
        const bool ok = fchdir(fd_.get()) == 0;
        const int saved = errno;
        fd_.reset();
        errno = saved;
        return ok;
    }

private:
    vlib::Fd fd_;
};

struct PipeCloser {
    void operator()(FILE *fp) const { VLIBCPclose(fp); }
};

template <size_t N, typename... Args>
bool format(char (&buf)[N], const char *fmt, Args... args)
{
    const int n = snprintf(buf, N, fmt, args...);
    return n >= 0 && static_cast<size_t>(n) < N;
}

std::string q(const char *value)
{
    return UPDTShellQuote(value);
}

bool exists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// Sum of the four extract sizes (KiB), saturated instead of overflowing.
long long requiredKiB(const UPDT_PATCH_VERSION *patch)
{
    long long sum = 0;
    for (long long part : {patch->extractsize, patch->packageextractsize, patch->indexdbextractsize,
                           patch->vornhdpackimgextractsize})
        if (__builtin_add_overflow(sum, part, &sum))
            sum = part > 0 ? LLONG_MAX : LLONG_MIN;
    return sum;
}

// Decompression is chosen when the volume has room for the unpacked patch.
bool roomToDecompress(const char *volume, const UPDT_PATCH_VERSION *patch)
{
    const long long required = requiredKiB(patch);
    if (required <= 0) {
        UPDT_LOG("Bad parameters %lld", required);
        return false;
    }
    struct statfs fs;
    if (statfs(volume, &fs) != 0) {
        UPDT_LOG("Failed to statfs %s [%m]", volume);
        return false;
    }
    const unsigned long long freeKiB =
        static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize) / 1024;
    const unsigned long long needed = static_cast<unsigned long long>(required);
    if (freeKiB <= needed + kSpaceMargin) {
        UPDT_LOG("Require %llu KB > free space %llu KB", needed + kSpaceMargin + 1, freeKiB);
        return false;
    }
    return true;
}

// Share of the decompression done, 0 to 70 of the stage: a patch that
// understates its extract size reaches 70 early and stays there, so that the
// progress never runs past the step's range and back.
int decompressProgress(long long written, long long extractKiB)
{
    if (extractKiB <= 0)
        return 0;
    const long long percent = written / 1024 * 100 / extractKiB;
    return static_cast<int>(std::min(percent * 7 / 10, 70LL));
}

// Waits a second, or less when the process behind pidfd ends first. Without
// a pidfd (kernels before 5.3) it waits the whole second.
void waitForEnd(const vlib::Fd &pidfd)
{
    struct pollfd child = {pidfd.get(), POLLIN, 0};
    poll(pidfd ? &child : nullptr, pidfd ? 1 : 0, 1000);
}

// Begins the replacement of a file the stage writes in the volume root
// (dir). Where only root may write there, under the fixed temporary name,
// as under the boot partitions' lock; where others may add names, a user's
// file may stand at any name fixed in advance, so the file is made under a
// name that no one can take first (the clearing of leftovers knows both).
bool beginStagedFile(vlib::Replacement *out, const std::string &dir, const char *path)
{
    return UPDTVolumeRootKind(dir.c_str()) == UPDT_VOLUME_PRIVATE ? out->beginFixed(path, 0644)
                                                                   : out->begin(path, 0644);
}

// "xz -cd" of the archive into staged in a child, polled once a second and
// as soon as it ends. The archive grows under a temporary name and takes the
// final one once it is whole and durable.
bool decompress(const char *source, const char *volume, const char *staged, long long extractKiB)
{
    UPDT_LOG("Decompress hda1.tgz to VornUpgrade.tar");
    vlib::Replacement out;
    const bool begun = beginStagedFile(&out, volume, staged);
    // The temporary file named as made, or in its fixed form when it could
    // not be made.
    const std::string temp = begun ? out.temp() : UPDTFixedTemporary(staged);
    char cmd[4096];
    if (!format(cmd, "/usr/bin/xz -cd %s > %s", q(source).c_str(), q(temp.c_str()).c_str()) || !begun) {
        UPDT_LOG("UPDTExecute(%s) fail.", cmd);
        return false;
    }
    const char *target = out.temp();
    const pid_t updater = getpid();
    const pid_t pid = VLIBCProcForkCloseIO();
    if (pid < 0) {
        UPDT_LOG("VLIBCProcFork fail[0x%04X %s:%d]", VLIBCErrGet(), updt_err_file(), VLIBCErrGetLine());
        return false;
    }
    if (pid == 0) {
        followTheUpdater(updater);
        if (UPDTExecute(cmd) == 0)
            _exit(0);
        UPDT_LOG("UPDTExecute(%s) fail.", cmd);
        _exit(1);
    }
    Child child(pid);
    const vlib::Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

    long long size = 0;
    int status = 0;
    for (;;) {
        const pid_t r = child.poll(&status);
        if (r == pid)
            break;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        struct stat st;
        if (stat(target, &st) == 0)
            size = st.st_size;
        else if (errno != ENOENT)
            UPDT_LOG("failed to stat %s, err=%m", target);
        UPDTSetProgress('C', decompressProgress(size, extractKiB));
        waitForEnd(pidfd);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.commit();
}

// "/bin/mv -f" with its two operands. Where others may add names to the
// volume root, "-T" too: a directory someone put at the target name after
// it was cleared never receives the item.
bool moveCommand(char (&cmd)[4096], bool sticky, const std::string &from, const std::string &to)
{
    return format(cmd, "/bin/mv -f %s%s %s", sticky ? "-T " : "", from.c_str(), to.c_str());
}

// Whether what stands at a staged name is root's own item: a directory of
// root's, or a regular file of root's with no other name.
bool ownItem(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && st.st_uid == 0 &&
           (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1));
}

// Makes room at a staged name for what is to be placed there: what a
// rename would not simply replace (a directory, into which "mv" would move
// the item, or anything in place of a directory) is removed, whoever put it
// there. False when something stays.
bool clearStagedName(const char *volume, const char *name, bool directory)
{
    const std::string path = std::string(volume) + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!directory && !S_ISDIR(st.st_mode))
        return true;
    return VLIBCFixedRemove(path.c_str()) == 0;
}

// The manifest of what was staged before goes first (only the program's
// own; anything else there is replaced at the end): until this run's
// system is whole, nothing staged is installable.
bool withdrawManifest(const char *volume)
{
    const std::string path = std::string(volume) + "/" + VLIB_CHECKSUM_MANIFEST;
    if (!clearStagedName(volume, VLIB_CHECKSUM_MANIFEST, false))
        return false;
    if (ownItem(path.c_str()) && (unlink(path.c_str()) != 0 || VLIBCDirSync(volume) != 0)) {
        UPDT_LOG("fail to withdraw %s [%m]", path.c_str());
        return false;
    }
    return true;
}

// The record a run writes in the patch directory, durably, before it moves
// the root archive out to the volume: what identifies the moved file, so
// that a later run takes back this patch's archive only, never one that an
// earlier update staged. It goes once the archive is back in the patch or
// the run completes.
constexpr char kMovedRecord[] = ".hda1.tgz.moved";

std::string movedRecord(const char *patchDir)
{
    return std::string(patchDir) + "/" + kMovedRecord;
}

// Size, modification time, device and inode of the archive about to move:
// a rename keeps them all, "mv" to another file system all but the last
// two. Written at its name directly: until it is whole and durable the
// archive has not moved, so a record cut short stands for nothing.
bool recordMove(const char *patchDir, const char *archive)
{
    const std::string path = movedRecord(patchDir);
    struct stat st;
    char line[160];
    unlink(path.c_str());
    const vlib::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd || lstat(archive, &st) != 0 ||
        !format(line, "%lld %lld %ld %llu %llu\n", static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec),
                static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)) ||
        write(fd.get(), line, strlen(line)) != static_cast<ssize_t>(strlen(line)) || fsync(fd.get()) != 0 ||
        VLIBCDirSync(patchDir) != 0) {
        UPDT_LOG("fail to record the move of %s in %s [%m]", archive, path.c_str());
        return false;
    }
    return true;
}

// Whether this patch's record names the file at staged.
bool recordedMove(const char *patchDir, const char *staged)
{
    const std::string path = movedRecord(patchDir);
    struct stat rec, st;
    long long size = 0, seconds = 0;
    long nanoseconds = 0;
    unsigned long long device = 0, inode = 0;
    // Only a record of root's, in the patch directory root made.
    if (lstat(path.c_str(), &rec) != 0 || !S_ISREG(rec.st_mode) || rec.st_uid != 0 || rec.st_nlink != 1)
        return false;
    const vlib::File in(fopen(path.c_str(), "re"));
    return in &&
           fscanf(in.get(), "%lld %lld %ld %llu %llu", &size, &seconds, &nanoseconds, &device, &inode) == 5 &&
           lstat(staged, &st) == 0 && st.st_size == size && st.st_mtim.tv_sec == seconds &&
           st.st_mtim.tv_nsec == nanoseconds && (st.st_dev != device || st.st_ino == inode);
}

// The patch manifest's line for the root archive.
bool archiveEntry(const char *patchDir, VLIB_CHECKSUM_ENTRY *entry)
{
    char manifest[4096], line[VLIB_CHECKSUM_LINE_MAX];
    if (!format(manifest, "%s/%s", patchDir, VLIB_CHECKSUM_MANIFEST))
        return false;
    const vlib::File in(fopen(manifest, "re"));
    while (in && fgets(line, sizeof line, in.get()) && line[0] != '#')
        if (VLIBCChecksumEntryParse(line, entry) == 0 && strcmp(entry->szName, "hda1.tgz") == 0)
            return true;
    return false;
}

// Whether the file at staged is the archive the patch's manifest lists:
// its size, its sample and its checksum.
bool manifestVouches(const char *patchDir, const char *staged)
{
    VLIB_CHECKSUM_ENTRY e;
    struct stat st;
    if (!archiveEntry(patchDir, &e) || lstat(staged, &st) != 0 || atoll(e.szSize) != st.st_size)
        return false;
    long position = strtol(e.szPosition, nullptr, 10), sum = 0, size = 0;
    if (position < 0 || VLIBCChecksumSample(staged, &position, &sum, &size) != 0 ||
        sum != strtol(e.szSample, nullptr, 10))
        return false;
    const std::unique_ptr<FILE, PipeCloser> out(
        VLIBCPopen("/usr/bin/cksum", "r", "-o", "3", staged, static_cast<const char *>(nullptr)));
    char line[512], word[512], sizeWord[512];
    return out && VLIBCProcFgets(line, sizeof line, out.get()) &&
           sscanf(line, "%511s %511s", word, sizeWord) == 2 && strcmp(word, e.szSum) == 0 &&
           strcmp(sizeWord, e.szSize) == 0;
}

// Whether the archive staged at path is this patch's own: one this patch's
// run moved out (its record says so), or the one the patch's manifest
// lists.
bool patchsOwnArchive(const char *patchDir, const char *path)
{
    return recordedMove(patchDir, path) || manifestVouches(patchDir, path);
}

bool writeManifest(const char *staged, const char *volume)
{
    if (UPDTWriteStagedChecksum(staged))
        return true;
    UPDT_LOG("Failed to write checksum of %s under %s", staged, volume);
    return false;
}

// Stages the root archive: the staged file's path in staged. Its manifest
// comes last, once every item is beside it.
bool stageArchive(const char *patchDir, const char *volume, const UPDT_PATCH_VERSION *patch,
                  int forceDecompress, bool sticky, char (&staged)[4096])
{
    char source[4096];
    if (!format(source, "%s/hda1.tgz", patchDir) || !withdrawManifest(volume))
        return false;
    if (forceDecompress || roomToDecompress(volume, patch)) {
        if (!format(staged, "%s/%s", volume, UPDT_STAGED_TAR) ||
            !clearStagedName(volume, UPDT_STAGED_TAR, false) || !decompress(source, volume, staged, patch->extractsize))
            return false;
    } else {
        UPDT_LOG("Move hda1.tgz to %s", UPDT_STAGED_TGZ);
        char cmd[4096];
        const bool built = moveCommand(cmd, sticky, q(patchDir) + "/hda1.tgz", q(volume) + "/" + UPDT_STAGED_TGZ);
        if (!built || !format(staged, "%s/%s", volume, UPDT_STAGED_TGZ) ||
            !clearStagedName(volume, UPDT_STAGED_TGZ, false) || !recordMove(patchDir, source) ||
            UPDTExecute(cmd) != 0) {
            UPDT_LOG("UPDTExecute(%s) fail.", cmd);
            return false;
        }
    }
    return true;
}

// Makes everything written to the volume durable.
bool syncVolume(const char *volume)
{
    const vlib::Fd fd(open(volume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || syncfs(fd.get()) != 0) {
        UPDT_LOG("Failed to sync %s [%m]", volume);
        return false;
    }
    return true;
}

// Moves one item of the patch beside the archive: true when it is staged or
// the patch has none.
bool moveItem(const char *patchDir, const char *volume, const char *item, const char *name, bool sticky)
{
    char path[4096], cmd[4096];
    struct stat st;
    if (!format(path, "%s/%s", patchDir, item) || lstat(path, &st) != 0)
        return true;
    if (!clearStagedName(volume, name, S_ISDIR(st.st_mode)) ||
        !moveCommand(cmd, sticky, q(patchDir) + "/" + item, q(volume) + "/" + name) || UPDTExecute(cmd) != 0) {
        UPDT_LOG("mv %s to %s/%s fail.", item, volume, name);
        return false;
    }
    return true;
}

// The staged names that hold an item moved from the patch, with the
// patch's own name for it.
struct MovedItem {
    const char *staged;
    const char *item; // NULL: made by the stage, never the only copy
};
constexpr MovedItem kStagedNames[] = {{UPDT_STAGED_TAR, nullptr},
                                      {UPDT_STAGED_TGZ, "hda1.tgz"},
                                      {UPDT_STAGED_PACKAGES, "packages"},
                                      {UPDT_STAGED_INDEXDB, "indexdb.txz"},
                                      {UPDT_STAGED_HDPACK, "vornhdpack_img.txz"}};

// Puts a staged item back into the patch directory (by rename, or by "mv"
// when the two are on different file systems).
bool putBack(const char *staged, const char *original)
{
    if (rename(staged, original) == 0)
        return true;
    return errno == EXDEV && VLIBCExec("/bin/mv", "-f", staged, original, nullptr) == 0;
}

// Whether the staged item at path is the only copy of the patch's item:
// root's own, and patchDir no longer holds one (its path there in
// original); a root archive only when it is this patch's own. It goes
// back, never away.
bool onlyCopy(const char *path, const char *patchDir, const char *item, char (&original)[4096])
{
    return item && format(original, "%s/%s", patchDir, item) && !exists(original) && ownItem(path) &&
           (strcmp(item, "hda1.tgz") != 0 || patchsOwnArchive(patchDir, path));
}

// Moves back into patchDir every staged item that is the only copy of the
// patch's (only where no one else can have put one of theirs in its place
// meanwhile); false when one stays out.
bool putBackMoved(const char *volumeDir, const char *patchDir)
{
    bool all = true, any = false, archive = false;
    for (const MovedItem &n : kStagedNames) {
        char path[4096], original[4096];
        if (!format(path, "%s/%s", volumeDir, n.staged) || !exists(path) ||
            !onlyCopy(path, patchDir, n.item, original))
            continue;
        if (putBack(path, original)) {
            UPDT_LOG("%s put back as %s", path, original);
            any = true;
            archive = archive || strcmp(n.staged, UPDT_STAGED_TGZ) == 0;
        } else {
            UPDT_LOG("fail to put %s back as %s [%m]", path, original);
            all = false;
        }
    }
    if (any && VLIBCDirSync(patchDir) != 0) {
        UPDT_LOG("Failed to sync %s [%m]", patchDir);
        return false;
    }
    // The archive is back for good: the record of its move has served.
    if (archive)
        UPDTForgetMovedArchive(patchDir);
    return all;
}

// The system an earlier update staged, kept while this run stages its own
// over it: what of it this run replaces (the names for which the patch
// holds an item, the archive's with the manifest) waits under its kept
// name until this run's system is staged whole, and comes back if it is
// not.
class EarlierStaged {
public:
    EarlierStaged(const char *volumeDir, const char *patchDir) : volume_(volumeDir), patch_(patchDir) {}
    EarlierStaged(const EarlierStaged &) = delete;
    EarlierStaged &operator=(const EarlierStaged &) = delete;

    // Sets aside what this run replaces; false when some of it stays.
    bool setAside()
    {
        // The manifest first, whatever the patch carries: what is left
        // staged while the others go aside is not installable.
        const bool archive = exists((patch_ + "/hda1.tgz").c_str());
        names_.push_back(VLIB_CHECKSUM_MANIFEST);
        for (const MovedItem &n : kStagedNames)
            if (n.item ? exists((patch_ + "/" + n.item).c_str()) : archive)
                names_.push_back(n.staged);
        dropKept();
        bool all = true;
        for (const std::string &name : names_) {
            const std::string path = volume_ + "/" + name, kept = UPDTKeptName(path);
            if (!exists(path.c_str()))
                continue;
            if (exists(kept.c_str())) {
                UPDT_LOG("%s is not the program's own: %s is not set aside over it", kept.c_str(), path.c_str());
                all = false;
            } else if (rename(path.c_str(), kept.c_str()) != 0) {
                UPDT_LOG("fail to set %s aside [%m]", path.c_str());
                all = false;
            } else {
                aside_.push_back(name);
            }
        }
        staging_ = VLIBCDirSync(volume_.c_str()) == 0 && all;
        return staging_;
    }
    // This run's items are staged beside the earlier archive (the patch
    // carries none): the earlier manifest, which vouches for that archive,
    // comes back last. False when it cannot.
    bool keepManifest()
    {
        const std::string path = volume_ + "/" + VLIB_CHECKSUM_MANIFEST, kept = UPDTKeptName(path);
        const auto aside = std::find(aside_.begin(), aside_.end(), VLIB_CHECKSUM_MANIFEST);
        if (aside == aside_.end())
            return true;
        if (exists(path.c_str()) || rename(kept.c_str(), path.c_str()) != 0) {
            UPDT_LOG("fail to put %s back as %s [%m]", kept.c_str(), path.c_str());
            return false;
        }
        aside_.erase(aside);
        names_.erase(std::find(names_.begin(), names_.end(), VLIB_CHECKSUM_MANIFEST));
        return true;
    }
    // This run's system is staged: the earlier one goes.
    void drop() { dropKept(); }
    // This run's system is not: what it placed goes (its moved items back
    // into the patch), and the earlier system comes back.
    void bringBack()
    {
        // Until all of the earlier system is aside, what stands at the
        // staged names is still its own. Once it is, this run's manifest
        // goes first and the earlier one comes back last.
        const std::string manifest = volume_ + "/" + VLIB_CHECKSUM_MANIFEST;
        const bool replaced = std::find(names_.begin(), names_.end(), VLIB_CHECKSUM_MANIFEST) != names_.end();
        if (staging_ && replaced && ownItem(manifest.c_str()) && VLIBCFixedRemove(manifest.c_str()) != 0)
            UPDT_LOG("fail to take %s back [%m]", manifest.c_str());
        for (const MovedItem &n : staging_ ? kStagedNames : std::span<const MovedItem>{}) {
            char path[4096], original[4096];
            if (std::find(names_.begin(), names_.end(), n.staged) == names_.end() ||
                !format(path, "%s/%s", volume_.c_str(), n.staged) || !exists(path))
                continue;
            if (onlyCopy(path, patch_.c_str(), n.item, original) ? !putBack(path, original)
                                                                 : VLIBCFixedRemove(path) != 0)
                UPDT_LOG("fail to take %s back [%m]", path);
        }
        VLIBCDirSync(patch_.c_str());
        for (auto name = aside_.rbegin(); name != aside_.rend(); ++name) {
            const std::string path = volume_ + "/" + *name, kept = UPDTKeptName(path);
            if (exists(kept.c_str()) && (VLIBCFixedRemove(path.c_str()) != 0 || rename(kept.c_str(), path.c_str()) != 0))
                UPDT_LOG("fail to put %s back as %s [%m]", kept.c_str(), path.c_str());
        }
        if (VLIBCDirSync(volume_.c_str()) != 0)
            UPDT_LOG("Failed to sync %s [%m]", volume_.c_str());
    }

private:
    // What stands at the kept names, when it is the program's own: the
    // manifest first and durably, so that a run cut off in between leaves
    // nothing a later run would bring back.
    void dropKept()
    {
        std::vector<std::string> kept;
        for (const std::string &name : names_)
            if (UPDTProgramsOwn(UPDTKeptName(volume_ + "/" + name)))
                kept.push_back(UPDTKeptName(volume_ + "/" + name));
        if (!kept.empty() && kept.front() == UPDTKeptName(volume_ + "/" + VLIB_CHECKSUM_MANIFEST)) {
            UPDTRemoveNames({kept.front()}, volume_.c_str());
            VLIBCDirSync(volume_.c_str());
            kept.erase(kept.begin());
        }
        UPDTRemoveNames(kept, volume_.c_str());
    }

    std::string volume_, patch_;
    std::vector<std::string> names_; // what this run's system replaces
    std::vector<std::string> aside_; // of them, what this run set aside
    bool staging_ = false;           // all of it is aside: this run stages
};

} // namespace

int UPDTPostAction(const char *patchDir, const char *volumeDir, const UPDT_PATCH_VERSION *patch,
                   int forceDecompress)
{
    const UPDT_VOLUME_ROOT root = UPDTVolumeRootKind(volumeDir);
    if (root == UPDT_VOLUME_SHARED) {
        UPDT_LOG("%s may be changed by users other than root: nothing is staged there", volumeDir);
        UPDT_LOG("Fail to move/extract hda1 and packages!!");
        return 26;
    }
    const bool sticky = root == UPDT_VOLUME_STICKY;
    if (!UPDTBringBackSetAside(volumeDir, patchDir)) {
        UPDT_LOG("Fail to move/extract hda1 and packages!!");
        return 26;
    }
    UPDTClearStagedLeftovers(volumeDir);
    // The system an earlier update staged goes with the set on boot
    // partition 2: it stays until this run's is staged whole. Else what an
    // interrupted run moved out of the patch is staged again from the
    // patch, with a manifest that vouches for it.
    const bool keepEarlier = UPDTBackupSetOwner() == UPDT_BACKUP_STAGED_SET;
    EarlierStaged earlier(volumeDir, patchDir);
    if (keepEarlier ? !earlier.setAside() : !putBackMoved(volumeDir, patchDir)) {
        if (keepEarlier)
            earlier.bringBack();
        UPDT_LOG("Fail to move/extract hda1 and packages!!");
        return 26;
    }
    char archive[4096], staged[4096];
    const bool withArchive = format(archive, "%s/hda1.tgz", patchDir) && exists(archive);
    bool ok = !withArchive || stageArchive(patchDir, volumeDir, patch, forceDecompress, sticky, staged);
    if (ok) {
        UPDTSetProgress('C', 70);
        // Nothing counts as staged before it is durable: the archive, the
        // moved items (moved by rename, or copied when the patch sits on
        // another file system) and last the manifest, which makes the
        // system installable only once it is whole.
        ok = moveItem(patchDir, volumeDir, "packages", UPDT_STAGED_PACKAGES, sticky) &&
             moveItem(patchDir, volumeDir, "indexdb.txz", UPDT_STAGED_INDEXDB, sticky) &&
             moveItem(patchDir, volumeDir, "vornhdpack_img.txz", UPDT_STAGED_HDPACK, sticky) &&
             syncVolume(volumeDir) &&
             (withArchive ? writeManifest(staged, volumeDir) : !keepEarlier || earlier.keepManifest()) &&
             syncVolume(volumeDir);
    }
    if (!ok) {
        if (keepEarlier)
            earlier.bringBack();
        else
            UPDTRemoveStagedFiles(volumeDir, patchDir);
        UPDT_LOG("Fail to move/extract hda1 and packages!!");
        return 26;
    }
    if (keepEarlier)
        earlier.drop();
    UPDTSetProgress('C', 100);
    UPDT_LOG("==== Finish updater post-action ====");
    return 0;
}

int UPDTWriteStagedChecksum(const char *path)
{
    char cwd[4096];
    CwdKeeper keeper;
    if (!keeper || !getcwd(cwd, sizeof cwd)) {
        UPDT_LOG("Failed to getcwd [%m]");
        return 0;
    }
    const char *slash = strrchr(path, '/');
    const std::string dir = !slash ? "." : slash == path ? "/" : std::string(path, slash);
    const std::string name = slash ? slash + 1 : path;
    if (dir.size() > 255 || name.size() > 255) {
        errno = ENAMETOOLONG;
        UPDT_LOG("Failed to strdup [%m]");
        return 0;
    }
    if (chdir(dir.c_str()) != 0) {
        UPDT_LOG("Failed to chdir [%m]");
        return 0;
    }
    struct stat st;
    if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        UPDT_LOG("%s not exists!", path);
        return 0;
    }

    const std::unique_ptr<FILE, PipeCloser> out(
        VLIBCPopen("/usr/bin/cksum", "r", "-o", "3", name.c_str(), static_cast<const char *>(nullptr)));
    char last[256] = "", line[256];
    while (out && VLIBCProcFgets(line, sizeof line, out.get()))
        snprintf(last, sizeof last, "%.*s", static_cast<int>(strcspn(line, "\n")), line);
    // No output at all would give a manifest line without its checksum.
    if (!out || !last[0]) {
        UPDT_LOG("cksum popen failed!");
        return 0;
    }
    long position = -1, sum = 0, size = 0;
    if (VLIBCChecksumSample(name.c_str(), &position, &sum, &size) != 0) {
        UPDT_LOG("Failed to calculate checksum of %s", path);
        return 0;
    }
    char manifestPath[256], entry[256];
    const bool named = format(manifestPath, "%s/checksum.vorn", dir.c_str());
    vlib::Replacement manifest;
    if (!named || !beginStagedFile(&manifest, ".", manifestPath)) {
        UPDT_LOG("Failed to open file %s", manifestPath);
        return 0;
    }
    // A manifest cut short would be reported as staged and then refused at
    // the next boot, so a short write fails here; the old manifest stays
    // until the new one is whole and durable.
    const bool whole = format(entry, "%s %ld %ld\n", last, size + position, sum);
    const size_t len = strlen(entry);
    if (!whole || write(manifest.fd(), entry, len) != static_cast<ssize_t>(len)) {
        UPDT_LOG("writing unequal bytes to file");
        return 0;
    }
    // Taking its name is the manifest's creation under that name.
    if (!manifest.commit()) {
        UPDT_LOG("Failed to open file %s", manifestPath);
        return 0;
    }
    if (!keeper.restore()) {
        UPDT_LOG("Failed to chdir back to %s [%m]", cwd);
        return 0;
    }
    UPDT_LOG("checksum of %s is written", path);
    return 1;
}

void UPDTRemoveStagedFiles(const char *volumeDir, const char *patchDir)
{
    const bool mayPutBack = patchDir && UPDTVolumeRootKind(volumeDir) != UPDT_VOLUME_SHARED;
    if (mayPutBack)
        putBackMoved(volumeDir, patchDir);
    for (const MovedItem &n : kStagedNames) {
        char path[4096], original[4096];
        if (!format(path, "%s/%s", volumeDir, n.staged) || !exists(path) ||
            (mayPutBack && onlyCopy(path, patchDir, n.item, original)))
            continue;
        if (strcmp(n.staged, UPDT_STAGED_PACKAGES) == 0) {
            if (VLIBCExec("/bin/rm", "-rf", path, nullptr, nullptr) != 0)
                UPDT_LOG("remove %s fail [%m]", path);
        } else if (unlink(path) != 0) {
            UPDT_LOG("unlink %s fail [%m]", path);
        }
    }
    if (UPDTVolumeRootKind(volumeDir) != UPDT_VOLUME_SHARED) {
        UPDTClearTemporaries(volumeDir, {UPDT_STAGED_TAR, "checksum.vorn"});
        UPDTClearSetAside(volumeDir, {UPDT_STAGED_TAR, UPDT_STAGED_TGZ, UPDT_STAGED_PACKAGES, UPDT_STAGED_INDEXDB,
                                      UPDT_STAGED_HDPACK, "checksum.vorn"});
    }
}

bool UPDTCopyStagedArchive(const char *patchDir, const char *volumeDir)
{
    char archive[4096], staged[4096];
    if (!format(archive, "%s/hda1.tgz", patchDir) || !format(staged, "%s/%s", volumeDir, UPDT_STAGED_TGZ))
        return false;
    UPDTClearTemporaries(patchDir, {"hda1.tgz"});
    if (exists(archive))
        return true;
    struct stat st;
    if (!ownItem(staged) || lstat(staged, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The size the patch's manifest gives the archive.
    VLIB_CHECKSUM_ENTRY entry;
    if (!archiveEntry(patchDir, &entry) || atoll(entry.szSize) != static_cast<long long>(st.st_size)) {
        UPDT_LOG("%s is not the archive the patch's manifest vouches for", staged);
        return false;
    }
    char cmd[4096];
    vlib::Replacement copy;
    if (UPDTCopyInto("/bin/cp -f %s %s", staged, archive, &copy, cmd) != 0 || !copy.publish() ||
        VLIBCDirSync(patchDir) != 0) {
        UPDT_LOG("fail to copy %s as %s", staged, archive);
        return false;
    }
    UPDT_LOG("%s copied back as %s for boot partition 2", staged, archive);
    return true;
}

bool UPDTStagedInstallable(const char *volumeDir)
{
    const std::string v = std::string(volumeDir) + "/";
    return exists((v + VLIB_CHECKSUM_MANIFEST).c_str()) &&
           (exists((v + UPDT_STAGED_TAR).c_str()) || exists((v + UPDT_STAGED_TGZ).c_str()));
}

bool UPDTWithdrawStaged(const char *volumeDir)
{
    if (!UPDTStagedInstallable(volumeDir))
        return true;
    const std::string manifest = std::string(volumeDir) + "/" + VLIB_CHECKSUM_MANIFEST;
    // Only the staging's own manifest: a file of root's with no other name.
    if (!ownItem(manifest.c_str()) || unlink(manifest.c_str()) != 0 || VLIBCDirSync(volumeDir) != 0) {
        UPDT_LOG("fail to withdraw %s [%m]", manifest.c_str());
        return false;
    }
    UPDT_LOG("%s withdrawn: the archive staged beside it could not be taken back", manifest.c_str());
    return true;
}

bool UPDTBringBackSetAside(const char *volumeDir, const char *patchDir)
{
    std::map<std::string, std::string> items;
    const vlib::Fd volume(open(volumeDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string keptManifest = UPDTKeptName(VLIB_CHECKSUM_MANIFEST);
    // Set aside is what was: its manifest goes aside first and, once this
    // run's system is whole, is dropped first.
    if (!UPDTEarlierStagedItems(&items) || !volume || !items.count(VLIB_CHECKSUM_MANIFEST) ||
        UPDTStagedItemIdentity(volume.get(), keptManifest.c_str()) != items[VLIB_CHECKSUM_MANIFEST])
        return true;
    UPDT_LOG("the system staged on %s was set aside by an interrupted run: it comes back", volumeDir);
    const auto earlier = [&](const char *name) {
        return items.count(name) && UPDTStagedItemIdentity(volume.get(), name) == items[name];
    };
    bool all = true;
    // What that run placed at the staged names goes: its manifest first,
    // its moved items back into the patch.
    const std::string manifest = std::string(volumeDir) + "/" + VLIB_CHECKSUM_MANIFEST;
    if (exists(manifest.c_str()) && !earlier(VLIB_CHECKSUM_MANIFEST) &&
        (!ownItem(manifest.c_str()) || VLIBCFixedRemove(manifest.c_str()) != 0 || VLIBCDirSync(volumeDir) != 0)) {
        UPDT_LOG("fail to take %s back [%m]", manifest.c_str());
        UPDT_LOG("the system staged on %s stays set aside: the next run puts it back", volumeDir);
        return false;
    }
    for (const MovedItem &n : kStagedNames) {
        char path[4096], original[4096];
        if (!format(path, "%s/%s", volumeDir, n.staged) || !exists(path) || earlier(n.staged))
            continue;
        const bool back = onlyCopy(path, patchDir, n.item, original);
        if (back ? !putBack(path, original) : !ownItem(path) || VLIBCFixedRemove(path) != 0) {
            UPDT_LOG("fail to take %s back [%m]", path);
            all = false;
        } else if (back) {
            UPDT_LOG("%s put back as %s", path, original);
        }
    }
    if (VLIBCDirSync(patchDir) != 0)
        all = false;
    // Then the earlier system's items under their own names, its manifest
    // last.
    std::vector<const char *> names;
    for (const MovedItem &n : kStagedNames)
        names.push_back(n.staged);
    names.push_back(VLIB_CHECKSUM_MANIFEST);
    for (const char *name : names) {
        const std::string kept = UPDTKeptName(name);
        if (!items.count(name) || UPDTStagedItemIdentity(volume.get(), kept.c_str()) != items[name])
            continue;
        if (!all || exists((std::string(volumeDir) + "/" + name).c_str()) ||
            !ownItem((std::string(volumeDir) + "/" + kept).c_str()) ||
            renameat(volume.get(), kept.c_str(), volume.get(), name) != 0) {
            UPDT_LOG("fail to put %s/%s back as %s/%s [%m]", volumeDir, kept.c_str(), volumeDir, name);
            all = false;
        }
    }
    if (fsync(volume.get()) != 0) {
        UPDT_LOG("Failed to sync %s [%m]", volumeDir);
        all = false;
    }
    if (!all)
        UPDT_LOG("the system staged on %s stays set aside: the next run puts it back", volumeDir);
    return all;
}

void UPDTForgetMovedArchive(const char *patchDir)
{
    const std::string record = movedRecord(patchDir);
    if (unlink(record.c_str()) != 0) {
        if (errno != ENOENT)
            UPDT_LOG("fail to remove %s [%m]", record.c_str());
    } else if (VLIBCDirSync(patchDir) != 0) {
        UPDT_LOG("Failed to sync %s [%m]", patchDir);
    }
}

void UPDTClearStagedLeftovers(const char *volumeDir)
{
    UPDTClearTemporaries(volumeDir, {UPDT_STAGED_TAR, UPDT_STAGED_TGZ, UPDT_STAGED_PACKAGES, UPDT_STAGED_INDEXDB,
                                     UPDT_STAGED_HDPACK, VLIB_CHECKSUM_MANIFEST});
    UPDTClearSetAside(volumeDir, {UPDT_STAGED_TAR, UPDT_STAGED_TGZ, UPDT_STAGED_PACKAGES, UPDT_STAGED_INDEXDB,
                                  UPDT_STAGED_HDPACK, VLIB_CHECKSUM_MANIFEST});
}
