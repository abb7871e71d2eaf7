// Replacing files on a partition so that a power cut at any moment, even
// between two flushes of a disk that writes in order, leaves each name with
// its old file or its new one and nothing that the boot-time check
// (e2fsck -p) leaves to a person. On a file system without a journal the
// directory blocks and the inode table of one sync reach the disk in no set
// order:
//   - an inode with data that lands before the entry naming it, or stays
//     after its entry has gone, is an "unattached inode", which the check
//     mends on its own only when the inode is empty: a temporary file is
//     made durable empty before its data is written, and a file is emptied
//     and synced before its name is removed;
//   - a file renamed over is freed, and an inode table that lands before
//     the directory block leaves the name on a deleted inode, which the
//     check clears: the name is lost. So the file renamed over keeps a
//     second name (".NAME.old") until the renames are durable, and only
//     then is it emptied and removed.
#include "updater.h"
#include "vlib.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

bool UPDTEmptyBeforeRemoval(const std::string &path)
{
    const vlib::Fd fd(open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    return fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == 0 &&
           st.st_size > 0 && ftruncate(fd.get(), 0) == 0;
}

bool UPDTRemoveNames(const std::vector<std::string> &paths, const char *dir)
{
    std::vector<std::string> there;
    bool emptied = false;
    for (const std::string &path : paths) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        emptied = UPDTEmptyBeforeRemoval(path) || emptied;
        there.push_back(path);
    }
    bool done = !emptied || VLIBCDirSync(dir) == 0;
    for (const std::string &path : there)
        done = VLIBCFixedRemove(path.c_str()) == 0 && done;
    return done;
}

bool UPDTReplaceSet(const std::vector<vlib::Replacement *> &files, const char *dir)
{
    // Each file to be renamed over gets its second name (what a run cut off
    // left there goes first); where the file system gives none (no hard
    // links), the rename frees the file as it goes.
    std::vector<std::string> kept, left;
    for (const vlib::Replacement *file : files)
        left.push_back(UPDTKeptName(file->path()));
    UPDTRemoveNames(left, dir);
    for (const vlib::Replacement *file : files)
        if (link(file->path(), UPDTKeptName(file->path()).c_str()) == 0)
            kept.push_back(UPDTKeptName(file->path()));
    if (!kept.empty() && VLIBCDirSync(dir) != 0)
        return false;
    // The last file vouches for the others: it is renamed after them. One
    // sync for all the renames, so that no flush of the disk comes between
    // them: with the directory in one block, they reach the disk together.
    for (vlib::Replacement *file : files)
        if (!file->publish())
            return false;
    return VLIBCDirSync(dir) == 0 && UPDTRemoveNames(kept, dir);
}
