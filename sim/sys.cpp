/*
 * Wraps host resources (temporary directories, mounts, loop devices, a datagram log socket, child
 * processes) in move-only owners. An empty owner means the make or attach call failed with errno
 * set. Move assignment first releases the target's own resource, then takes the source's and
 * leaves the source empty. Every file helper resolves its path through openIn, which uses openat2
 * with RESOLVE_IN_ROOT; makeDirs, writeFile and readFile build on it. runHost spawns a program and
 * reaps it through a Child, so an early return still kills and waits for it.
 */
#include "sys.hpp"

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/openat2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char **environ;

namespace sim::detail {

std::string errnoText(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// A process killed by SIGKILL (9) gives 128 + 9 = 137; any status that is neither an exit nor a
// kill gives -1.
int exitCode(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

TempDir TempDir::make(const std::string &prefix)
{
    // mkdtemp replaces the six X in place, so templ holds the made path on success; on failure
    // path_ stays empty and errno is left from mkdtemp.
    std::string templ = prefix + "XXXXXX";
    TempDir d;
    if (mkdtemp(templ.data()))
        d.path_ = templ;
    return d;
}

TempDir &TempDir::operator=(TempDir &&o) noexcept
{
    if (this != &o) {
        reset();
        path_ = std::exchange(o.path_, {});
    }
    return *this;
}

void TempDir::reset()
{
    // rmdir succeeds only on an empty directory; a failure is ignored and the path is forgotten
    // anyway.
    if (!path_.empty())
        ::rmdir(path_.c_str());
    path_.clear();
}

Mount Mount::make(const std::string &source, const std::string &target, const char *type,
                  unsigned long flags, const std::string &data)
{
    Mount m;
    // An empty data string passes nullptr, so the filesystem receives no option string at all.
    if (::mount(source.c_str(), target.c_str(), type, flags,
                data.empty() ? nullptr : data.c_str()) == 0)
        m.target_ = target;
    return m;
}

Mount &Mount::operator=(Mount &&o) noexcept
{
    if (this != &o) {
        reset();
        target_ = std::exchange(o.target_, {});
    }
    return *this;
}

int Mount::unmount()
{
    if (target_.empty())
        return 0;
    // A busy mount fails the plain unmount; the lazy detach then takes it out of the tree, but rc
    // still reports the first failure. target_ is cleared either way so the destructor does not
    // try again.
    int rc = ::umount2(target_.c_str(), 0);
    if (rc != 0)
        ::umount2(target_.c_str(), MNT_DETACH);
    target_.clear();
    return rc;
}

void Mount::reset()
{
    // Unlike unmount, reset never tries the plain unmount first.
    if (!target_.empty())
        ::umount2(target_.c_str(), MNT_DETACH);
    target_.clear();
}

Loop Loop::attach(const std::string &image, bool directIo)
{
    Loop lo;
    vlib::Fd ctl(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    vlib::Fd img(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!ctl || !img)
        return lo;
    // Another process may take the free device between the query and the
    // configuration: ask again then.
    for (int tries = 0; tries < 32; tries++) {
        // The result is a device number, e.g. n = 3 opens /dev/loop3.
        int n = ::ioctl(ctl.get(), LOOP_CTL_GET_FREE);
        if (n < 0)
            return lo;
        vlib::Fd dev(::open(("/dev/loop" + std::to_string(n)).c_str(), O_RDWR | O_CLOEXEC));
        if (!dev)
            return lo;
        loop_config cfg{};
        cfg.fd = static_cast<__u32>(img.get());
        // With autoclear the kernel detaches the device by itself once its last user closes it.
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR | (directIo ? LO_FLAGS_DIRECT_IO : 0);
        // The copy stops one byte short of LO_NAME_SIZE, so the zeroed last byte of cfg still
        // terminates a long, cut path.
        std::strncpy(reinterpret_cast<char *>(cfg.info.lo_file_name), image.c_str(),
                     LO_NAME_SIZE - 1);
        if (::ioctl(dev.get(), LOOP_CONFIGURE, &cfg) == 0) {
            lo.fd_ = std::move(dev);
            lo.number_ = n;
            return lo;
        }
        // Only EBUSY, a device configured by someone else after the query, is retried; after 32
        // such losses errno is set to EBUSY.
        if (errno != EBUSY)
            return lo;
    }
    errno = EBUSY;
    return lo;
}

Loop &Loop::operator=(Loop &&o) noexcept
{
    if (this != &o) {
        reset();
        fd_ = std::move(o.fd_);
        number_ = std::exchange(o.number_, -1);
    }
    return *this;
}

dev_t Loop::device() const
{
    // Loop block devices have major number 7, so loop 3 is makedev(7, 3).
    return makedev(7, number_);
}

void Loop::reset()
{
    if (fd_)
        ::ioctl(fd_.get(), LOOP_CLR_FD);
    fd_.reset();
    number_ = -1;
}

LogSocket LogSocket::bind(const std::string &path)
{
    LogSocket s;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating zero that memcpy copies, so a path of exactly sizeof
    // sun_path bytes is refused too.
    if (path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return s;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    vlib::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return s;
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return s;
    ::chmod(path.c_str(), 0666);
    s.fd_ = std::move(fd);
    s.path_ = path;
    return s;
}

LogSocket::~LogSocket()
{
    if (fd_)
        ::unlink(path_.c_str());
}

void LogSocket::drain(std::vector<std::string> &out)
{
    // One static 256 KiB buffer serves every call; a longer datagram is truncated by recv to that
    // size.
    static char buf[256 * 1024];
    for (;;) {
        ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        // An empty queue (EAGAIN) or any other error ends the loop.
        if (n < 0)
            return;
        out.emplace_back(buf, static_cast<size_t>(n));
    }
}

Child::~Child()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait(true);
    }
}

Child &Child::operator=(Child &&o) noexcept
{
    if (this != &o) {
        // The temporary takes this object's previous pid and, leaving scope, kills and reaps it;
        // this then owns o's pid and o is left at -1.
        Child old(std::exchange(pid_, std::exchange(o.pid_, -1)));
    }
    return *this;
}

void Child::kill() const
{
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
}

std::optional<int> Child::wait(bool block)
{
    // A Child that never had a process, or was already reaped, gives -1 rather than nullopt.
    if (pid_ <= 0)
        return -1;
    int st = 0;
    pid_t r;
    do
        r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    while (r < 0 && errno == EINTR);
    // Only this case keeps pid_, so a later wait or the destructor can still reap the child; a
    // waitpid error forgets it like a success.
    if (r == 0)
        return std::nullopt;
    pid_ = -1;
    return r < 0 ? -1 : exitCode(st);
}

vlib::Fd openIn(const std::string &root, const std::string &path, int flags, mode_t mode)
{
    vlib::Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return dir;
    open_how how{};
    how.flags = static_cast<__u64>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode without O_CREAT, so it is passed only then.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // Every component and symbolic link is resolved with dir as "/", so ".." and absolute links
    // stay inside root; an empty path opens root itself.
    how.resolve = RESOLVE_IN_ROOT;
    return vlib::Fd(static_cast<int>(
        ::syscall(SYS_openat2, dir.get(), path.empty() ? "/" : path.c_str(), &how, sizeof how)));
}

bool makeDirs(const std::string &root, const std::string &relative, mode_t mode)
{
    const std::string path = relative.starts_with('/') ? relative : "/" + relative;
    // pos stops at each slash and at the end. For "/a/b": pos 2 makes "a" under "" (root), pos 4
    // makes "b" under "/a". Doubled slashes give empty names, which are skipped.
    for (size_t pos = 1; pos <= path.size(); pos++) {
        if (pos < path.size() && path[pos] != '/')
            continue;
        size_t slash = path.rfind('/', pos - 1);
        std::string name = path.substr(slash + 1, pos - slash - 1);
        if (name.empty())
            continue;
        vlib::Fd parent = openIn(root, path.substr(0, slash), O_PATH | O_DIRECTORY);
        if (!parent || (::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST))
            return false;
    }
    // EEXIST is also returned for a non-directory of that name, so the final open checks that the
    // whole path is a directory.
    return bool(openIn(root, path, O_PATH | O_DIRECTORY));
}

bool writeFile(const std::string &root, const std::string &relative, std::string_view content,
               mode_t mode)
{
    const std::string path = relative.starts_with('/') ? relative : "/" + relative;
    size_t slash = path.rfind('/');
    // A file directly under root has slash 0 and needs no parents; "/etc/x" makes "/etc".
    if (slash > 0 && !makeDirs(root, path.substr(0, slash)))
        return false;
    vlib::Fd fd = openIn(root, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    // fchmod sets the mode exactly, since open applies the umask and leaves an existing file's
    // mode unchanged.
    if (!fd || ::fchmod(fd.get(), mode) != 0)
        return false;
    while (!content.empty()) {
        ssize_t n = ::write(fd.get(), content.data(), content.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        content.remove_prefix(static_cast<size_t>(n));
    }
    // reset's result must be 0, so a failure on closing fails the write too.
    return fd.reset() == 0;
}

std::optional<std::string> readFile(const std::string &root, const std::string &path)
{
    vlib::Fd fd = openIn(root, path, O_RDONLY);
    if (!fd)
        return std::nullopt;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return data;
        data.append(buf, static_cast<size_t>(n));
    }
}

std::string sbinProgram(const std::string &name)
{
    const std::string sbin = "/sbin/" + name;
    // Only /sbin is checked; the /usr/sbin path is returned unchecked.
    return ::access(sbin.c_str(), X_OK) == 0 ? sbin : "/usr/sbin/" + name;
}

bool copySparse(int from, const std::string &to)
{
    vlib::Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    struct stat st;
    if (!out || ::fstat(from, &st) != 0 || ::ftruncate(out.get(), st.st_size) != 0)
        return false;
    std::string buf(1 << 20, '\0');
    for (off_t at = 0; at < st.st_size;) {
        // The output already has the full size from ftruncate, so skipped holes and a trailing
        // hole stay holes. Example: 10 MiB with data only at 4–5 MiB copies one 1 MiB chunk, then
        // SEEK_DATA from 5 MiB gives ENXIO.
        const off_t data = ::lseek(from, at, SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break; // only a hole is left
        // Any other lseek error leaves hole at -1 and fails the copy.
        const off_t hole = data < 0 ? -1 : ::lseek(from, data, SEEK_HOLE);
        if (hole < 0)
            return false;
        for (off_t pos = data; pos < hole;) {
            const ssize_t n = ::pread(from, buf.data(), std::min<off_t>(off_t(buf.size()), hole - pos), pos);
            if (n <= 0 || ::pwrite(out.get(), buf.data(), static_cast<size_t>(n), pos) != n)
                return false;
            pos += n;
        }
        at = hole;
    }
    return out.reset() == 0;
}

int runHost(const std::vector<std::string> &argv, std::string *output)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int p[2] = {-1, -1};
    // Without output both ends stay -1 and the Fd owners hold nothing.
    if (output && ::pipe2(p, O_CLOEXEC) != 0)
        return -1;
    vlib::Fd readEnd(p[0]), writeEnd(p[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (output) {
        // dup2 in the child clears close-on-exec on fds 1 and 2 only; the pipe's own descriptors
        // still close on exec.
        posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
        posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    Child child(pid);
    // While the parent holds the write end, the read loop below would never see end of file.
    writeEnd.reset();
    if (output) {
        output->clear();
        char buf[4096];
        ssize_t n;
        // The pipe is read to end of file before waiting, so a child filling the pipe is never
        // blocked by an unread pipe.
        while ((n = ::read(readEnd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                output->append(buf, static_cast<size_t>(n));
    }
    auto code = child.wait(true);
    // A failed waitpid gives -1, the same as a failed spawn.
    return code ? *code : -1;
}

} // namespace sim::detail
