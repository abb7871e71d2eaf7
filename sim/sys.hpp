// Small owners of the host resources a scenario is made of (temporary
// directories, mounts, loop devices, the log socket, child processes) and the
// file helpers the simulator uses on the host side.
#pragma once

#include "vlib.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim::detail {

// "what: <text of errno>".
std::string errnoText(const std::string &what);

// Exit code of a wait status, 128 + signal for a killed process, else -1.
int exitCode(int wstatus);

// A directory made by mkdtemp, removed (rmdir) on destruction.
class TempDir {
public:
    TempDir() = default;
    static TempDir make(const std::string &prefix);
    TempDir(TempDir &&o) noexcept : path_(std::exchange(o.path_, {})) {}
    TempDir &operator=(TempDir &&o) noexcept;
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() { reset(); }

    const std::string &path() const { return path_; }
    explicit operator bool() const { return !path_.empty(); }
    void reset();

private:
    std::string path_;
};

// A mount, detached (umount2 MNT_DETACH) on destruction.
class Mount {
public:
    Mount() = default;
    // An empty Mount on failure, errno set.
    static Mount make(const std::string &source, const std::string &target, const char *type,
                      unsigned long flags, const std::string &data = {});
    Mount(Mount &&o) noexcept : target_(std::exchange(o.target_, {})) {}
    Mount &operator=(Mount &&o) noexcept;
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;
    ~Mount() { reset(); }

    const std::string &target() const { return target_; }
    explicit operator bool() const { return !target_.empty(); }
    // A plain unmount, so written data reaches the device; detaches when busy.
    int unmount();
    void reset();

private:
    std::string target_;
};

// A loop device on an image file, attached with autoclear and detached on
// destruction.
class Loop {
public:
    Loop() = default;
    // An empty Loop on failure, errno set. With directIo the device reads
    // and writes the image with O_DIRECT, each request as one call.
    static Loop attach(const std::string &image, bool directIo = false);
    Loop(Loop &&o) noexcept : fd_(std::move(o.fd_)), number_(std::exchange(o.number_, -1)) {}
    Loop &operator=(Loop &&o) noexcept;
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    ~Loop() { reset(); }

    explicit operator bool() const { return number_ >= 0; }
    int number() const { return number_; }
    std::string node() const { return "/dev/loop" + std::to_string(number_); }
    dev_t device() const;
    void reset();

private:
    vlib::Fd fd_;
    int number_ = -1;
};

// A datagram socket bound to a path; closed and its name removed on
// destruction.
class LogSocket {
public:
    LogSocket() = default;
    // An empty LogSocket on failure, errno set.
    static LogSocket bind(const std::string &path);
    LogSocket(LogSocket &&o) noexcept
        : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {}))
    {
    }
    LogSocket(const LogSocket &) = delete;
    LogSocket &operator=(const LogSocket &) = delete;
    ~LogSocket();

    int fd() const { return fd_.get(); }
    explicit operator bool() const { return bool(fd_); }
    // Appends every queued datagram to out; never blocks.
    void drain(std::vector<std::string> &out);

private:
    vlib::Fd fd_;
    std::string path_;
};

// A child process; killed and reaped on destruction unless waited for.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child &&o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
    Child &operator=(Child &&o) noexcept;
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child();

    // Exit code (see exitCode) once the child has ended, -1 when it cannot
    // be waited for; std::nullopt while it still runs (block false).
    std::optional<int> wait(bool block);
    // Sends SIGKILL (it is still to be waited for).
    void kill() const;

private:
    pid_t pid_ = -1;
};

// File helpers on a path inside a root directory: the path is resolved as if
// root were "/", so absolute symbolic links of an appliance root never lead
// out of it. Pass "/" as root for a path of the build machine.
vlib::Fd openIn(const std::string &root, const std::string &path, int flags, mode_t mode = 0);
// Creates path and its missing parents (like mkdir -p).
bool makeDirs(const std::string &root, const std::string &path, mode_t mode = 0755);
// Writes a whole file with exactly this mode, creating missing parents.
bool writeFile(const std::string &root, const std::string &path, std::string_view content,
               mode_t mode = 0644);
std::optional<std::string> readFile(const std::string &root, const std::string &path);
// Copies an open file to a new file at path (of the build machine), holes
// left as holes.
bool copySparse(int from, const std::string &to);
// "/sbin/name" when there is one, else "/usr/sbin/name".
std::string sbinProgram(const std::string &name);
// Runs a host program with standard input on /dev/null and returns its exit
// code. Its standard output goes to /dev/null, or with output, together with
// its standard error, into *output.
int runHost(const std::vector<std::string> &argv, std::string *output = nullptr);

} // namespace sim::detail
