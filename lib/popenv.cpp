/*
 * Records each pipe stream opened here with its child's pid in a global list that VLIBCPclose
 * searches. The spin lock is held across fork, so the child walks a consistent list and closes the
 * other pipe streams it inherited. A record joins the list only after fdopen succeeds, and every
 * earlier failure frees the record.
 */
#include "proc_internal.hpp"
#include "vlib_internal.hpp"

#include <cstring>
#include <memory>
#include <new>

namespace vlib {
PipeRecord *gPipeList = nullptr;
std::atomic<int> gPipeLock{0};
} // namespace vlib

namespace {

struct PipeMode {
    bool read = false, write = false, keepCloexec = false, errOnly = false, both = false;
};

// Any letter other than r, w, e, E or B fails, and exactly one of r and w is needed, so "rw"
// fails, and so does "e" alone.
bool ParseMode(const char *mode, PipeMode *m)
{
    for (const char *c = mode; *c; ++c) {
        switch (*c) {
        case 'r': m->read = true; break;
        case 'w': m->write = true; break;
        case 'e': m->keepCloexec = true; break;
        case 'E': m->errOnly = true; break;
        case 'B': m->both = true; break;
        default: return false;
        }
    }
    return m->read != m->write;
}

// When the pipe end already has the target number, dup2 would leave its close-on-exec flag set, so
// the flag is cleared by hand instead.
void MoveTo(int fd, int target)
{
    if (fd != target)
        dup2(fd, target);
    else if (fcntl(fd, F_SETFD, 0) < 0)
        VLIB_LOG(LOG_ERR, "fcntl failed, %m");
}

// In the child, which starts with the pipe lock held by its parent.
[[noreturn]] void RunChild(const PipeMode &m, int end, const char *path, char *const argv[])
{
    // With "rE" only stderr goes to the pipe; with "rB" both stdout and stderr do.
    const bool outToPipe = m.read && !m.errOnly;
    const bool errToPipe = m.read && (m.errOnly || m.both);
    if (m.write)
        MoveTo(end, STDIN_FILENO);
    if (outToPipe)
        MoveTo(end, STDOUT_FILENO);
    if (errToPipe)
        MoveTo(end, STDERR_FILENO);

    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        if (m.read)
            dup2(null, STDIN_FILENO);
        if (!outToPipe)
            dup2(null, STDOUT_FILENO);
        if (!errToPipe)
            dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO)
            close(null);
    }
    // Closes the descriptors of the other listed pipe streams, so this child does not keep their
    // pipes open.
    for (const vlib::PipeRecord *r = vlib::gPipeList; r; r = r->next) {
        const int fd = fileno(r->stream);
        if (fd > STDERR_FILENO)
            close(fd);
    }
    execv(path, argv);
    _exit(127);
}

} // namespace

// Runs path with argv, without a shell, at the other end of a pipe.
FILE *VLIBCPopenv(const char *path, const char *mode, char *const argv[])
{
    PipeMode m;
    if (!path || !mode || !argv || !ParseMode(mode, &m)) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        VLIB_FAIL(VLIB_ERR_PIPE);
        return nullptr;
    }
    vlib::Fd mine(m.read ? fds[0] : fds[1]);
    vlib::Fd theirs(m.read ? fds[1] : fds[0]);
    std::unique_ptr<vlib::PipeRecord> rec(new (std::nothrow) vlib::PipeRecord{});
    if (!rec) {
        VLIB_FAIL(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }

    vlib::PipeLockTake();
    const pid_t pid = fork();
    if (pid == 0)
        RunChild(m, theirs.get(), path, argv);
    rec->pid = pid;
    vlib::PipeLockRelease();

    theirs.reset();
    if (pid < 0) {
        VLIB_FAIL(VLIB_ERR_FORK);
        return nullptr;
    }
    // Without 'e' the parent's end drops close-on-exec, so programs the caller later execs inherit
    // it.
    if (!m.keepCloexec && fcntl(mine.get(), F_SETFD, 0) < 0)
        VLIB_LOG(LOG_ERR, "fcntl failed, %m");
    rec->stream = fdopen(mine.get(), m.read ? "r" : "w");
    if (!rec->stream) {
        VLIB_FAIL(VLIB_ERR_OPEN);
        return nullptr;
    }
    mine.release();

    vlib::PipeLockTake();
    rec->next = vlib::gPipeList;
    vlib::gPipeList = rec.release();
    FILE *stream = vlib::gPipeList->stream;
    vlib::PipeLockRelease();
    return stream;
}
