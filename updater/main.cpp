// Entry of the updater: start-up, options and the choice of the run mode.
#include "updater.h"
#include "bios.h"
#include "bootimages.h"
#include "factory.h"
#include "analysis.h"
#include "log.h"

#include "vlib.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kUnit[] = "updater";
constexpr char kNcqScript[] = "/usr/vorn/etc/rc.d/J30DisableNCQ.sh";

constexpr char kRunLock[] = "/run/updater.lock";
constexpr char kRunLockAside[] = "/tmp/updater.lock";
// The exit status of a run that finds another update running.
constexpr int kBusy = 21;

// What the command line asks for. Parsing does nothing else: the start of
// the run is logged only once it is known that the run may go ahead.
enum class Action { Run, Help, Refuse, Bios, Factory };

// Flags that only this run of the command line cares about.
struct Options {
    Action action = Action::Run;
    const char *refusal = ""; // what a refusal logs, with the option character
    int badOption = 0;
    const char *dir = nullptr; // of -b and -f
    int precheck = 0;
    int hookPre = 0;
    int hookPost = 0;
    int recoverCheck = 0;
    int diskCheck = 0;
    char recoverRoot[32] = "";

    // A full update, -b and -f change the appliance: one at a time.
    bool changesTheAppliance(bool networkInstall) const
    {
        if (action != Action::Run)
            return action == Action::Bios || action == Action::Factory;
        return !diskCheck && !recoverCheck &&
               (networkInstall || (!precheck && !hookPre && !hookPost));
    }
};

const char *const kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VornUpgrade.tar, default to mv hda1.tgz to VornUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

// Copies src into a fixed-size setting, cut to what fits.
template <size_t N> void setText(char (&dst)[N], const char *src)
{
    snprintf(dst, N, "%s", src);
}

int printHelp()
{
    VLIBCBannerPrint();
    for (const char *line : kUsage)
        printf("%s\n", line);
    return 0;
}

int refuse()
{
    UPDTSetProgress('A', -21);
    return -1;
}

// -b and -f: enter the directory named by the second word; 0, or exit code 3.
int enterDirectory(const char *dir)
{
    setText(gSettings.patchDir, dir);
    if (chdir(gSettings.patchDir) != 0) {
        UPDT_LOG("fail to chdir, errno = %d, %s", errno, strerror(errno));
        return 3;
    }
    return 0;
}

// -b: a BIOS image that could not be placed is undone and ends with 21.
int biosMode(const char *dir)
{
    if (int rc = enterDirectory(dir))
        return rc;
    const int result = UPDTUpdateBios();
    if (result == 0 || result == 1)
        return 0;
    UPDT_LOG("fail to upgrade BIOS");
    // The staged image lies on boot partition 2, which the update has
    // released: the rollback takes it away there.
    const bool mounted = VORNBoot2Mount() == 0;
    if (!mounted)
        UPDT_LOG("Failed to mount boot partition");
    UPDTRollbackBios();
    if (mounted && VORNBoot2Umount() != 0)
        UPDT_LOG("Failed to unlock boot partition");
    // Only what this run changed and could not undo is a failure.
    if (UPDTBiosLeftChanged())
        UPDT_LOG("fail to rollback bios");
    return 21;
}

// -f: the stop flag only matters to the flash stage of a full update.
int factoryMode(const char *dir)
{
    if (int rc = enterDirectory(dir))
        return rc;
    int stop;
    return UPDTUpdateFactoryPartition(&stop);
}

// What became of one lock file.
enum class Lock { Held, Busy, Unmade };

// Holds the lock file at path for the whole run. The lock is a file of
// root's own with a single link that no one else may open. Some
// installations let users write /run, so anything else at the name (a link,
// another user's file that he may hold locked, a second link to a file of
// root's, a directory) gives way to a new lock file and is never opened
// through nor written. Without make, only such a lock file already there is
// taken, and nothing is made or replaced. *error tells why a lock was not
// made.
Lock holdLock(const char *path, bool make, vlib::Fd *lock, int *error)
{
    for (int tries = 0; tries < 4; tries++) {
        lock->reset(make ? VLIBCFixedOpen(path, O_RDWR, 0600)
                         : open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st, now;
        if (!*lock || fstat(lock->get(), &st) != 0)
            break;
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 || (st.st_mode & 077)) {
            // Not one that this program made: others may open and lock it.
            lock->reset();
            if (!make) {
                errno = EPERM;
                break;
            }
            VLIBCFixedRemove(path);
            continue;
        }
        if (flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                break;
            char text[32] = "";
            const ssize_t n = pread(lock->get(), text, sizeof text - 1, 0);
            UPDT_LOG("another update is running, pid %d", n > 0 ? atoi(text) : 0);
            return Lock::Busy;
        }
        // Where others may rename entries of the directory, the name may
        // have changed hands meanwhile.
        if (lstat(path, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
            continue;
        return Lock::Held;
    }
    // A name that kept changing hands leaves no errno of its own.
    *error = errno ? errno : EAGAIN;
    lock->reset();
    return Lock::Unmade;
}

// The run lock: the file in /run, or, where /run takes none (read-only, say),
// the one in /tmp, which every run may write. Each run also takes the one in
// /tmp when it is there, so that a run under either lock keeps out a run
// under the other.
struct RunLock {
    vlib::Fd run, aside;
    int runError = 0, asideError = 0; // why a lock file was not made
};

Lock takeRunLock(RunLock *lock)
{
    Lock run = holdLock(kRunLock, true, &lock->run, &lock->runError);
    const bool named = run == Lock::Held; // its file can take the run's pid
    if (run == Lock::Unmade) {
        // Where /run has turned read-only, the lock file a run made before
        // is still held through a descriptor for reading: it keeps that run
        // and this one apart.
        int unused = 0;
        run = holdLock(kRunLock, false, &lock->run, &unused);
        if (run == Lock::Held)
            lock->runError = 0;
    }
    if (run == Lock::Busy)
        return run;
    const Lock aside = holdLock(kRunLockAside, run == Lock::Unmade, &lock->aside, &lock->asideError);
    if (aside == Lock::Busy || (run == Lock::Unmade && aside == Lock::Unmade))
        return aside;
    // The run's lock file names it, where it can.
    if (run == Lock::Held && !named)
        return run;
    char pid[32];
    const int len = snprintf(pid, sizeof pid, "%d\n", getpid());
    const int fd = named ? lock->run.get() : lock->aside.get();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, static_cast<size_t>(len), 0) != len)
        UPDT_LOG("fail to write %s [%m]", named ? kRunLock : kRunLockAside);
    return Lock::Held;
}

// Reads the options in command-line order; -h, -b, -f and a refusal end
// the reading.
void parse(int argc, char **argv, Options &opt)
{
    int c;
    while ((c = getopt(argc, argv, "hgxspv:r:d:a:f:b:k:l:")) != -1) {
        switch (c) {
        case 'h':
            opt.action = Action::Help;
            return;
        case 'g':
            gSettings.groupUpdate = 1;
            if (gSettings.emmcBoot)
                setText(gSettings.volume, "/tmp");
            break;
        case 'x':
            gSettings.extract = 1;
            break;
        case 's':
            gSettings.sLetter = 1;
            break;
        case 'p':
            opt.precheck = 1;
            setText(gSettings.programPath, argv[0]);
            break;
        case 'v':
            setText(gSettings.volume, optarg);
            break;
        case 'r':
            gSettings.smallUpdate = 1;
            setText(gSettings.volume, optarg);
            break;
        case 'd':
            opt.diskCheck = 1;
            setText(gSettings.volume, optarg);
            break;
        case 'a':
            opt.recoverCheck = 1;
            setText(opt.recoverRoot, optarg);
            break;
        // The directory is the second word of the command line; when the
        // option was written as one word ("-bDIR") there is none, and the
        // parser's argument is the directory.
        case 'f':
        case 'b':
            opt.action = c == 'f' ? Action::Factory : Action::Bios;
            opt.dir = argc > 2 ? argv[2] : optarg;
            return;
        case 'k':
            if (strcmp(optarg, "pre") == 0) {
                opt.hookPre = 1;
            } else if (strcmp(optarg, "post") == 0) {
                opt.hookPost = 1;
            } else {
                opt.action = Action::Refuse;
                opt.refusal = "updater: invalid option for -k [pre/post]";
                return;
            }
            break;
        case 'l':
            if (optarg[0])
                setText(gSettings.language, optarg);
            break;
        default:
            opt.action = Action::Refuse;
            opt.badOption = c;
            return;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    gSettings.emmcBoot = VLIBCFileCheckKeyValue(VLIB_PLATFORM_CONF, "support_emmc_boot", "yes", 0) == 1;
    setText(gSettings.volume, "/volume1");
    setText(gSettings.language, "enu");
    Options opt;
    parse(argc, argv, opt);

    // A second update started meanwhile touches nothing: no status file,
    // no log file, no partition, no volume.
    struct stat st;
    const bool networkInstall = stat("/initrd", &st) != 0;
    // The run lock is no step of the run: what it leaves in errno is not for
    // the lines that show the errno of a step.
    const int errnoBefore = errno;
    RunLock runLock;
    const Lock lock = opt.changesTheAppliance(networkInstall) ? takeRunLock(&runLock) : Lock::Held;
    errno = errnoBefore;
    if (lock == Lock::Busy)
        return kBusy;

    UPDT_LOG("Start of the updater...");
    UPDTWriteUpdateLog("Start of the update...");
    if (runLock.runError)
        UPDT_LOG("fail to hold %s [%s]", kRunLock, strerror(runLock.runError));
    if (lock == Lock::Unmade) {
        // Nothing could keep a second update out: this one changes nothing.
        UPDT_LOG("fail to hold %s [%s]: no run lock, the update does not go ahead", kRunLockAside,
                 strerror(runLock.asideError));
        char text[64];
        snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", kBusy);
        UPDT_LOG("%s", text);
        UPDTWriteUpdateLog(text);
        UPDTSetProgress('A', -kBusy);
        return kBusy;
    }
    if (runLock.runError)
        UPDT_LOG("the run lock is %s", kRunLockAside);
    switch (opt.action) {
    case Action::Help:
        return printHelp();
    case Action::Refuse:
        if (opt.badOption)
            UPDT_LOG("updater: invalid option [%c]", opt.badOption);
        else
            UPDT_LOG("%s", opt.refusal);
        return refuse();
    case Action::Factory:
        return factoryMode(opt.dir);
    case Action::Bios:
        return biosMode(opt.dir);
    case Action::Run:
        break;
    }

    if (networkInstall) {
        gSettings.networkInstall = 1;
        if (VLIBCFileExist(kNcqScript) && UPDTShellStatus(kNcqScript) == 0)
            UPDT_LOG("Disable NCQ done");
    }

    if (opt.diskCheck) {
        if (!gSettings.networkInstall) {
            UPDT_LOG("Bad parameters: is network install: %d", gSettings.networkInstall);
            return -1;
        }
        return UPDTCheckDiskVersion(gSettings.volume);
    }
    if (opt.recoverCheck) {
        char patch[64];
        snprintf(patch, sizeof patch, "%s/.vorn/patch", opt.recoverRoot);
        if (VORNBootVerifyPatch(patch) != 0) {
            UPDT_LOG("fail to verify recover patch at %s", patch);
            return -1;
        }
        return 0;
    }
    if (!gSettings.networkInstall) {
        if (opt.precheck)
            return UPDTPrecheck();
        if (opt.hookPre)
            return UPDTRunHooks(1);
        if (opt.hookPost)
            return UPDTRunHooks(0);
    }
    return UPDTFullUpdate(argv[0]);
}
