// Shared by the units of the platform library: the failure and log macros,
// and the owners of the public C++ header.
#pragma once

#include "vlib.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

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

// A stream of its own on a copy of descriptor fd (fd stays open); NULL
// when either cannot be made, without leaking the copy.
inline vlib::File stream_on(int fd, const char *mode)
{
    vlib::Fd copy(dup(fd));
    vlib::File stream(copy ? fdopen(copy.get(), mode) : nullptr);
    if (stream)
        copy.release();
    return stream;
}

// ".NAME." and twelve random letters and digits: a name beside the fixed
// name NAME that no one else can guess (still to be taken exclusively:
// O_EXCL, RENAME_NOREPLACE). Empty when no randomness is to be had.
inline std::string unguessable_name(const char *name)
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char r[12];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
        return {};
    std::string out = std::string(".") + name + ".";
    for (unsigned char c : r)
        out += kChars[c % (sizeof kChars - 1)];
    return out;
}

// The same beside path, in its directory ("" when no randomness is to be had).
inline std::string unguessable_path(const char *path)
{
    std::string dir;
    const std::string name = unguessable_name(split_path(path, &dir));
    return name.empty() ? name : dir + "/" + name;
}

// A new empty file (or directory) of ours takes the fixed name path from
// whatever stands there (VLIBCFixedPlace).
inline bool place_new(const char *path, mode_t mode, bool directory)
{
    const std::string temp = unguessable_path(path);
    if (temp.empty())
        return false;
    if (directory ? mkdir(temp.c_str(), mode) != 0
                  : !Fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)))
        return false;
    if (VLIBCFixedPlace(temp.c_str(), path) == 0)
        return true;
    (directory ? rmdir : unlink)(temp.c_str());
    return false;
}

// A file this process may reuse at a fixed name in a directory that others
// may write: a regular file of its own owner, with no other link to it.
inline bool own_file(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

} // namespace vlib
