/*
 * Collects mount points into a string list: MountTable yields each mount-table entry except aufs
 * ones, passes applies the optional filter, and each entry that passes has its mount point pushed
 * in table order.
 */
#include "fs_internal.hpp"
#include "vlib_internal.hpp"

#include <cstring>

namespace {

bool passes(const FS_PATH_FILTER *filter, const mntent &m)
{
    if (!filter)
        return true;
    if (filter->szPrefix && strncmp(m.mnt_dir, filter->szPrefix, strlen(filter->szPrefix)) != 0)
        return false;
    if (filter->nMountMode == 0)
        return true;
    // Only the first two characters of the options are compared, so "rw,relatime" counts as
    // read-write; nMountMode 3 admits both.
    return (strncmp(m.mnt_opts, "ro", 2) == 0 && (filter->nMountMode & FS_MOUNT_RO)) ||
           (strncmp(m.mnt_opts, "rw", 2) == 0 && (filter->nMountMode & FS_MOUNT_RW));
}

} // namespace

// Appends the mount points that pass the filter (NULL: all), in mount-table
// order.
int VLIBCFSPathEnum(const FS_PATH_FILTER *filter, VLIBSZLIST **plist)
{
    if (!plist || !*plist) {
        VLIB_LOG(LOG_DEBUG, "bad parameter");
        return -1;
    }
    vlib::MountTable table;
    if (!table) {
        VLIB_LOG(LOG_DEBUG, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    while (const mntent *m = table.next())
        if (passes(filter, *m))
            VLIBCListPush(plist, m->mnt_dir);
    return 0;
}
