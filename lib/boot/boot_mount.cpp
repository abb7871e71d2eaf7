#include "boot_internal.hpp"
#include "proc_internal.hpp"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

namespace {

// What support is shown of e2fsck's own output: its last lines, each cut
// short.
constexpr size_t kSaidLines = 20, kSaidWidth = 240;

// Keeps line (blanks around it dropped, the device's name before it too:
// the log line names it) among the last kSaidLines of said.
void keepSaid(std::string line, const char *dev, std::deque<std::string> *said)
{
    const size_t first = line.find_first_not_of(" \t\r"), last = line.find_last_not_of(" \t\r");
    line = first == std::string::npos ? "" : line.substr(first, last - first + 1);
    const std::string named = std::string(dev) + ": ";
    if (line.starts_with(named))
        line.erase(0, named.size());
    if (line.empty())
        return;
    said->push_back(std::move(line));
    if (said->size() > kSaidLines)
        said->pop_front();
}

// Runs e2fsck -p on dev as VLIBCExecl runs a program (VLIB_EXEC_DEFAULT),
// with its output and errors read into *said (the last lines): its exit
// code, -1 when it could not run to its end.
int runCheck(const char *dev, std::deque<std::string> *said)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        VLIB_FAIL(VLIB_ERR_PIPE);
        return -1;
    }
    vlib::Fd in(ends[0]), out(ends[1]);
    const vlib::ChildStatusKept kept;
    const pid_t pid = VLIBCProcFork(VLIB_EXEC_DEFAULT);
    if (pid == 0) {
        dup2(out.get(), STDOUT_FILENO);
        dup2(out.get(), STDERR_FILENO);
        execl("/sbin/e2fsck", "/sbin/e2fsck", "-p", dev, static_cast<const char *>(nullptr));
        _exit(255);
    }
    out.reset();
    if (pid < 0)
        return -1;
    std::string line;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n') {
                keepSaid(std::move(line), dev, said);
                line.clear();
            } else if (line.size() < kSaidWidth) {
                line += buf[i];
            }
        }
    }
    keepSaid(std::move(line), dev, said);
    int status;
    if (vlib::WaitChild(pid, &status) < 0)
        return errno == ECHILD ? 0 : -1;
    if (!WIFEXITED(status)) {
        VLIB_FAIL(VLIB_ERR_SYSTEM);
        return -1;
    }
    return WEXITSTATUS(status);
}

// Whether something is mounted at path.
bool mounted(const char *path)
{
    FS_INFO *info = nullptr;
    VLIBCFSInfoGet(path, &info);
    const bool yes = info != nullptr;
    VLIBCFSInfoFree(info);
    return yes;
}

// With the boot lock held, a mount at the mount point can only be one that
// a holder left when it died (a live holder would hold the lock): it would
// make the new mount fail as busy until a reboot, so it goes.
void unmountStale()
{
    for (int n = 0; n < 8 && mounted(VORN_BOOT_MOUNT_POINT); n++) {
        VLIB_LOG(LOG_ERR, "unmount the stale mount at %s", VORN_BOOT_MOUNT_POINT);
        if (umount2(VORN_BOOT_MOUNT_POINT, 0) != 0 && umount2(VORN_BOOT_MOUNT_POINT, MNT_DETACH) != 0)
            return;
    }
}

// Whether dev holds an ext2 file system (ext2, 3 or 4: its superblock's
// magic number).
bool holdsExt2(const char *dev)
{
    const vlib::Fd fd(open(dev, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    unsigned char magic[2];
    return fd && pread(fd.get(), magic, sizeof magic, 1024 + 56) == sizeof magic && magic[0] == 0x53 &&
           magic[1] == 0xEF;
}

// Whether the block device dev is mounted anywhere, under whatever node;
// true too when that cannot be told.
bool mountedAnywhere(const char *dev)
{
    struct stat device;
    FILE *mounts = fopen("/proc/self/mounts", "re");
    if (stat(dev, &device) != 0 || !S_ISBLK(device.st_mode) || !mounts) {
        if (mounts)
            fclose(mounts);
        return true;
    }
    bool found = false;
    char line[4096];
    while (!found && fgets(line, sizeof line, mounts)) {
        const char *end = strchr(line, ' ');
        if (line[0] != '/' || !end)
            continue;
        const std::string source(line, size_t(end - line));
        struct stat st;
        found = stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device.st_rdev;
    }
    fclose(mounts);
    return found;
}

// A boot partition that nothing has mounted is checked as the appliance
// checks it at start (e2fsck -p) before it is mounted for writing. A power
// cut between two flushes of a disk with a write cache can leave a new
// inode whose block map never reached the disk, pointing through whatever
// the block held before: a kernel that meets it may free blocks that other
// files use, so what -p repairs is repaired first, and a partition with
// errors it does not repair is not mounted at all (support sees why). A
// check that cannot be made leaves the mount as it was. False when the
// partition is not to be mounted.
bool checkBeforeMount(const char *dev)
{
    if (!holdsExt2(dev) || mountedAnywhere(dev))
        return true;
    std::deque<std::string> said;
    const int rc = runCheck(dev, &said);
    if (rc == 0)
        return true;
    if (rc >= 1 && rc <= 3)
        VLIB_LOG(LOG_ERR, "%s: e2fsck -p repaired the file system (exit %d)", dev, rc);
    else if (rc >= 4 && rc <= 7)
        VLIB_LOG(LOG_ERR, "%s: e2fsck -p found errors it does not repair (exit %d), not mounted: check it by hand",
                 dev, rc);
    else
        VLIB_LOG(LOG_ERR, "%s: e2fsck -p could not check the file system (exit %d)", dev, rc);
    // What it found, in its own words.
    for (const std::string &line : said)
        VLIB_LOG(LOG_ERR, "%s: e2fsck -p: %s", dev, line.c_str());
    if (rc >= 4 && rc <= 7) {
        VLIB_FAIL(VLIB_ERR_NEEDS_REPAIR);
        return false;
    }
    return true;
}

} // namespace

// op 1: take the boot lock and mount dev (NULL: boot partition 2) at the
// boot mount point, once checked (checkBeforeMount); the lock stays held until the unmount (any other op),
// which unmounts whatever is mounted there and gives the lock back.
int VORNBootMount(const char *dev, int op)
{
    char path[4096];
    snprintf(path, sizeof path, "%s", dev ? dev : VORN_BOOT2_DEVICE);
    if (op == 1) {
        // Mounting goes ahead when the lock could not be taken, but not when
        // it was not released: its holder may be alive and writing there.
        bool busy;
        if (vlib::boot::take(&busy) == 1) {
            unmountStale();
        } else if (busy) {
            VLIB_LOG(LOG_ERR, "%s not mounted: the boot lock was not released", path);
            VLIB_FAIL(VLIB_ERR_BUSY);
            return -1;
        }
        // A fixed name in /tmp: the mount point must be the lock holder's
        // own directory, never a link or anything someone else put there.
        if (VLIBCFixedDirMake(VORN_BOOT_MOUNT_POINT, 0755) != 0) {
            syslog(LOG_ERR, "%s(%d): failed to mkdir.", VLIB_UNIT, __LINE__);
            VORNBootUnlock();
            return -1;
        }
        if (!checkBeforeMount(path) || VORNBootDeviceMount(path, VORN_BOOT_MOUNT_POINT) != 0) {
            VORNBootUnlock();
            return -1;
        }
        return 0;
    }
    // Nothing mounted there (after a failed mount) is no failure. A mount
    // that stays is detached, so that no later holder writes to it unseen,
    // and reported; the lock goes back either way, since its next taker
    // clears a stale mount.
    int result = 0;
    if (umount2(VORN_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW) != 0 && errno != EINVAL && errno != ENOENT) {
        VLIB_LOG(LOG_ERR, "failed to unmount %s (errno:%d)", VORN_BOOT_MOUNT_POINT, errno);
        if (umount2(VORN_BOOT_MOUNT_POINT, UMOUNT_NOFOLLOW | MNT_DETACH) != 0)
            VLIB_LOG(LOG_ERR, "failed to detach %s (errno:%d)", VORN_BOOT_MOUNT_POINT, errno);
        result = -1;
    }
    VORNBootUnlock();
    return result;
}
