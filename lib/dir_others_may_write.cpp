#include "vlib_internal.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// Whether the extended access-control list of path lets a user or group
// other than the process's owner's write there. One that cannot be read
// counts as doing so.
bool aclLetsOthersWrite(const char *path)
{
    // The kernel's form: a 4-byte version, then entries of a 16-bit tag, a
    // 16-bit permission set and a 32-bit id.
    enum : uint16_t { User = 0x02, Group = 0x08, Mask = 0x10 };
    unsigned char buf[4096];
    const ssize_t n = getxattr(path, "system.posix_acl_access", buf, sizeof buf);
    if (n < 0)
        return errno != ENODATA && errno != ENOTSUP;
    uint16_t mask = 07, writers = 0;
    for (ssize_t at = 4; at + 8 <= n; at += 8) {
        uint16_t tag, perm;
        uint32_t id;
        memcpy(&tag, buf + at, 2);
        memcpy(&perm, buf + at + 2, 2);
        memcpy(&id, buf + at + 4, 4);
        if (tag == Mask)
            mask = perm;
        else if ((tag == User && id != geteuid()) || tag == Group)
            writers |= perm & 02;
    }
    return writers & mask;
}

} // namespace

// 1 when users other than the process's owner may add, remove or rename
// entries of the directory at path: it is another's, its group (one not the
// owner's own) or everyone may write it, or its access-control list lets
// someone else write; 0 otherwise, and when nothing is there.
int VLIBCDirOthersMayWrite(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return 0;
    return st.st_uid != geteuid() || ((st.st_mode & S_IWGRP) && st.st_gid != getegid()) || (st.st_mode & S_IWOTH) ||
           aclLetsOthersWrite(path);
}
