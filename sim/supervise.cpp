/*
 * Builds the seccomp filter that hands a run's chosen system calls to a user-notification
 * listener, and the Supervisor that answers each notification. installFilter loads the BPF program
 * from filterCode and returns the listener; handle receives one call at a time, takes the first
 * caller as the run's program, and routes the call: execs of other processes to the command list,
 * ioctls to answerBios, the program's own calls to onProgram (sleeps, kill points, onEvent
 * answers), and every other process's calls to onChild. A response keeps
 * SECCOMP_USER_NOTIF_FLAG_CONTINUE to let the call run unchanged; clearing the flags returns val
 * or error instead. The failing_ state ties an Answer::FailChild at "start a child" to the child
 * that call creates, found by comparing the program's children before and after it.
 */
#include "supervise.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <signal.h>
#include <sstream>

namespace sim::detail {

namespace {

constexpr uint32_t kBiosBoard = 0xC0044BDA;
constexpr uint32_t kBiosCommand = 0xC0904B01;

// Calls always reported. The program's kill points are among them; execve
// shows the commands; the sleeps are answered by the time stand-in.
const int kReported[] = {
    SYS_execve,    SYS_execveat,  SYS_write,      SYS_pwrite64,        SYS_writev,
    SYS_pwritev,   SYS_pwritev2,  SYS_clone,      SYS_clone3,          SYS_fork,
    SYS_vfork,     SYS_wait4,     SYS_waitid,     SYS_rename,          SYS_renameat,
    SYS_renameat2, SYS_mount,     SYS_umount2,    SYS_semop,           SYS_semtimedop,
    SYS_flock,     SYS_unlink,    SYS_unlinkat,   SYS_rmdir,           SYS_mkdir,
    SYS_mkdirat,   SYS_fsync,     SYS_fdatasync,  SYS_sync,            SYS_syncfs,
    SYS_creat,     SYS_nanosleep, SYS_clock_nanosleep,
};

// classic BPF loads 32-bit words and x86-64 is little-endian, so this is the low half of argument
// i and argLow(i) + 4 is the high half; args begins at offset 16, so argLow(2) is 32.
constexpr uint32_t argLow(int i)
{
    return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i);
}

// A classic BPF program with forward jumps to named places.
class Program {
public:
    // Next is the following instruction (jump offset 0); the other targets are places fixed later
    // by here().
    enum Target { Next, Allow, Notify, OpenAt, Open, Ioctl, kTargets };

    void load(uint32_t offset) { add(BPF_LD | BPF_W | BPF_ABS, offset, Next, Next); }
    void jump(uint16_t op, uint32_t k, Target yes, Target no) { add(BPF_JMP | op | BPF_K, k, yes, no); }
    void ret(uint32_t k) { add(BPF_RET | BPF_K, k, Next, Next); }
    // Every jump naming t must be added before t is placed, since classic BPF jumps only forward
    // and offset() computes at_[t] - from - 1.
    void here(Target t) { at_[t] = code_.size(); }

    // Only jump instructions get their jt and jf filled; loads and returns keep 0. Each offset is
    // 8 bits, so every target must lie within 255 instructions of its jump.
    std::vector<sock_filter> resolve() const
    {
        std::vector<sock_filter> out = code_;
        for (size_t i = 0; i < out.size(); i++) {
            if (BPF_CLASS(out[i].code) != BPF_JMP)
                continue;
            out[i].jt = offset(i, jt_[i]);
            out[i].jf = offset(i, jf_[i]);
        }
        return out;
    }

private:
    void add(uint16_t code, uint32_t k, Target yes, Target no)
    {
        code_.push_back(sock_filter{code, 0, 0, k});
        jt_.push_back(yes);
        jf_.push_back(no);
    }
    // A jump at index 3 to a target at index 10 gets 6, as BPF counts from the instruction after
    // the jump.
    uint8_t offset(size_t from, Target t) const
    {
        return t == Next ? 0 : static_cast<uint8_t>(at_[t] - from - 1);
    }

    std::vector<sock_filter> code_;
    std::vector<Target> jt_, jf_;
    size_t at_[kTargets] = {};
};

// Calls of another architecture are allowed untouched; the listed calls always notify, open and
// openat only with O_CREAT in their flags, ioctl only for the two BIOS requests.
std::vector<sock_filter> filterCode()
{
    Program p;
    p.load(offsetof(seccomp_data, arch));
    p.jump(BPF_JEQ, AUDIT_ARCH_X86_64, Program::Next, Program::Allow);
    p.load(offsetof(seccomp_data, nr));
    for (int nr : kReported)
        p.jump(BPF_JEQ, static_cast<uint32_t>(nr), Program::Notify, Program::Next);
    p.jump(BPF_JEQ, SYS_openat, Program::OpenAt, Program::Next);
    p.jump(BPF_JEQ, SYS_open, Program::Open, Program::Next);
    // The ioctl test is the last check of the number, so its "no" branch allows every other call,
    // and the OpenAt block right after it is reached only through its own jump.
    p.jump(BPF_JEQ, SYS_ioctl, Program::Ioctl, Program::Allow);
    p.here(Program::OpenAt);
    p.load(argLow(2));
    p.jump(BPF_JSET, O_CREAT, Program::Notify, Program::Allow);
    p.here(Program::Open);
    p.load(argLow(1));
    p.jump(BPF_JSET, O_CREAT, Program::Notify, Program::Allow);
    p.here(Program::Ioctl);
    // A request whose low 32 bits match but whose high bits are not zero passes without notice.
    p.load(argLow(1) + 4);
    p.jump(BPF_JEQ, 0, Program::Next, Program::Allow);
    p.load(argLow(1));
    p.jump(BPF_JEQ, kBiosBoard, Program::Notify, Program::Next);
    p.jump(BPF_JEQ, kBiosCommand, Program::Notify, Program::Allow);
    p.here(Program::Allow);
    p.ret(SECCOMP_RET_ALLOW);
    p.here(Program::Notify);
    p.ret(SECCOMP_RET_USER_NOTIF);
    return p.resolve();
}

// Bytes of another process (stopped in a call, so they hold still).
bool readMemory(pid_t pid, uint64_t addr, void *buf, size_t len)
{
    // A partial transfer counts as failure, like a full one.
    iovec local{buf, len};
    iovec remote{reinterpret_cast<void *>(addr), len};
    return ::process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

bool writeMemory(pid_t pid, uint64_t addr, const void *buf, size_t len)
{
    iovec local{const_cast<void *>(buf), len};
    iovec remote{reinterpret_cast<void *>(addr), len};
    return ::process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

// A NUL-terminated string of another process, read a page at a time.
std::string readString(pid_t pid, uint64_t addr)
{
    if (addr == 0)
        return "(null)";
    std::string s;
    char buf[4096];
    // Each read stops at the page end so that it never reaches into an unmapped page: an address
    // of 0x1ffa reads 6 bytes first. Reading ends at a NUL, at 64 KiB, or at an unreadable page.
    while (s.size() < 65536) {
        const size_t chunk = 4096 - (addr % 4096);
        if (!readMemory(pid, addr, buf, chunk))
            return s.empty() ? "(unreadable)" : s;
        const size_t n = ::strnlen(buf, chunk);
        s.append(buf, n);
        if (n < chunk)
            break;
        addr += chunk;
    }
    return s;
}

std::vector<std::string> readArgv(pid_t pid, uint64_t argv)
{
    std::vector<std::string> args;
    // Pointers are 8 bytes; reading ends at the null entry, an unreadable entry, or after 4096
    // arguments.
    for (int i = 0; argv && i < 4096; i++) {
        uint64_t p = 0;
        if (!readMemory(pid, argv + 8 * static_cast<uint64_t>(i), &p, sizeof p) || p == 0)
            break;
        args.push_back(readString(pid, p));
    }
    return args;
}

std::string procPath(pid_t pid, const std::string &what)
{
    return "/proc/" + std::to_string(pid) + "/" + what;
}

// What a descriptor of the process names, as that process sees it.
std::string fdPath(pid_t pid, long fd)
{
    char buf[4096];
    const std::string link = procPath(pid, "fd/" + std::to_string(fd));
    // readlink adds no NUL, so its length n is used; on failure the descriptor number stands in
    // its place.
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "fd " + std::to_string(fd);
}

bool fdStat(pid_t pid, long fd, struct stat *st)
{
    // stat follows the /proc link to the open file itself, so st_dev and st_ino name that file
    // however it was opened.
    return ::stat(procPath(pid, "fd/" + std::to_string(fd)).c_str(), st) == 0;
}

bool sameFile(const struct stat &a, const std::string &hostPath)
{
    struct stat b;
    // Device and inode are compared, so the file matches under any path; an empty hostPath never
    // matches.
    return !hostPath.empty() && ::stat(hostPath.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

pid_t parentOf(pid_t pid)
{
    // The command name in stat is in parentheses and may hold spaces or ')', so parsing starts
    // after the last ')': the state letter is skipped and the parent's pid read. -1 when stat
    // cannot be read.
    const std::string stat = readFile("/", procPath(pid, "stat")).value_or("");
    const size_t close = stat.rfind(')');
    int ppid = -1;
    if (close != std::string::npos)
        std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid);
    return ppid;
}

// A path argument of a *at call, with its directory when relative.
std::string atPath(pid_t pid, uint64_t dirfd, uint64_t addr)
{
    std::string path = readString(pid, addr);
    // A relative path with a real directory descriptor gets that descriptor's path in front;
    // relative to AT_FDCWD it is kept as given.
    if (path.starts_with('/') || static_cast<int>(dirfd) == AT_FDCWD)
        return path;
    return fdPath(pid, static_cast<int>(dirfd)) + "/" + path;
}

std::string lockOp(uint64_t op)
{
    // LOCK_UN wins over LOCK_EX, and with neither set the lock is reported as shared;
    // LOCK_EX|LOCK_NB gives "LOCK_EX|LOCK_NB".
    std::string s = (op & LOCK_UN) ? "LOCK_UN" : (op & LOCK_EX) ? "LOCK_EX" : "LOCK_SH";
    return (op & LOCK_NB) ? s + "|LOCK_NB" : s;
}

// The kill point a call of the program is, or "" for a call that is none.
std::string describe(pid_t pid, const seccomp_data &d)
{
    const auto &a = d.args;
    switch (d.nr) {
    case SYS_clone:
    case SYS_clone3:
    case SYS_fork:
    case SYS_vfork:
        // The sanitizer runtime stops the program for its leak check with a
        // tracer of its own, started untraced and waited for with __WALL:
        // not the program's doing.
        return d.nr == SYS_clone && (a[0] & CLONE_UNTRACED) ? "" : "start a child";
    case SYS_wait4:
    case SYS_waitid:
        // The options are wait4's third argument and waitid's fourth; a wait with __WALL is
        // counted as the sanitizer's, not the program's.
        return (a[d.nr == SYS_wait4 ? 2 : 3] & __WALL) ? "" : "wait for a child";
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2: {
        struct stat st;
        // Only writes to regular files are kill points; writes to pipes, terminals and sockets are
        // not.
        if (!fdStat(pid, static_cast<long>(a[0]), &st) || !S_ISREG(st.st_mode))
            return "";
        return "write " + fdPath(pid, static_cast<long>(a[0]));
    }
    case SYS_rename:
        return "rename " + readString(pid, a[0]) + " " + readString(pid, a[1]);
    case SYS_renameat:
    case SYS_renameat2:
        return "rename " + atPath(pid, a[0], a[1]) + " " + atPath(pid, a[2], a[3]);
    case SYS_mount:
        return "mount " + readString(pid, a[0]) + " " + readString(pid, a[1]);
    case SYS_umount2:
        return "umount " + readString(pid, a[0]);
    case SYS_semop:
    case SYS_semtimedop: {
        sembuf op{};
        // Only the first sembuf is read, and a failed read leaves sem_op 0; the sign kept in the
        // text ("semop -1") is what errorFits uses to tell a take from a give-back.
        readMemory(pid, a[1], &op, sizeof op);
        return "semop " + std::to_string(op.sem_op);
    }
    case SYS_flock:
        return "flock " + fdPath(pid, static_cast<long>(a[0])) + " " + lockOp(a[1]);
    case SYS_unlink:
        return "unlink " + readString(pid, a[0]);
    case SYS_unlinkat:
        return ((a[2] & AT_REMOVEDIR) ? "rmdir " : "unlink ") + atPath(pid, a[0], a[1]);
    case SYS_rmdir:
        return "rmdir " + readString(pid, a[0]);
    case SYS_mkdir:
        return "mkdir " + readString(pid, a[0]);
    case SYS_mkdirat:
        return "mkdir " + atPath(pid, a[0], a[1]);
    // The filter sends open and openat only with O_CREAT, so each one that arrives counts as a
    // creation.
    case SYS_open:
    case SYS_creat:
        return "create " + readString(pid, a[0]);
    case SYS_openat:
        return "create " + atPath(pid, a[0], a[1]);
    case SYS_fsync:
    case SYS_fdatasync:
        return "fsync " + fdPath(pid, static_cast<long>(a[0]));
    case SYS_sync:
        return "sync";
    case SYS_syncfs:
        return "syncfs " + fdPath(pid, static_cast<long>(a[0]));
    default:
        return "";
    }
}

} // namespace

// The returned descriptor is the listener for every process that runs under the filter; a failed
// call yields -1.
vlib::Fd installFilter()
{
    const std::vector<sock_filter> code = filterCode();
    sock_fprog prog{static_cast<unsigned short>(code.size()), const_cast<sock_filter *>(code.data())};
    return vlib::Fd(static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog)));
}

// False, with the response still CONTINUE so that the real ioctl runs, unless the descriptor is
// the configured BIOS node. The command record is read from the third argument: an unreadable one
// fails with EFAULT, and its data is printed up to the first NUL or 128 bytes.
bool Supervisor::answerBios(pid_t pid, const seccomp_data &d, seccomp_notif_resp &resp)
{
    struct stat st;
    if (!config_.bios || !fdStat(pid, static_cast<long>(d.args[0]), &st) ||
        !sameFile(st, config_.biosNode))
        return false;
    resp.flags = 0;
    if (static_cast<uint32_t>(d.args[1]) == kBiosBoard) {
        resp.val = config_.biosBoard;
        return true;
    }
    struct {
        int64_t command, length;
        char data[128];
    } rec{};
    if (!readMemory(pid, d.args[2], &rec, sizeof rec)) {
        resp.error = -EFAULT;
        return true;
    }
    char line[256];
    std::snprintf(line, sizeof line, "command=0x%llx length=%lld data=%.*s\n",
                  static_cast<unsigned long long>(rec.command), static_cast<long long>(rec.length),
                  static_cast<int>(::strnlen(rec.data, sizeof rec.data)), rec.data);
    if (config_.biosLog)
        *config_.biosLog += line;
    if (config_.biosResult < 0)
        resp.error = -EIO;
    else
        resp.val = config_.biosResult;
    return true;
}

// A timed wait for a lock (limit: the address of its timespec): its limit
// is noted; with the time stand-in the limit becomes zero before the call is
// made, so that a wait that cannot be granted at once gives up at once.
void Supervisor::timedWait(pid_t pid, uint64_t limit)
{
    timespec ts{};
    // A null limit is an untimed wait, so nothing is noted.
    if (limit == 0 || !readMemory(pid, limit, &ts, sizeof ts))
        return;
    result_.lockWaits.push_back(static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9);
    const timespec none{};
    // Zeroing the program's own timespec before the kernel reads it turns the wait into one
    // attempt.
    if (config_.quickTime)
        writeMemory(pid, limit, &none, sizeof none);
}

bool Supervisor::onProgram(pid_t pid, const seccomp_data &d, seccomp_notif_resp &resp)
{
    // Sleeps are never kill points; with quickTime they return 0 at once, otherwise CONTINUE makes
    // the real pause.
    if (d.nr == SYS_nanosleep || d.nr == SYS_clock_nanosleep) {
        timespec ts{};
        readMemory(pid, d.args[d.nr == SYS_nanosleep ? 0 : 2], &ts, sizeof ts);
        result_.sleeps.push_back(static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9);
        if (config_.quickTime) {
            resp.flags = 0;
            resp.val = 0;
        }
        return true;
    }
    const std::string event = describe(pid, d);
    if (event.empty())
        return true;
    result_.events.push_back(event);
    // The mark is taken before the hook answers and before the call runs, so it comes before any
    // write this call causes.
    if (config_.mark)
        config_.mark(result_.events.size(), event);
    Answer answer = config_.onEvent ? config_.onEvent(result_.events.size(), event) : Answer::go();
    // The read-only rule replaces only a Go answer; Kill, Fail and FailChild from the hook stand.
    if (answer.kind == Answer::Go && readOnly(event))
        answer = Answer::fail(EROFS);
    switch (answer.kind) {
    case Answer::Go:
        break;
    case Answer::Kill:
        // The call is never made: the program ends waiting for it.
        ::kill(pid, SIGKILL);
        // false tells handle to send no response.
        result_.killedAt = result_.events.size();
        return false;
    case Answer::Fail:
        // Nor is it here: it returns the error.
        resp.flags = 0;
        resp.error = -answer.error;
        result_.failedAt = result_.events.size();
        result_.failed.push_back(event);
        return true;
    case Answer::FailChild:
        // Only at "start a child" does FailChild arm failing_; elsewhere the call just goes on.
        // before holds the existing children, so the new child is the one not among them.
        if (event == "start a child") {
            failing_.error = answer.error;
            failing_.before = programChildren();
            failing_.pid = -1;
        }
        break;
    }
    // Reached only by calls that go on, since Kill and Fail return earlier.
    if (d.nr == SYS_semtimedop)
        timedWait(pid, d.args[3]);
    struct stat st;
    // Only a plain write to the progress file is recorded, up to 255 bytes; a failed write
    // returned above and leaves no record.
    if (d.nr == SYS_write && fdStat(pid, static_cast<long>(d.args[0]), &st) &&
        sameFile(st, config_.progressFile)) {
        char text[256] = {};
        const size_t len = std::min<uint64_t>(d.args[2], sizeof text - 1);
        if (readMemory(pid, d.args[1], text, len)) {
            std::string record(text, len);
            // Trailing spaces are cut: "30 " becomes "30", and an all-blank record becomes empty,
            // as npos + 1 wraps to 0.
            record.erase(record.find_last_not_of(' ') + 1);
            result_.progress.push_back(record);
        }
    }
    return true;
}

std::set<pid_t> Supervisor::programChildren() const
{
    std::set<pid_t> pids;
    // This /proc file lists only the children of the program's main thread.
    const std::string list =
        readFile("/", procPath(program_, "task/" + std::to_string(program_) + "/children")).value_or("");
    std::istringstream in(list);
    for (pid_t pid; in >> pid;)
        pids.insert(pid);
    return pids;
}

pid_t Supervisor::childOfProgram(pid_t pid) const
{
    // For program 100 → sh 120 → cp 130, a call from 130 gives 120; -1 when the walk reaches pid
    // 1, an unreadable stat or 64 levels.
    for (int depth = 0; pid > 1 && depth < 64; depth++) {
        const pid_t parent = parentOf(pid);
        if (parent == program_)
            return pid;
        pid = parent;
    }
    return -1;
}

void Supervisor::onChild(pid_t pid, const seccomp_data &d, seccomp_notif_resp &resp)
{
    const bool exec = d.nr == SYS_execve || d.nr == SYS_execveat;
    const std::string event = exec ? "exec" : describe(pid, d);
    if (event.empty())
        return;
    const pid_t child = failing_.error ? childOfProgram(pid) : -1;
    // The first call from a descendant of a child not in before names the failing child, unless
    // handle found it first.
    if (failing_.pid < 0 && child > 0 && !failing_.before.count(child))
        failing_.pid = child;
    // That child and all its descendants then meet the error at each call it fits, exec included
    // for EIO.
    if (child > 0 && child == failing_.pid && errorFits(failing_.error, event)) {
        resp.flags = 0;
        resp.error = -failing_.error;
        result_.failed.push_back("child: " + event);
    } else if (!exec && readOnly(event)) {
        resp.flags = 0;
        resp.error = -EROFS;
        result_.failed.push_back("child: " + event);
    } else if (!exec) {
        // Each other call is kept with the number of the program's kill points so far.
        result_.childCalls.emplace_back(result_.events.size(), event);
    }
}

bool Supervisor::readOnly(const std::string &event) const
{
    // events already holds the current kill point, so readOnlyFrom 3 applies from the third on.
    // Each word after a space is then checked to begin with dir followed by its end, '/' or ' ':
    // with "/volume1", "rename /tmp/a /volume1/b" matches and "mkdir /volume10" does not.
    if (config_.readOnlyFrom == 0 || result_.events.size() < config_.readOnlyFrom || !errorFits(EROFS, event))
        return false;
    const std::string &dir = config_.readOnlyDir;
    for (size_t at = event.find(' '); at != std::string::npos; at = event.find(' ', at + 1))
        if (event.compare(at + 1, dir.size(), dir) == 0 &&
            (event.size() == at + 1 + dir.size() || event[at + 1 + dir.size()] == '/' ||
             event[at + 1 + dir.size()] == ' '))
            return true;
    return false;
}

bool Supervisor::killProgram()
{
    // False when no program has made a call yet.
    return program_ > 0 && ::kill(program_, SIGKILL) == 0;
}

void Supervisor::handle()
{
    seccomp_notif req{};
    if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, &req) != 0)
        return;
    // CONTINUE is the default: the call runs unchanged unless a handler clears the flags.
    seccomp_notif_resp resp{};
    resp.id = req.id;
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    const pid_t pid = static_cast<pid_t>(req.pid);
    const seccomp_data &d = req.data;

    // The first process to call is the one the run started: it calls before
    // it starts anything else.
    if (program_ < 0)
        program_ = pid;
    // The child the program started when a child was to meet an error is
    // known once the program goes on, if not by a call of its own before.
    if (pid == program_ && failing_.error && failing_.pid < 0)
        for (pid_t child : programChildren())
            if (!failing_.before.count(child)) {
                failing_.pid = child;
                break;
            }
    // The program's own execs are not listed; byProgram is set when the caller's parent is the
    // program.
    if (d.nr == SYS_execve || d.nr == SYS_execveat) {
        if (pid != program_) {
            const uint64_t argv = d.nr == SYS_execve ? d.args[1] : d.args[2];
            result_.commands.push_back({readArgv(pid, argv), parentOf(pid) == program_});
            onChild(pid, d, resp);
        }
    } else if (d.nr == SYS_ioctl) {
        // An ioctl from any process lands here; answerBios leaves one that is not for the BIOS
        // node to run.
        answerBios(pid, d, resp);
    } else if (pid == program_) {
        if (!onProgram(pid, d, resp))
            return;
    } else {
        onChild(pid, d, resp);
    }
    // The process may have died meanwhile: nothing to answer then.
    ::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_SEND, &resp);
}

} // namespace sim::detail

namespace sim {

bool errorFits(int error, const std::string &event)
{
    // The kind of a call is read from the prefix of its description. "semop -1" fits only EINTR,
    // "semop 1" nothing, and "exec", "mount" or "flock" only EIO.
    const auto is = [&](const char *kind) { return event.rfind(kind, 0) == 0; };
    // Only a wait can be interrupted: a semop that takes (a negative count)
    // may wait, one that gives back never does.
    const bool wait = is("wait for a child") || is("semop -");
    const bool start = is("start a child");
    const bool sync = is("fsync ") || is("syncfs ") || event == "sync";
    const bool change = is("write ") || is("create ") || is("rename ") || is("mkdir ");
    const bool removal = is("unlink ") || is("rmdir ");
    switch (error) {
    case EIO:
        return !wait && !start && !is("semop ");
    case ENOSPC:
        return change || sync;
    case EROFS:
        return change || removal;
    case EAGAIN:
        return start;
    case EINTR:
        return wait;
    default:
        return false;
    }
}

} // namespace sim
