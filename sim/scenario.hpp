// The appliance simulator. A Scenario is one simulated appliance: a root
// file system (an overlay of the build machine's "/" with the appliance's
// own /tmp, /dev, /etc, /etc.defaults, /var, /run, data volumes (tmpfs, or
// ext4 with its blocks reserved for root), boot partitions on loop devices
// and kernel files) in which programs run
// unmodified, in the appliance's own mount, PID and IPC namespaces, seeing
// only the scenario's mounts. The appliance keeps running from one run to
// the next, as a machine does: what a run mounts and the semaphores it makes
// stay until reboot() or the end of the Scenario; only its processes end
// with it. Everything it leaves stays readable through the Scenario until it
// is destroyed; destruction unmounts and detaches all. On request its
// block devices sit on a recording block device that logs every write and
// flush the kernel sends them, with the program's kill points in their
// place (recordDevices), for crash states rebuilt offline (crashstates.hpp).
//
// Needs root. The first Scenario of a process moves the process into a
// private mount namespace, so every mount the simulator makes disappears with
// the process even when it crashes.
//
// Builder calls apply at once. The first failure is kept (ok(), error()),
// later builder calls do nothing, and run() then reports it as status -1
// with the text in err.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;

enum VolumeFlags : unsigned {
    ReadWrite = 0,
    ReadOnly = 1,
    Tmpfs = 0, // the kind of a volume: a tmpfs (the default) ...
    Ext4 = 2,  // ... or an ext4 file system on a loop device
};

// Ordered key/value pairs; also used as (file name, content) pairs.
using KeyValues = std::vector<std::pair<std::string, std::string>>;

// One datagram the program sent to the system log.
struct LogMessage {
    std::string raw;   // as sent: "<PRI>Mmm dd hh:mm:ss ident[pid]: text"
    int priority = -1; // severity, LOG_PRI(PRI) (LOG_ERR ...); -1 without "<PRI>"
    int facility = -1; // PRI & LOG_FACMASK (LOG_USER ...)
    std::string ident; // without "[pid]"
    std::string text;  // what follows "ident: " or "ident[pid]: "
};

// What the call at a kill point meets (see Scenario::onEvent).
struct Answer {
    enum Kind {
        Go,        // the call is made
        Kill,      // the program is ended with SIGKILL before the call is made
        Fail,      // the call is not made: it returns -1 with errno `error`
        FailChild, // at "start a child": the child starts, then meets `error`
    };
    Kind kind = Go;
    int error = 0;

    static Answer go() { return {}; }
    static Answer kill() { return {Kill, 0}; }
    static Answer fail(int error) { return {Fail, error}; }
    static Answer failChild(int error) { return {FailChild, error}; }
};

// Whether a call, as a kill point describes it, can fail with error on a
// real system: EIO any call of a file or file system (also a program's
// start, exec, for a child); ENOSPC writes, creations, renames, mkdir and
// syncs; EROFS writes, creations, renames, removals and mkdir; EAGAIN a
// child's start (fork); EINTR the waits for a child or for the boot lock's
// semaphore (a semop that gives back never waits, and meets none of them). A child that meets an error (Answer::FailChild) meets it at
// each of its calls (and its own children's) that it fits.
bool errorFits(int error, const std::string &event);

// A program started in the appliance while a run's program ran.
struct Command {
    std::vector<std::string> argv;
    bool byProgram = false; // started by the run's program itself, not by one of its children
};

struct Result {
    int status = -1; // exit code, 128 + signal, -1 when the run could not start
    std::string out;
    std::string err;
    std::vector<LogMessage> syslog;
    std::string serial; // bytes written to /dev/ttyS1 (see serialLine)
    long maxRssKiB = -1; // peak resident set of the run's process

    // What the supervisor saw of the program run() started (or of the body
    // runBody() ran), in order:
    std::vector<std::string> progress; // records written to /tmp/update.progress, blanks cut
    std::vector<Command> commands;     // programs started meanwhile in the appliance
    std::vector<std::string> events;   // the program's kill points (see Scenario::onEvent)
    std::vector<double> sleeps;        // seconds of each pause the program made
    std::vector<double> lockWaits;     // the limit, in seconds, of each timed wait for a lock (semtimedop)
    size_t killedAt = 0;               // the kill point that ended it (from 1), 0 if none
    size_t failedAt = 0;               // the kill point whose call was failed (from 1), 0 if none
    std::vector<std::string> failed;   // the calls failed, in order ("child: " in front of a child's)
    // The calls of the programs it started (and theirs) that would be kill
    // points of the program, each with the number of the program's kill
    // points before it.
    std::vector<std::pair<size_t, std::string>> childCalls;
    bool timedOut = false;             // ended by the time limit

    // The texts of syslog, in order.
    std::vector<std::string> logTexts() const;
    // The command lines the program itself ran through the shell (each
    // "sh -c LINE" it started), in order.
    std::vector<std::string> shellLines() const;
    // argv of each program the run's program itself started, in order.
    std::vector<std::vector<std::string>> programs() const;
};

// What the kernel sent to the recording block devices since startBlockLog,
// in the order the devices completed it.
struct BlockLog {
    struct Entry {
        enum Kind { Write, Flush, Mark } kind = Write;
        int device = -1;      // Write, Flush: index into devices
        uint64_t offset = 0;  // Write: byte offset on the device
        uint64_t length = 0;  // Write: bytes written
        std::string data;     // Write: the bytes; empty for a range zeroed or discarded
        size_t killPoint = 0; // Mark: the kill point, Result::events[killPoint - 1]
        size_t logLines = 0;  // Mark: messages of Result::syslog sent before it
        std::string event;    // Mark: the kill point's description
    };
    std::vector<std::string> devices;     // "boot2", "volume1", ...
    std::vector<std::string> startImages; // each device's image when the log started (build machine)
    std::vector<Entry> entries;

    // The index of a device by name, -1 if it is not in the log.
    int device(const std::string &name) const;
};

class Scenario {
public:
    Scenario();
    ~Scenario();
    Scenario(const Scenario &) = delete;
    Scenario &operator=(const Scenario &) = delete;

    // -- the appliance --
    // key="value" lines of /etc.defaults/VERSION, /etc.defaults/vorninfo.conf
    // and /etc/vorninfo.conf (each call writes the whole file).
    void version(const KeyValues &keys);
    void platform(const KeyValues &keys);
    void userSettings(const KeyValues &keys);
    // "/initrd" exists unless the system was installed over the network
    // (default: it exists).
    void networkInstall(bool yes);
    // A data volume at path ("/volume1" ...) with `bytes` available to
    // programs (statfs's f_bavail blocks, `bytes` rounded up to whole
    // blocks). A tmpfs, or with Ext4 an ext4 file system as mkfs.ext4 makes
    // it by default on a loop device: larger than `bytes`, for its metadata,
    // journal and the 5 % of blocks reserved for root, with a file in its
    // "lost+found" holding what is beyond. On tmpfs the free and the
    // available blocks are the same; on ext4 the reserved blocks are free
    // (f_bfree) but not available (f_bavail), as on a real volume. ReadOnly
    // makes it read-only inside the appliance from the next run on; the
    // simulator's own writes (file() and the like) still reach it.
    void volume(const std::string &path, uint64_t bytes, unsigned flags = ReadWrite);
    // Boot partition n ("/dev/vornboot<n>"): an ext2 image on a loop device
    // holding these files (name relative to the partition, content).
    void bootPartition(int n, const KeyValues &files, uint64_t bytes = 32 * MiB);
    // The system partition at device ("/dev/md0" on RAID models, "/dev/sda1"
    // otherwise): an ext2 image of `bytes` on a loop device holding these
    // files, for the program to mount.
    void systemPartition(const std::string &device, const KeyValues &files,
                         uint64_t bytes = 32 * MiB);
    // A block device node of the appliance (such as "/dev/vorncopy") on an
    // image file of the build machine, through a loop device: to look at a
    // copy of a boot partition, say. Calling it again for the same node
    // puts the new image in place of the old.
    void blockDevice(const std::string &node, const std::string &image);
    // "/sbin/sfdisk" for "-l -uS -N<n> <disk>": prints the given line of
    // partition n, and nothing with exit status 1 for any other partition.
    void sfdisk(const std::vector<std::pair<int, std::string>> &lines);
    // /proc/sys/kernel/<name> as the program sees it. "vorn_hw_version",
    // "vorn_hw_revision" and "vorn_install_flag" exist by default.
    void kernelFile(const std::string &name, const std::string &content);
    // Any file or directory of the root; missing parents are created (0755).
    // Paths of the root resolve inside it, symbolic links included.
    void file(const std::string &path, const std::string &content, unsigned mode = 0644);
    void directory(const std::string &path, unsigned mode = 0755);
    // Copies a file of the build machine into the root.
    void install(const std::string &hostPath, const std::string &path, unsigned mode = 0755);
    // "/dev/ttyS1": a serial line (a pseudo-terminal) whose bytes each run
    // collects in Result::serial.
    void serialLine();
    // The stand-in for the BIOS driver: "/dev/vornbios" opens read-write;
    // the board query (0xC0044BDA) answers boardAnswer, a controller command
    // (0xC0904B01) is recorded (biosCommands) and answers commandResult (a
    // negative one fails with EIO). The supervisor answers for the driver.
    void biosDriver(int boardAnswer, int commandResult = 0);
    // Copies the built updater program to path.
    void updater(const std::string &path);
    // An environment variable for the programs run. The environment is
    // otherwise PATH and the caller's ASAN_OPTIONS, UBSAN_OPTIONS and
    // LSAN_OPTIONS; a variable set here replaces one of those (for example
    // ASAN_OPTIONS=detect_leaks=0 for a sanitizer build run under strace).
    void env(const std::string &name, const std::string &value);

    // Called about every 20 ms while a program runs (to watch its progress,
    // say); empty to stop.
    void whileRunning(std::function<void()> tick);
    // The time stand-in: the pauses of the program run() starts (sleep,
    // usleep, nanosleep) return at once; Result::sleeps still lists them.
    // Its timed waits for a lock (semtimedop) give up at once when they
    // would have to wait, as if their time had run out; Result::lockWaits
    // lists their limits.
    // Off by default, so that scenarios that check pauses keep real time.
    void quickTime(bool on = true);
    // Called at each kill point of the program run() starts (each child it
    // starts or waits for, file write, creation, rename or removal, mkdir,
    // mount, unmount, lock operation and sync) with its number, from 1, and
    // a description such as "rename /tmp/bootmnt/.zImage.new /tmp/bootmnt/
    // zImage", while the program waits there. Returning false ends the
    // program with SIGKILL before the call is made. Empty to stop.
    void onEvent(std::function<bool(size_t index, const std::string &event)> hook);
    // The same with the answer given in full: the call can also fail, before
    // it is made, with an error (the program goes on with that result), and
    // a child the program starts there can meet an error at its own calls
    // (Answer, errorFits). A failed write of the progress file is no record.
    void onEvent(std::function<Answer(size_t index, const std::string &event)> hook);
    void onEvent(std::nullptr_t);
    // From the program's kill point `point` (from 1) of the next runs on,
    // the appliance's directory dir is read-only (a volume the kernel
    // remounted read-only after an error) for the rest of each run: the
    // program's calls there and its children's that EROFS fits fail with
    // it (errorFits). 0 to stop.
    void readOnlyFrom(size_t point, const std::string &dir = "/volume1");
    // A program that runs longer than this (seconds of real time) is ended
    // with SIGKILL and its result marked timedOut: for tests of what must
    // never hang. 0, the default, sets no limit.
    void timeLimit(double seconds);

    // -- recording block devices --
    // Boot partitions, system partitions and ext4 volumes made after this
    // call sit on a recording block device: a FUSE file system, served by a helper process
    // of the simulator, under their loop devices (attached with O_DIRECT),
    // that sees every write (offset and bytes), flush (a cache flush, which
    // the loop device sends as fsync) and discard the kernel sends to the
    // device, in the order the device completes them.
    void recordDevices();
    // Starts a new block log: syncs the recorded volumes, keeps a copy of
    // each recorded device's image as it is now (the log's start, what a
    // crash at this moment leaves), then logs each write and flush of
    // those devices, and at each kill point of the programs that run()
    // starts a mark (kill point, description, system log messages so far)
    // in its place among them, so that a state of the device can be tied to
    // the step of the program that made it. Power cuts between two flushes
    // are rebuilt from the log offline (see crashstates.hpp).
    void startBlockLog();
    // The block log so far (empty, and a failure, without startBlockLog).
    BlockLog blockLog();

    // -- running --
    // Runs argv (argv[0] a path in the root, or a name searched in PATH).
    Result run(const std::vector<std::string> &argv);
    // Runs a function of the calling program inside the appliance; its
    // return value is the exit status. It runs in a forked process: it
    // reports only through its status, output and log, never through
    // test assertions.
    Result runBody(const std::function<int()> &body);

    // -- between runs --
    // The appliance restarts: its processes end, its mounts and semaphores
    // go, and /tmp and /run start empty; the other files of the root, the
    // volumes and the partitions stay.
    void reboot();
    // The next boot with a new system staged on volume (by an update run):
    // the installer makes the staged root archive ("VornUpgrade.tar", or the
    // xz-compressed "VornUpgrade.tar.gz") that the volume's "checksum.vorn"
    // vouches for the running system, which here means that its
    // "etc.defaults/VERSION" becomes the root's, and takes the staged names
    // and the manifest off the volume; then the appliance reboots. False,
    // with nothing changed but the reboot, when no such archive is staged or
    // its VERSION cannot be read.
    bool bootStaged(const std::string &volume = "/volume1");

    // -- after a run (or at any time) --
    // A file of the root; std::nullopt when it cannot be read.
    std::optional<std::string> read(const std::string &path) const;
    // The build machine's path of a path of the root (for stat and the like;
    // an absolute symbolic link found on the way resolves on the build
    // machine, not in the root).
    std::string hostPath(const std::string &path) const;
    std::optional<std::string> bootFile(int n, const std::string &name);
    // Calls look with boot partition n mounted at a directory of the build
    // machine (as bootFile mounts it); its result, false when the partition
    // cannot be mounted.
    bool lookAtBoot(int n, const std::function<bool(const std::string &dir)> &look);
    std::optional<std::string> readKernelFile(const std::string &name) const;
    // The line settings of /dev/ttyS1 as the programs left them.
    std::optional<struct termios> serialSettings() const;
    // The controller commands the BIOS driver received, one line each:
    // "command=0x5500 length=0 data=" (data as a string).
    std::string biosCommands() const;

    bool ok() const;
    const std::string &error() const;
    // The scenario's work directory on the build machine.
    const std::string &workDir() const;
    // The loop device ("/dev/loopN") behind boot partition n, empty if none.
    std::string bootLoopDevice(int n) const;
    // The image file behind boot partition n on the build machine, empty if
    // none. A copy of it made while a program runs holds what the device
    // holds at that moment: what a power cut would leave.
    std::string bootImage(int n) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace sim

// In a test: the simulator needs root; report the test as skipped otherwise.
#define VORNSIM_REQUIRE_ROOT()                        \
    do {                                              \
        if (::geteuid() != 0)                         \
            GTEST_SKIP() << "needs root";             \
    } while (0)
