// Runs the recording file system in a forked helper process and turns the log it writes back into
// a BlockLog. Recorder::start forks; the child builds a Server and runs serve, which reports the
// mount result as one byte on a seqpacket socket before entering its loop. Each FUSE handler
// reaches the Server through the session's user data. While a log is active, writes, flushes and
// zeroings append raw records to the log file, and a failed append stays in Server::failed. The
// parent talks through ask (one packet of an op letter and argument, answered by one byte); read
// settles first, then decodes the log file record by record.
#define FUSE_USE_VERSION 35
#include "blockdev.hpp"

#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sim::detail {

namespace {

// A record of the log file: the header, then `length` bytes of payload
// for a write (its data), a mark (its text) and a device (its name).
struct Record {
    char kind; // 'D' device, 'W' write, 'Z' zeroed range, 'F' flush, 'M' mark
    char pad[3];
    uint32_t device;
    // Used by 'W' and 'Z' only. length is the payload size for 'W', 'M' and 'D', the size of the
    // range for 'Z', and 0 for 'F'.
    uint64_t offset;
    uint64_t length;
};

struct Image {
    std::string name;
    // Opened read-write on the file of imageDir and kept open for as long as the helper runs.
    vlib::Fd fd;
    bool announced = false; // its 'D' record and start image are in the current log
};

// The helper's state; one request at a time.
struct Server {
    // Images are appended by onLookup and nothing removes them, so an inode number stays valid
    // once handed out.
    std::string imageDir, logDir;
    std::vector<Image> images; // inode = index + 2
    vlib::Fd log;
    // Stays false until the first 'B' command, so append and announce do nothing before a log is
    // begun.
    bool logging = false;
    bool failed = false; // the log could not be written: every later answer is an error

    Image *image(fuse_ino_t ino)
    {
        // Inode 1 is the root, so images start at inode 2: inode 5 is images[3]. Inodes 0 and 1
        // and any beyond the vector give nullptr.
        return ino >= 2 && ino - 2 < images.size() ? &images[ino - 2] : nullptr;
    }

    void append(const Record &r, const void *payload = nullptr)
    {
        if (!logging)
            return;
        // The second iovec starts at length 0 and is set on the next lines; without a payload only
        // the header is written. A short writev sets failed, and only a later 'B' clears it.
        iovec iov[2] = {{const_cast<Record *>(&r), sizeof r}, {const_cast<void *>(payload), 0}};
        const size_t total = sizeof r + (payload ? r.length : 0);
        iov[1].iov_len = payload ? r.length : 0;
        failed = failed || ::writev(log.get(), iov, 2) != static_cast<ssize_t>(total);
    }

    // The image as it is now becomes its start in logDir, and the log
    // names it.
    void announce(size_t index)
    {
        Image &im = images[index];
        // Each image is announced once per log; 'B' clears announced and calls this again for
        // every image.
        if (!logging || im.announced)
            return;
        im.announced = true;
        // The copy is made before the 'D' record, so the start image is the content as it stood
        // before every later 'W' record of this log.
        failed = failed || !copySparse(im.fd.get(), logDir + "/" + im.name);
        append(Record{'D', {}, static_cast<uint32_t>(index), 0, im.name.size()}, im.name.data());
    }
};

// The user data is the Server that serve passed to fuse_session_new.
Server &server(fuse_req_t req)
{
    return *static_cast<Server *>(fuse_req_userdata(req));
}

// The root is a directory. An unknown inode, or an image whose fstat fails, keeps every field zero
// except st_ino.
void attributes(Server &s, fuse_ino_t ino, struct stat *st)
{
    std::memset(st, 0, sizeof *st);
    st->st_ino = ino;
    if (ino == FUSE_ROOT_ID) {
        st->st_mode = S_IFDIR | 0700;
        st->st_nlink = 2;
        return;
    }
    struct stat b;
    if (Image *im = s.image(ino); im && ::fstat(im->fd.get(), &b) == 0) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = b.st_size;
        st->st_blocks = b.st_blocks;
        // A fixed 4096 is reported whatever block size the backing file has.
        st->st_blksize = 4096;
    }
}

void onInit(void *, fuse_conn_info *conn)
{
    // Writes reach the helper as the device makes them, never held back
    // and reordered by a cache of the file system's own.
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
}

void onLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    Server &s = server(req);
    // Only plain names directly under the root are looked up. A leading '.' is refused, which also
    // keeps "." and ".." out.
    if (parent != FUSE_ROOT_ID || std::strchr(name, '/') || name[0] == '.') {
        fuse_reply_err(req, ENOENT);
        return;
    }
    size_t i = 0;
    // This is a linear search by name; a repeated lookup reuses the same descriptor and inode.
    while (i < s.images.size() && s.images[i].name != name)
        i++;
    if (i == s.images.size()) {
        vlib::Fd fd(::open((s.imageDir + "/" + name).c_str(), O_RDWR | O_CLOEXEC));
        if (!fd) {
            fuse_reply_err(req, errno);
            return;
        }
        // After push_back, i equals the new element's index, because it was the old size of the
        // vector.
        s.images.push_back(Image{name, std::move(fd)});
    }
    // An image first seen while a log is active is announced here, so its start copy and 'D'
    // record come before any of its writes.
    s.announce(i);
    fuse_entry_param e{};
    e.ino = i + 2;
    attributes(s, e.ino, &e.attr);
    fuse_reply_entry(req, &e);
}

void onGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    struct stat st;
    attributes(server(req), ino, &st);
    // The attributes are given a timeout of 0.
    fuse_reply_attr(req, &st, 0);
}

void onOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    // The root and unknown inodes are answered with EISDIR.
    if (!server(req).image(ino)) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    fuse_reply_open(req, fi);
}

void onRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
    Image *im = server(req).image(ino);
    std::string buf(size, '\0');
    // A read past the end of the image returns fewer bytes than asked, possibly none.
    const ssize_t n = im ? ::pread(im->fd.get(), buf.data(), size, off) : -1;
    if (n < 0)
        fuse_reply_err(req, im ? errno : EBADF);
    else
        fuse_reply_buf(req, buf.data(), static_cast<size_t>(n));
}

void onWrite(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off, fuse_file_info *)
{
    Server &s = server(req);
    Image *im = s.image(ino);
    // Once the log has failed, every write is refused with EIO.
    if (!im || s.failed) {
        fuse_reply_err(req, EIO);
        return;
    }
    // The record is appended before the pwrite, so a write that then fails on the image is still
    // in the log.
    s.append(Record{'W', {}, static_cast<uint32_t>(ino - 2), static_cast<uint64_t>(off), size}, buf);
    if (::pwrite(im->fd.get(), buf, size, off) != static_cast<ssize_t>(size))
        fuse_reply_err(req, EIO);
    else
        fuse_reply_write(req, size);
}

void onFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info *)
{
    Server &s = server(req);
    if (!s.image(ino) || s.failed) {
        fuse_reply_err(req, EIO);
        return;
    }
    // The image file itself is not synced; the flush is only recorded as a point in the log.
    s.append(Record{'F', {}, static_cast<uint32_t>(ino - 2), 0, 0});
    fuse_reply_err(req, 0);
}

// Discards and zeroed ranges; a plain allocation changes no content.
void onFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t off, off_t len, fuse_file_info *)
{
    Server &s = server(req);
    Image *im = s.image(ino);
    if (!im || s.failed) {
        fuse_reply_err(req, EIO);
        return;
    }
    // Only punch and zero modes are recorded, as 'Z'. Every mode, including a plain allocation, is
    // still passed on to fallocate.
    if (mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
        s.append(Record{'Z', {}, static_cast<uint32_t>(ino - 2), static_cast<uint64_t>(off),
                        static_cast<uint64_t>(len)});
    // The reply is 0 on success, otherwise the errno of fallocate.
    fuse_reply_err(req, ::fallocate(im->fd.get(), mode, off, len) == 0 ? 0 : errno);
}

void onDone(fuse_req_t req, fuse_ino_t, fuse_file_info *)
{
    // flush and release have nothing to do.
    fuse_reply_err(req, 0);
}

// One command of the simulator: 'B' begin a log, 'M' append a mark,
// 'S' settle (answered once everything received before is in the log).
bool command(Server &s, char op, const std::string &arg)
{
    switch (op) {
    case 'B':
        // O_TRUNC empties the log file. failed is reset only here, from whether the open
        // succeeded.
        s.logging = false;
        s.log = vlib::Fd(::open((s.logDir + "/log").c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
        s.failed = !s.log;
        s.logging = true;
        // Each image known so far gets a fresh start copy and a 'D' record at the head of the new
        // log.
        for (size_t i = 0; i < s.images.size(); i++) {
            s.images[i].announced = false;
            s.announce(i);
        }
        return !s.failed;
    case 'M':
        s.append(Record{'M', {}, 0, 0, arg.size()}, arg.data());
        return !s.failed;
    // No extra work is needed: serve handles one request at a time and drains pending FUSE
    // requests before it reads a command.
    case 'S':
        return !s.failed;
    default:
        return false;
    }
}

[[noreturn]] void serve(Server &s, const std::string &mountPoint, int control)
{
    fuse_lowlevel_ops ops{};
    ops.init = onInit;
    ops.lookup = onLookup;
    ops.getattr = onGetattr;
    ops.open = onOpen;
    ops.read = onRead;
    ops.write = onWrite;
    ops.fsync = onFsync;
    ops.fallocate = onFallocate;
    ops.flush = onDone;
    ops.release = onDone;
    // The argument list holds only a program name, so no FUSE options are passed.
    char name[] = "vornsim-blockdev";
    char *argv[] = {name, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, &s);
    // ok is 1 only when the session was created and the mount succeeded; Recorder::start waits for
    // this byte.
    const char ok = se && fuse_session_mount(se, mountPoint.c_str()) == 0;
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of SIGPIPE.
    if (::send(control, &ok, 1, MSG_NOSIGNAL) != 1 || !ok)
        _exit(1);
    fuse_buf buf{};
    for (;;) {
        pollfd p[2] = {{fuse_session_fd(se), POLLIN, 0}, {control, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            break;
        if (p[0].revents) {
            const int n = fuse_session_receive_buf(se, &buf);
            if (n == -EINTR || n == -EAGAIN)
                continue;
            if (n <= 0)
                break; // unmounted
            fuse_session_process_buf(se, &buf);
            // Going back to poll after each FUSE request means every pending device request is
            // handled before a command is answered.
            continue; // the device's requests first
        }
        if (p[1].revents) {
            char msg[4096];
            const ssize_t n = ::recv(control, msg, sizeof msg, 0);
            // 0 from recv means the parent closed its end, which Recorder::stop does.
            if (n <= 0)
                break; // the simulator is done
            // A seqpacket socket keeps message boundaries, so one recv is exactly one command: its
            // first byte is the op and the rest is the argument.
            const char answer = command(s, msg[0], std::string(msg + 1, static_cast<size_t>(n - 1)));
            if (::send(control, &answer, 1, MSG_NOSIGNAL) != 1)
                break;
        }
    }
    // The helper unmounts, then leaves through _exit, so no destructors or atexit handlers run in
    // the child.
    fuse_session_unmount(se);
    _exit(0);
}

} // namespace

Recorder Recorder::start(const std::string &imageDir, const std::string &mountPoint,
                         const std::string &logDir, std::string *err)
{
    Recorder r;
    int sv[2];
    // SOCK_SEQPACKET keeps each command a single message, and SOCK_CLOEXEC keeps both ends out of
    // programs the caller later execs.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        *err = errnoText("socketpair");
        return r;
    }
    vlib::Fd mine(sv[0]), theirs(sv[1]);
    // Flushing before fork keeps output buffered in the caller from being written a second time by
    // the child.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        *err = errnoText("fork");
        return r;
    }
    if (pid == 0) {
        // Nothing of the caller's stays open here (a loop device held
        // would outlive its owner), but the standard streams and the
        // control socket.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The child's end becomes descriptor 3, the number serve is given, so that closing from 4
        // upward leaves only it and the standard streams.
        if (::dup2(theirs.get(), 3) < 0)
            _exit(1);
        ::close_range(4, ~0U, 0);
        // The helper starts with no images, no log file, and both logging and failed false.
        Server s{imageDir, logDir, {}, {}, false, false};
        serve(s, mountPoint, 3);
    }
    r.helper_ = Child(pid);
    // Closing the parent's copy of the child's end lets recv return 0 if the child exits before it
    // answers.
    theirs.reset();
    char ok = 0;
    // A zero byte or a closed socket both mean failure; control_ stays empty, so the returned
    // Recorder tests false.
    if (::recv(mine.get(), &ok, 1, 0) != 1 || !ok) {
        *err = "mount the recording block device on " + mountPoint;
        return r;
    }
    r.control_ = std::move(mine);
    r.mountPoint_ = mountPoint;
    r.logDir_ = logDir;
    return r;
}

Recorder &Recorder::operator=(Recorder &&o) noexcept
{
    // The self-move guard matters because stop ends the current helper before o's helper is taken
    // over.
    if (this != &o) {
        stop();
        helper_ = std::move(o.helper_);
        control_ = std::move(o.control_);
        mountPoint_ = std::move(o.mountPoint_);
        logDir_ = std::move(o.logDir_);
    }
    return *this;
}

void Recorder::stop()
{
    // A Recorder that never finished starting has no control socket, so there is nothing to stop.
    if (!control_)
        return;
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    // Closing the socket makes the helper's recv return 0, so it leaves its loop, unmounts and
    // exits.
    control_.reset();
    helper_.wait(true);
}

bool Recorder::ask(char op, const std::string &arg)
{
    // The argument is cut to 4000 bytes so the op and argument fit the helper's 4096-byte buffer;
    // a 5000-character mark is sent as a 4001-byte packet.
    const std::string msg = op + arg.substr(0, 4000);
    char answer = 0;
    // The result is true only when the whole packet was sent and the helper answered 1.
    return control_ && ::send(control_.get(), msg.data(), msg.size(), MSG_NOSIGNAL) == ssize_t(msg.size()) &&
           ::recv(control_.get(), &answer, 1, 0) == 1 && answer == 1;
}

bool Recorder::begin()
{
    return ask('B');
}

bool Recorder::mark(const std::string &text)
{
    return ask('M', text);
}

bool Recorder::read(BlockLog &log)
{
    // log is reset first. On a malformed record, read returns false with the entries decoded up to
    // that point.
    log = BlockLog();
    if (!ask('S'))
        return false;
    // A missing log file reads as empty, which gives an empty log and true.
    const std::string text = readFile("/", logDir_ + "/log").value_or("");
    // Trailing bytes shorter than a header are ignored.
    for (size_t at = 0; at + sizeof(Record) <= text.size();) {
        Record r;
        std::memcpy(&r, text.data() + at, sizeof r);
        at += sizeof r;
        const bool payload = r.kind == 'W' || r.kind == 'M' || r.kind == 'D';
        // A payload that runs past the end of the file makes the whole read fail.
        if (payload && text.size() - at < r.length)
            return false;
        const std::string bytes = payload ? text.substr(at, r.length) : std::string();
        at += bytes.size();
        BlockLog::Entry e;
        e.device = static_cast<int>(r.device);
        switch (r.kind) {
        case 'D':
            // 'D' records may name devices in any index order, so the vectors grow to fit the
            // largest index seen.
            if (log.devices.size() <= r.device) {
                log.devices.resize(r.device + 1);
                log.startImages.resize(r.device + 1);
            }
            // The device name is the file name up to its last ".img", so "data.img" gives "data".
            // A name without ".img" is kept whole.
            log.devices[r.device] = bytes.substr(0, bytes.rfind(".img"));
            // This is the path of the copy announce made in logDir.
            log.startImages[r.device] = logDir_ + "/" + bytes;
            continue;
        case 'W':
        // A 'Z' becomes a write with empty data but with its range length kept; the crash-state
        // code writes zeros for such an entry.
        case 'Z':
            e.kind = BlockLog::Entry::Write;
            e.offset = r.offset;
            e.length = r.length;
            e.data = bytes;
            break;
        case 'F':
            e.kind = BlockLog::Entry::Flush;
            break;
        case 'M': {
            // "<kill point>\t<log lines>\t<event>"
            e.kind = BlockLog::Entry::Mark;
            // Marks belong to no device.
            e.device = -1;
            // Both tabs must be present. std::stoul throws rather than returning false on a field
            // that does not start with digits.
            const size_t tab1 = bytes.find('\t'), tab2 = bytes.find('\t', tab1 + 1);
            if (tab2 == std::string::npos)
                return false;
            e.killPoint = std::stoul(bytes.substr(0, tab1));
            e.logLines = std::stoul(bytes.substr(tab1 + 1, tab2 - tab1 - 1));
            e.event = bytes.substr(tab2 + 1);
            break;
        }
        default:
            return false;
        }
        log.entries.push_back(std::move(e));
    }
    return true;
}

} // namespace sim::detail

namespace sim {

int BlockLog::device(const std::string &name) const
{
    // The first device with that name wins; -1 when there is none.
    for (size_t i = 0; i < devices.size(); i++)
        if (devices[i] == name)
            return static_cast<int>(i);
    return -1;
}

} // namespace sim
