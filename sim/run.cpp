// Running inside the appliance. The appliance is a machine that lives from
// the first run to reboot() or the end of the Scenario: a helper process
// unshares the mount, IPC and PID namespaces and forks the machine's init,
// which mounts /proc, enters the root with pivot_root and then only reaps
// orphans. Each run forks a runner that joins the machine's namespaces and
// forks the payload inside; when the payload ends, the runner ends every
// other process of the machine (its mounts, semaphores and files stay).
// Meanwhile the caller collects standard output and error, the datagrams
// sent to the root's /dev/log, the serial line and, for a program that run()
// starts, answers the supervisor's notifications.
#include "impl.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

using namespace detail;

namespace {

// Reports what failed on descriptor fd and ends the process.
[[noreturn]] void die(int fd, const std::string &what)
{
    std::string line = "vornsim: " + errnoText(what) + "\n";
    if (::write(fd, line.data(), line.size()) < 0) {
    }
    _exit(125);
}

// Reads what is there; false at the end of the stream.
bool readSome(int fd, std::string &sink)
{
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    sink.append(buf, static_cast<size_t>(n));
    return n > 0;
}

// Standard input and output on /dev/null, standard error kept, report on 3,
// nothing else of the caller's open.
void keepOnly(int report)
{
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(report, 3) < 0)
        _exit(125);
    ::close_range(4, ~0U, 0);
}

[[noreturn]] void machineInit(const std::string &root, const std::string &kernel)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Mounts the simulator adds later (volumes, the serial line) reach the
    // appliance; the appliance's own mounts stay inside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        die(3, "make the appliance's mounts slaves");
    if (::mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                nullptr) != 0)
        die(3, "mount /proc");
    if (::mount(kernel.c_str(), (root + "/proc/sys/kernel").c_str(), nullptr, MS_BIND,
                nullptr) != 0)
        die(3, "bind " + kernel + " on /proc/sys/kernel");
    if (::chdir(root.c_str()) != 0)
        die(3, "chdir " + root);
    if (::syscall(SYS_pivot_root, ".", ".") != 0)
        die(3, "pivot_root " + root);
    if (::umount2(".", MNT_DETACH) != 0)
        die(3, "detach the old root");
    if (::chroot(".") != 0 || ::chdir("/") != 0)
        die(3, "chroot");
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &children, nullptr);
    if (::write(3, "", 1) != 1)
        _exit(125);
    ::close(3);
    // Orphans of the appliance come here to be reaped.
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        ::sigwaitinfo(&children, nullptr);
    }
}

// Outside the appliance, the parent of its init: reports init's pid, then
// waits for it.
[[noreturn]] void machineHelper(const std::string &root, const std::string &kernel, int report)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    keepOnly(report);
    pid_t init = -1;
    if (::unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID) != 0) {
        if (::write(3, &init, sizeof init) < 0) {
        }
        die(3, "unshare");
    }
    // init reports to the helper, which reports init's pid first.
    int ip[2];
    if (::pipe2(ip, O_CLOEXEC) != 0) {
        if (::write(3, &init, sizeof init) < 0) {
        }
        die(3, "pipe");
    }
    init = ::fork();
    if (init == 0) {
        if (::dup2(ip[1], 3) < 0)
            _exit(125);
        ::close_range(4, ~0U, 0);
        machineInit(root, kernel);
    }
    ::close(ip[1]);
    std::string status;
    while (readSome(ip[0], status))
        ;
    if (::write(3, &init, sizeof init) != sizeof init || init < 0 ||
        ::write(3, status.data(), status.size()) != static_cast<ssize_t>(status.size()))
        _exit(125);
    ::close(3);
    auto code = Child(init).wait(true);
    _exit(code ? *code : 125);
}

// Inside the appliance (a process whose parent is outside it): ends every
// other process but init.
[[noreturn]] void endTheOthers()
{
    // kill(-1) is confined to the caller's PID namespace, and only a process
    // whose parent is outside it sees parent 0: never signal the build
    // machine.
    if (::getppid() != 0)
        _exit(125);
    for (int round = 0; round < 1000; round++) {
        ::kill(-1, SIGKILL);
        bool others = false;
        if (DIR *proc = ::opendir("/proc")) {
            while (dirent *e = ::readdir(proc)) {
                const int pid = std::atoi(e->d_name);
                others = others || (pid > 1 && pid != ::getpid());
            }
            ::closedir(proc);
        }
        if (!others)
            _exit(0);
        ::usleep(1000);
    }
    _exit(1);
}

// One byte carrying one descriptor over a unix socket.
struct FdMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};

    FdMessage()
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage &) = delete;
    FdMessage &operator=(const FdMessage &) = delete;
};

bool sendFd(int sock, int fd)
{
    FdMessage m;
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(sock, &m.msg, MSG_NOSIGNAL) == 1;
}

vlib::Fd receiveFd(int sock)
{
    FdMessage m;
    if (::recvmsg(sock, &m.msg, MSG_CMSG_CLOEXEC) != 1)
        return {};
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    if (!c || c->cmsg_type != SCM_RIGHTS)
        return {};
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return vlib::Fd(fd);
}

struct RunnerSetup {
    const Machine *machine;
    std::vector<std::string> readOnly;
    std::vector<std::string> env;
    int out, err, ctl, sock; // sock: where a supervised payload sends its listener, else -1
};

[[noreturn]] void runner(const RunnerSetup &rs, const std::function<int()> &payload)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(rs.out, 1) < 0 || ::dup2(rs.err, 2) < 0)
        _exit(125);
    if (!rs.machine->enter())
        die(2, "enter the appliance");
    for (const std::string &path : rs.readOnly)
        if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            die(2, "remount " + path + " read-only");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        die(2, "fork");
    if (pid == 0) {
        ::clearenv();
        for (const std::string &e : rs.env)
            ::putenv(const_cast<char *>(e.c_str()));
        if (rs.sock >= 0) {
            vlib::Fd listener = installFilter();
            if (!listener || !sendFd(rs.sock, listener.get()))
                die(2, "start the supervisor");
            ::close(rs.sock);
        }
        int status = payload();
        std::fflush(nullptr);
        _exit(status);
    }
    int st = 0;
    rusage ru{};
    while (::wait4(pid, &st, 0, &ru) < 0)
        if (errno != EINTR)
            die(2, "wait");
    const pid_t reaper = ::fork();
    if (reaper == 0)
        endTheOthers();
    if (reaper > 0)
        Child(reaper).wait(true);
    const long rss = ru.ru_maxrss;
    if (::write(rs.ctl, &rss, sizeof rss) < 0) {
    }
    _exit(exitCode(st));
}

LogMessage parseLog(std::string raw)
{
    LogMessage m;
    size_t pos = 0;
    if (!raw.empty() && raw[0] == '<') {
        size_t gt = raw.find('>');
        if (gt != std::string::npos && gt > 1) {
            int pri = std::atoi(raw.c_str() + 1);
            m.priority = LOG_PRI(pri);
            m.facility = pri & LOG_FACMASK;
            pos = gt + 1;
        }
    }
    // "Mmm dd hh:mm:ss "
    if (raw.size() >= pos + 16 && raw[pos + 3] == ' ' && raw[pos + 9] == ':' &&
        raw[pos + 15] == ' ')
        pos += 16;
    size_t colon = raw.find(": ", pos);
    if (colon == std::string::npos) {
        m.text = raw.substr(pos);
    } else {
        m.ident = raw.substr(pos, colon - pos);
        if (!m.ident.empty() && m.ident.back() == ']')
            m.ident.erase(m.ident.rfind('['));
        m.text = raw.substr(colon + 2);
    }
    m.raw = std::move(raw);
    return m;
}

// A clean PATH, the sanitizer settings of the caller (the program may be a
// sanitizer build) and the scenario's own variables.
std::vector<std::string> programEnvironment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Everything the serial line holds now (its end is non-blocking and never
// hung up: the simulator keeps the other end open).
void drainSerial(int fd, std::string &sink)
{
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
        sink.append(buf, static_cast<size_t>(n));
}

struct Channels {
    int out, err, serial, sock;
    LogSocket &log;
    std::vector<std::string> &datagrams; // received so far
    Supervisor &supervisor;
    double timeLimit; // seconds, 0 for none
};

// Reads output, serial bytes and log datagrams and answers the supervisor
// until the runner has ended, then what is left; returns its exit code.
int collect(Child &child, Channels &ch, Result &r, const std::function<void()> &tick)
{
    std::vector<std::string> &datagrams = ch.datagrams;
    enum { Out, Err, Log, Serial, Sock, Listener, kCount };
    pollfd fds[kCount] = {{ch.out, POLLIN, 0},    {ch.err, POLLIN, 0},  {ch.log.fd(), POLLIN, 0},
                          {ch.serial, POLLIN, 0}, {ch.sock, POLLIN, 0}, {-1, POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    std::optional<int> status;
    const auto start = std::chrono::steady_clock::now();
    while (!status) {
        if (ch.timeLimit > 0 && !r.timedOut &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > ch.timeLimit) {
            r.timedOut = true;
            if (!ch.supervisor.killProgram())
                child.kill();
        }
        ::poll(fds, kCount, 20);
        for (int i = Out; i <= Err; i++)
            if (fds[i].fd >= 0 && fds[i].revents && !readSome(fds[i].fd, *sinks[i]))
                fds[i].fd = -1;
        if (fds[Sock].fd >= 0 && fds[Sock].revents) {
            vlib::Fd listener = receiveFd(fds[Sock].fd);
            fds[Sock].fd = -1;
            fds[Listener].fd = listener.get();
            ch.supervisor.adopt(std::move(listener));
        }
        if (fds[Listener].fd >= 0 && (fds[Listener].revents & POLLIN))
            ch.supervisor.handle();
        else if (fds[Listener].fd >= 0 && fds[Listener].revents)
            fds[Listener].fd = -1; // every supervised process has ended
        ch.log.drain(datagrams);
        drainSerial(ch.serial, r.serial);
        if (tick)
            tick();
        status = child.wait(false);
    }
    // Every process of the appliance but init has ended with it.
    for (int i = Out; i <= Err; i++)
        while (fds[i].fd >= 0 && readSome(fds[i].fd, *sinks[i]))
            ;
    ch.log.drain(datagrams);
    drainSerial(ch.serial, r.serial);
    for (std::string &raw : datagrams)
        r.syslog.push_back(parseLog(std::move(raw)));
    return *status;
}

} // namespace

namespace detail {

bool Machine::start(const std::string &root, const std::string &kernel, std::string *err)
{
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        *err = errnoText("pipe");
        return false;
    }
    vlib::Fd rd(p[0]), wr(p[1]);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        *err = errnoText("fork");
        return false;
    }
    if (pid == 0)
        machineHelper(root, kernel, wr.get());
    helper_ = Child(pid);
    wr.reset();
    // init's pid, then a NUL byte once it is up, or what failed.
    pid_t init = -1;
    std::string report;
    const bool known = ::read(rd.get(), &init, sizeof init) == sizeof init && init > 0;
    while (readSome(rd.get(), report))
        ;
    if (!known || report != std::string(1, '\0')) {
        *err = report.empty() ? "the appliance did not start" : report;
        if (known)
            ::kill(init, SIGKILL);
        helper_ = Child();
        return false;
    }
    init_ = init;
    const std::string proc = "/proc/" + std::to_string(init);
    mnt_ = vlib::Fd(::open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    ipc_ = vlib::Fd(::open((proc + "/ns/ipc").c_str(), O_RDONLY | O_CLOEXEC));
    pid_ = vlib::Fd(::open((proc + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC));
    root_ = vlib::Fd(::open((proc + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mnt_ || !ipc_ || !pid_ || !root_) {
        *err = errnoText("open the namespaces of " + proc);
        stop();
        return false;
    }
    return true;
}

void Machine::stop()
{
    if (init_ > 0)
        ::kill(init_, SIGKILL);
    init_ = -1;
    helper_.wait(true);
    helper_ = Child();
    mnt_.reset();
    ipc_.reset();
    pid_.reset();
    root_.reset();
}

bool Machine::enter() const
{
    return ::setns(ipc_.get(), CLONE_NEWIPC) == 0 && ::setns(mnt_.get(), CLONE_NEWNS) == 0 &&
           ::fchdir(root_.get()) == 0 && ::chroot(".") == 0 && ::chdir("/") == 0 &&
           ::setns(pid_.get(), CLONE_NEWPID) == 0;
}

} // namespace detail

Result Scenario::Impl::launch(const std::function<int()> &payload, bool supervise)
{
    Result r;
    std::string why;
    if (ok() && !machine && !machine.start(root, kernel, &why))
        fail("start the appliance: " + why);
    int po[2] = {-1, -1}, pe[2] = {-1, -1}, pc[2] = {-1, -1}, ps[2] = {-1, -1};
    if (ok() && (::pipe2(po, O_CLOEXEC) != 0 || ::pipe2(pe, O_CLOEXEC) != 0 ||
                 ::pipe2(pc, O_CLOEXEC) != 0))
        failErrno("pipe");
    if (ok() && supervise && ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ps) != 0)
        failErrno("socketpair");
    vlib::Fd outR(po[0]), outW(po[1]), errR(pe[0]), errW(pe[1]), ctlR(pc[0]), ctlW(pc[1]),
        sockR(ps[0]), sockW(ps[1]);
    LogSocket log = ok() ? LogSocket::bind(in("/dev/log")) : LogSocket();
    if (ok() && !log)
        failErrno("bind " + in("/dev/log"));
    if (!ok()) {
        r.err = "vornsim: " + error + "\n";
        return r;
    }

    const RunnerSetup setup{&machine, readOnly,   programEnvironment(env), outW.get(),
                            errW.get(), ctlW.get(), supervise ? sockW.get() : -1};
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        failErrno("fork");
        r.err = "vornsim: " + error + "\n";
        return r;
    }
    if (pid == 0)
        runner(setup, payload);
    Child child(pid);
    readOnly.clear();
    outW.reset();
    errW.reset();
    ctlW.reset();
    sockW.reset();

    supervision.biosLog = &biosLog;
    supervision.progressFile = in("/tmp/update.progress");
    supervision.biosNode = in("/dev/vornbios");
    std::vector<std::string> datagrams;
    supervision.mark = nullptr;
    if (logging)
        supervision.mark = [&](size_t k, const std::string &event) {
            log.drain(datagrams);
            if (!recorder.mark(std::to_string(k) + "\t" + std::to_string(datagrams.size()) + "\t" + event))
                fail("mark kill point " + std::to_string(k) + " in the block log");
        };
    Supervisor supervisor(supervision, r);
    Channels ch{outR.get(), errR.get(), serialMaster.get(), supervise ? sockR.get() : -1, log,
                datagrams, supervisor, timeLimit};
    r.status = collect(child, ch, r, tick);
    supervision.mark = nullptr;
    long rss = -1;
    if (::read(ctlR.get(), &rss, sizeof rss) == sizeof rss)
        r.maxRssKiB = rss;
    return r;
}

Result Scenario::run(const std::vector<std::string> &argv)
{
    if (argv.empty()) {
        d_->fail("run without a program");
        Result r;
        r.err = "vornsim: " + d_->error + "\n";
        return r;
    }
    return d_->launch(
        [&argv]() -> int {
            std::vector<char *> args;
            for (const std::string &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execvp(args[0], args.data());
            std::fprintf(stderr, "vornsim: exec %s: %s\n", args[0], std::strerror(errno));
            return 127;
        },
        true);
}

Result Scenario::runBody(const std::function<int()> &body)
{
    return d_->launch(body, true);
}

} // namespace sim
