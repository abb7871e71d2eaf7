// Small owners for C++ users of the platform library: a file descriptor, a
// stdio stream, a directory stream, a string list and the name of a
// temporary file. Each is move-only and lets go of what it holds when it goes
// out of scope, so that "released on every path" holds by construction.
#pragma once

#include "vlib.h"

#include <dirent.h>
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

// Unlinks a temporary file's name on destruction unless released (after a
// successful rename the unlink finds nothing, which is fine too).
class TempName {
public:
    TempName() = default;
    explicit TempName(const char *path) : path_(path) {}
    TempName(TempName &&o) noexcept : path_(std::exchange(o.path_, nullptr)) {}
    TempName(const TempName &) = delete;
    TempName &operator=(const TempName &) = delete;
    ~TempName()
    {
        if (path_)
            ::unlink(path_);
    }
    void release() { path_ = nullptr; }

private:
    const char *path_ = nullptr;
};

} // namespace vlib
