// Running inside the appliance. The caller forks a helper that unshares the
// mount, IPC and PID namespaces and forks the appliance's PID 1; PID 1 mounts
// /proc, enters the root with pivot_root, starts the payload and reaps every
// process until the payload ends. Its end takes every other process of the
// namespace with it. Meanwhile the caller collects standard output, standard
// error and the datagrams sent to the root's /dev/log.
#include "impl.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

using namespace detail;

namespace {

[[noreturn]] void die(const std::string &what)
{
    std::string line = "vornsim: " + errnoText(what) + "\n";
    if (::write(2, line.data(), line.size()) < 0) {
    }
    _exit(125);
}

[[noreturn]] void init(const std::string &root, const std::string &kernel,
                       const std::vector<std::string> &env, const std::function<int()> &payload)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                nullptr) != 0)
        die("mount /proc");
    if (::mount(kernel.c_str(), (root + "/proc/sys/kernel").c_str(), nullptr, MS_BIND,
                nullptr) != 0)
        die("bind " + kernel + " on /proc/sys/kernel");
    if (::chdir(root.c_str()) != 0)
        die("chdir " + root);
    if (::syscall(SYS_pivot_root, ".", ".") != 0)
        die("pivot_root " + root);
    if (::umount2(".", MNT_DETACH) != 0)
        die("detach the old root");
    if (::chroot(".") != 0 || ::chdir("/") != 0)
        die("chroot");
    ::clearenv();
    for (const std::string &e : env)
        ::putenv(const_cast<char *>(e.c_str()));
    pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        int status = payload();
        std::fflush(nullptr);
        _exit(status);
    }
    for (;;) {
        int st;
        pid_t w = ::waitpid(-1, &st, 0);
        if (w == pid)
            _exit(exitCode(st));
        if (w < 0 && errno != EINTR)
            die("waitpid");
    }
}

[[noreturn]] void helper(const std::string &root, const std::string &kernel,
                         const std::vector<std::string> &env, const std::function<int()> &payload,
                         int out, int err)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
        _exit(125);
    if (::unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID) != 0)
        die("unshare");
    pid_t pid = ::fork();
    if (pid < 0)
        die("fork");
    if (pid == 0)
        init(root, kernel, env, payload);
    auto code = Child(pid).wait(true);
    _exit(code ? *code : 125);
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
#ifdef VORNSIM_SANITIZED
    // A sanitizer build refuses to start unless its runtime is loaded first;
    // a preloaded stand-in comes before it.
    std::string asan;
    bool preload = false;
    for (const std::string &e : env) {
        if (e.rfind("ASAN_OPTIONS=", 0) == 0)
            asan = e.substr(13) + ":";
        preload = preload || e.rfind("LD_PRELOAD=", 0) == 0;
    }
    if (preload)
        env.push_back("ASAN_OPTIONS=" + asan + "verify_asan_link_order=0");
#endif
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

// Reads output, serial bytes and log datagrams until the child has ended,
// then what is left; returns the child's exit code.
int collect(Child &child, int out, int err, int serial, LogSocket &log, Result &r,
            const std::function<void()> &tick)
{
    std::vector<std::string> datagrams;
    pollfd fds[4] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {log.fd(), POLLIN, 0},
                     {serial, POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    std::optional<int> status;
    while (!status) {
        ::poll(fds, 4, 20);
        for (int i = 0; i < 2; i++)
            if (fds[i].fd >= 0 && fds[i].revents && !readSome(fds[i].fd, *sinks[i]))
                fds[i].fd = -1;
        log.drain(datagrams);
        drainSerial(serial, r.serial);
        if (tick)
            tick();
        status = child.wait(false);
    }
    // Every process of the appliance has ended with it.
    for (int i = 0; i < 2; i++)
        while (fds[i].fd >= 0 && readSome(fds[i].fd, *sinks[i]))
            ;
    log.drain(datagrams);
    drainSerial(serial, r.serial);
    for (std::string &raw : datagrams)
        r.syslog.push_back(parseLog(std::move(raw)));
    return *status;
}

} // namespace

Result Scenario::Impl::launch(const std::function<int()> &payload)
{
    Result r;
    if (ok())
        applyReadOnly();
    int po[2] = {-1, -1}, pe[2] = {-1, -1};
    if (ok() && ::pipe2(po, O_CLOEXEC) != 0)
        failErrno("pipe");
    vlib::Fd outR(po[0]), outW(po[1]);
    if (ok() && ::pipe2(pe, O_CLOEXEC) != 0)
        failErrno("pipe");
    vlib::Fd errR(pe[0]), errW(pe[1]);
    LogSocket log = ok() ? LogSocket::bind(in("/dev/log")) : LogSocket();
    if (ok() && !log)
        failErrno("bind " + in("/dev/log"));
    if (!ok()) {
        r.err = "vornsim: " + error + "\n";
        return r;
    }

    const std::vector<std::string> environment = programEnvironment(env);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        failErrno("fork");
        r.err = "vornsim: " + error + "\n";
        return r;
    }
    if (pid == 0)
        helper(root, kernel, environment, payload, outW.get(), errW.get());
    Child child(pid);
    outW.reset();
    errW.reset();

    r.status = collect(child, outR.get(), errR.get(), serialMaster.get(), log, r, tick);
    return r;
}

Result Scenario::run(const std::vector<std::string> &argv)
{
    if (argv.empty()) {
        d_->fail("run without a program");
        return Result{-1, {}, "vornsim: " + d_->error + "\n", {}, {}};
    }
    return d_->launch([&argv]() -> int {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execvp(args[0], args.data());
        std::fprintf(stderr, "vornsim: exec %s: %s\n", args[0], std::strerror(errno));
        return 127;
    });
}

Result Scenario::runBody(const std::function<int()> &body)
{
    return d_->launch(body);
}

} // namespace sim
