#include "vlib_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// Entries handled at most in taking one tree apart: its owner, who may go on
// adding to it meanwhile, cannot keep the caller there.
constexpr long kBudget = 1L << 22;

bool dots(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// A listing of the directory open at fd, with an offset of its own.
vlib::Dir listing(int fd)
{
    vlib::Fd copy(openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    vlib::Dir dir(copy ? fdopendir(copy.get()) : nullptr);
    if (dir)
        copy.release();
    return dir;
}

// Whether the directory open at fd may be entered while taking the tree
// apart: a directory of the tree's owner (what he could remove himself), on
// the tree's file system and no mount point.
bool enterable(int fd, const struct stat &tree)
{
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_UID, &sx) != 0 || !S_ISDIR(sx.stx_mode) ||
        sx.stx_uid != tree.st_uid || makedev(sx.stx_dev_major, sx.stx_dev_minor) != tree.st_dev)
        return false;
    return !(sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Moves what the subdirectory name of top holds up into top, under fresh
// names counted by *serial, then removes it. True when anything changed.
bool lift(int top, const struct stat &tree, const char *name, unsigned long *serial)
{
    vlib::Fd sub(openat(top, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub || !enterable(sub.get(), tree))
        return false;
    vlib::Dir list = listing(sub.get());
    bool changed = false;
    while (const dirent *e = list ? readdir(list.get()) : nullptr) {
        if (dots(e->d_name))
            continue;
        for (int tries = 0; tries < 64; tries++) {
            char to[32];
            snprintf(to, sizeof to, "%lu", (*serial)++);
            if (renameat2(sub.get(), e->d_name, top, to, RENAME_NOREPLACE) == 0) {
                changed = true;
                break;
            }
            if (errno != EEXIST)
                break;
        }
    }
    return unlinkat(top, name, AT_REMOVEDIR) == 0 || changed;
}

// Empties the directory open at top without recursion: what a subdirectory
// holds is moved up into top and the emptied subdirectory removed, so no
// tree is too deep and no descriptor is held below the first level. Links
// are removed, never followed. True when top is empty.
bool empty_tree(int top, const struct stat &tree)
{
    unsigned long serial = 0;
    long budget = kBudget;
    for (;;) {
        vlib::Dir list = listing(top);
        if (!list)
            return false;
        bool seen = false, changed = false;
        while (const dirent *e = readdir(list.get())) {
            if (dots(e->d_name))
                continue;
            seen = true;
            if (--budget < 0)
                return false;
            if (unlinkat(top, e->d_name, 0) == 0 || errno == ENOENT ||
                (errno == EISDIR && (unlinkat(top, e->d_name, AT_REMOVEDIR) == 0 ||
                                     lift(top, tree, e->d_name, &serial))))
                changed = true;
        }
        if (!seen)
            return true;
        if (!changed)
            return false;
    }
}

// Removes the directory name of dirfd with all it holds. Not in a directory
// where others may rename entries (writable by others, without the sticky
// bit): a directory found there may have been moved in from beside it.
bool take_apart(int dirfd, const struct stat &parent, const char *name)
{
    if (!(parent.st_mode & S_ISVTX) && (parent.st_mode & (S_IWGRP | S_IWOTH)))
        return false;
    vlib::Fd top(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!top || fstat(top.get(), &st) != 0 || st.st_dev != parent.st_dev || !enterable(top.get(), st))
        return false;
    return empty_tree(top.get(), st) && (unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

} // namespace

// Removes whatever stands at path (a directory with its content, of any
// depth), never following a link nor entering another mount: 0 when
// nothing stands there afterwards, else -1. A directory first leaves the
// name for one of the caller's own choosing, so that the name is free at
// once whatever the tree holds or its owner does meanwhile.
int VLIBCFixedRemove(const char *path)
{
    if (!path || !*path) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string dir;
    const char *name = vlib::split_path(path, &dir);
    vlib::Fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat parent;
    for (int tries = 0; dirfd && fstat(dirfd.get(), &parent) == 0 && tries < 4; tries++) {
        if (unlinkat(dirfd.get(), name, 0) == 0 || errno == ENOENT)
            return 0;
        if (errno != EISDIR)
            break;
        const std::string aside = vlib::unguessable_name(name);
        if (!aside.empty() && renameat2(dirfd.get(), name, dirfd.get(), aside.c_str(), RENAME_NOREPLACE) == 0) {
            if (!take_apart(dirfd.get(), parent, aside.c_str()))
                VLIB_LOG(LOG_ERR, "left what stood at %s in %s/%s", path, dir.c_str(), aside.c_str());
            return 0;
        }
        // Where it cannot be moved, it is taken apart where it stands.
        if (errno != ENOENT && !take_apart(dirfd.get(), parent, name))
            break;
    }
    VLIB_FAIL(VLIB_ERR_EXISTS);
    return -1;
}
