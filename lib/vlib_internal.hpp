// Shared by the units of the platform library (and usable by the program):
// the failure and log macros, and the small owners of descriptors, streams
// and directory handles that make "released on every path" hold by
// construction.
#pragma once

#include "vlib.h"

#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

// Every unit of the library is compiled with VLIB_UNIT set to its own name.
#ifndef VLIB_UNIT
#define VLIB_UNIT "vlib"
#endif

// Record a failure in the error record with this unit and line.
#define VLIB_FAIL(code) VLIBCErrSet((code), VLIB_UNIT, __LINE__)

// Send "unit:line message" to the system log.
#define VLIB_LOG(prio, fmt, ...) \
    syslog((prio), "%s:%d " fmt, VLIB_UNIT, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace vlib {

// Owns a file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept
    {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports close()'s result (0 when nothing was open).
    int reset(int fd = -1)
    {
        const int old = std::exchange(fd_, fd);
        return old >= 0 ? ::close(old) : 0;
    }

private:
    int fd_ = -1;
};

// Owns a stdio stream.
class File {
public:
    File() = default;
    explicit File(FILE *fp) : fp_(fp) {}
    File(File &&o) noexcept : fp_(std::exchange(o.fp_, nullptr)) {}
    File &operator=(File &&o) noexcept
    {
        if (this != &o) {
            reset();
            fp_ = std::exchange(o.fp_, nullptr);
        }
        return *this;
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File() { reset(); }

    FILE *get() const { return fp_; }
    explicit operator bool() const { return fp_ != nullptr; }
    FILE *release() { return std::exchange(fp_, nullptr); }
    // Closes now and reports fclose()'s result (0 when nothing was open).
    int reset(FILE *fp = nullptr)
    {
        FILE *old = std::exchange(fp_, fp);
        return old ? ::fclose(old) : 0;
    }

private:
    FILE *fp_ = nullptr;
};

// Owns a directory stream.
class Dir {
public:
    Dir() = default;
    explicit Dir(DIR *d) : d_(d) {}
    Dir(Dir &&o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
    Dir &operator=(Dir &&o) noexcept
    {
        if (this != &o) {
            reset();
            d_ = std::exchange(o.d_, nullptr);
        }
        return *this;
    }
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    ~Dir() { reset(); }

    DIR *get() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }
    void reset(DIR *d = nullptr)
    {
        DIR *old = std::exchange(d_, d);
        if (old)
            ::closedir(old);
    }

private:
    DIR *d_ = nullptr;
};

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

// Owns the replacement of a file (VLIBCFileReplaceBegin): unless it was
// published, its temporary file goes with it.
class Replacement {
public:
    Replacement() = default;
    Replacement(Replacement &&o) noexcept : r_(o.r_) { o.r_.state = 0; }
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;
    ~Replacement() { VLIBCFileReplaceEnd(&r_); }

    bool begin(const char *path, mode_t mode) { return VLIBCFileReplaceBegin(&r_, path, mode) >= 0; }
    int fd() const { return r_.fd; }
    const char *temp() const { return r_.temp; }
    const char *path() const { return r_.path; }
    bool seal() { return VLIBCFileReplaceSeal(&r_) == 0; }
    bool publish() { return VLIBCFileReplacePublish(&r_) == 0; }
    bool commit() { return VLIBCFileReplaceCommit(&r_) == 0; }

private:
    VLIB_REPLACE r_{};
};

// The last component of path.
inline const char *base_name(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The directory part of path into *dir ("." without one, "/" for the root);
// returns the last component.
inline const char *split_path(const char *path, std::string *dir)
{
    const char *name = base_name(path);
    if (name == path)
        *dir = ".";
    else if (name == path + 1)
        *dir = "/";
    else
        dir->assign(path, static_cast<size_t>(name - path - 1));
    return name;
}

// A file this process may reuse at a fixed name in a directory that others
// may write: a regular file of its own owner, with no other link to it.
inline bool own_file(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

} // namespace vlib
