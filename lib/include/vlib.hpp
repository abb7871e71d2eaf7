// Small owners for C++ users of the platform library: a file descriptor, a
// stdio stream, a directory stream, a string list, the replacement of a
// file, and the status of child processes. Each lets go of what it holds
// when it goes out of scope, so that "released on every path" holds by
// construction; those that hold a resource are move-only.
#pragma once

#include "vlib.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <type_traits>
#include <utility>

namespace vlib {

// Owns one handle, released with Close; None stands for "nothing held" (a
// negative descriptor counts as nothing too).
template <class T, T None, int (*Close)(T)>
class Handle {
public:
    Handle() = default;
    explicit Handle(T h) : h_(h) {}
    Handle(Handle &&o) noexcept : h_(o.release()) {}
    Handle &operator=(Handle &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    ~Handle() { reset(); }

    T get() const { return h_; }
    explicit operator bool() const { return held(h_); }
    T release() { return std::exchange(h_, None); }
    // Releases what was held now, takes h, and reports Close's result (0
    // when nothing was held).
    int reset(T h = None)
    {
        const T old = std::exchange(h_, h);
        return held(old) ? Close(old) : 0;
    }

private:
    static bool held(T h)
    {
        if constexpr (std::is_pointer_v<T>)
            return h != nullptr;
        else
            return h >= 0;
    }

    T h_ = None;
};

using Fd = Handle<int, -1, ::close>;
using File = Handle<FILE *, nullptr, ::fclose>;
using Dir = Handle<DIR *, nullptr, ::closedir>;

// Owns a string list. Routines that grow a list may move it: they take
// addr() and the owner follows.
class List {
public:
    explicit List(int size) : list_(VLIBCListAlloc(size)) {}
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    ~List() { VLIBCListFree(list_); }

    explicit operator bool() const { return list_ != nullptr; }
    VLIBSZLIST *get() const { return list_; }
    VLIBSZLIST **addr() { return &list_; }
    int size() const { return list_ ? list_->nItem : 0; }

private:
    VLIBSZLIST *list_;
};

// Owns the replacement of a file (VLIBCFileReplaceBegin, or ...BeginFixed
// for a writer under a lock): unless it was published, its temporary file
// goes with it.
class Replacement {
public:
    Replacement() = default;
    Replacement(Replacement &&o) noexcept : r_(o.r_) { o.r_.state = 0; }
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;
    ~Replacement() { VLIBCFileReplaceEnd(&r_); }

    bool begin(const char *path, mode_t mode) { return VLIBCFileReplaceBegin(&r_, path, mode) >= 0; }
    bool beginFixed(const char *path, mode_t mode) { return VLIBCFileReplaceBeginFixed(&r_, path, mode) >= 0; }
    int fd() const { return r_.fd; }
    const char *temp() const { return r_.temp; }
    const char *path() const { return r_.path; }
    // Begun and not published (nor given up).
    bool pending() const { return r_.state == 1 || r_.state == 2; }
    // Under its final name, whether or not durable there yet.
    bool published() const { return r_.state == 3; }
    bool seal() { return VLIBCFileReplaceSeal(&r_) == 0; }
    bool publish() { return VLIBCFileReplacePublish(&r_) == 0; }
    bool place() { return VLIBCFileReplacePlace(&r_) == 0; }
    bool commit() { return VLIBCFileReplaceCommit(&r_) == 0; }
    // Gives the replacement up now: its temporary file goes.
    void end() { VLIBCFileReplaceEnd(&r_); }

private:
    VLIB_REPLACE r_{};
};

// While it lives, children that end keep their status for waitpid: a
// SIGCHLD that the process ignores (whose children the kernel reaps at
// once, as with SA_NOCLDWAIT) is taken back to its default, which also
// leaves the signal unseen, and SA_NOCLDWAIT is cleared. The setting it
// found is put back at the end.
class ChildStatusKept {
public:
    ChildStatusKept()
    {
        if (sigaction(SIGCHLD, nullptr, &saved_) != 0)
            return;
        struct sigaction act = saved_;
        if (!(act.sa_flags & SA_SIGINFO) && act.sa_handler == SIG_IGN)
            act.sa_handler = SIG_DFL;
        act.sa_flags &= ~SA_NOCLDWAIT;
        changed_ = act.sa_handler != saved_.sa_handler || act.sa_flags != saved_.sa_flags;
        if (changed_)
            sigaction(SIGCHLD, &act, nullptr);
    }
    ChildStatusKept(const ChildStatusKept &) = delete;
    ChildStatusKept &operator=(const ChildStatusKept &) = delete;
    ~ChildStatusKept()
    {
        if (changed_)
            sigaction(SIGCHLD, &saved_, nullptr);
    }

private:
    struct sigaction saved_ {};
    bool changed_ = false;
};

} // namespace vlib
