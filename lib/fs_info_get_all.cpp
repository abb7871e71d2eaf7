#include "fs_internal.hpp"
#include "vlib_internal.hpp"

#include <sys/statfs.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct MagicCode {
    uint32_t magic;
    int code;
};

constexpr MagicCode kMagicCodes[] = {
    {0x4D44, 0},      // FAT
    {0xEF53, 1},      // ext2/ext3
    {0x01021994, 1},  // tmpfs
    {0x9123683E, 3},  // Btrfs
    {0x2FC12FC1, 4},  // ZFS
    {0x5346544E, 5},  // NTFS
    {0x65735546, 5},  // FUSE
    {0xFF534D42, 6},  // CIFS
    {0x482B, 7},      // HFS+
    {0x9660, 8},      // ISO 9660
    {0x15013346, 9},  // UDF
    {0x24051905, 11}, // UBIFS
    {0x61756673, 13}, // aufs
    {0x6969, 14},     // NFS
    {0x2011BAB0, 18}, // exFAT
};

// The type code of a mount, -1 for a file system we do not report. ext4
// shares its magic with ext2/3, so the mount table's word decides first.
int typeCode(const char *type, const struct statfs &st)
{
    if (strcmp(type, "ext4") == 0)
        return 2;
    if (strcmp(type, "fuse.glusterfs") == 0)
        return 10;
    for (const MagicCode &m : kMagicCodes)
        if (m.magic == static_cast<uint32_t>(st.f_type))
            return m.code;
    return -1;
}

struct InfoDeleter {
    void operator()(FS_INFO *info) const { VLIBCFSInfoFree(info); }
};
using InfoPtr = std::unique_ptr<FS_INFO, InfoDeleter>;

// The result array with its records, all freed unless handed out.
class InfoArray {
public:
    explicit InfoArray(int n) : n_(n), v_(static_cast<FS_INFO **>(calloc(n, sizeof(FS_INFO *)))) {}
    InfoArray(const InfoArray &) = delete;
    InfoArray &operator=(const InfoArray &) = delete;
    ~InfoArray()
    {
        if (!v_)
            return;
        for (int i = 0; i < n_; i++)
            VLIBCFSInfoFree(v_[i]);
        free(v_);
    }

    explicit operator bool() const { return v_ != nullptr; }
    void set(int i, InfoPtr info)
    {
        VLIBCFSInfoFree(v_[i]);
        v_[i] = info.release();
    }
    int count() const
    {
        int n = 0;
        for (int i = 0; i < n_; i++)
            n += v_[i] != nullptr;
        return n;
    }
    FS_INFO **release() { return std::exchange(v_, nullptr); }

private:
    int n_;
    FS_INFO **v_;
};

// The index of the element equal to dir, trying each once from start on.
int findFrom(const VLIBSZLIST *paths, int start, const char *dir)
{
    for (int k = 0; k < paths->nItem; k++) {
        int i = (start + k) % paths->nItem;
        if (strcmp(paths->rgszItem[i], dir) == 0)
            return i;
    }
    return -1;
}

// The record of the file system mounted at path, or nullptr when it cannot
// be examined or is of a kind we do not report.
InfoPtr describe(const char *path, const mntent &m, bool *oom)
{
    InfoPtr info(static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO))));
    if (!info) {
        VLIB_LOG(LOG_ERR, "Failed to calloc for %s", path);
        VLIB_FAIL(VLIB_ERR_OUT_OF_MEMORY);
        *oom = true;
        return nullptr;
    }
    snprintf(info->szMountPath, sizeof info->szMountPath, "%s", path);
    snprintf(info->szDevice, sizeof info->szDevice, "%s", m.mnt_fsname);
    bool ro = strncmp(m.mnt_opts, "ro", 2) == 0 || strstr(m.mnt_opts, "corrupt");
    info->nStatus = ro ? 2 : 1;

    struct statfs st;
    if (statfs(path, &st) != 0) {
        VLIB_LOG(LOG_ERR, "Failed to statfs %s", path);
        return nullptr;
    }
    info->cbAvail = static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
    info->cbTotal = static_cast<uint64_t>(st.f_bsize) * st.f_blocks;
    info->nFreeInodes = st.f_ffree;
    info->nTotalInodes = st.f_files;
    info->nFSType = typeCode(m.mnt_type, st);
    if (info->nFSType < 0)
        return nullptr;
    return info;
}

} // namespace

// For each path of the list, the record of the file system mounted exactly
// there (NULL where there is none); returns the number of records.
int VLIBCFSInfoGetAll(VLIBSZLIST *paths, FS_INFO ***out)
{
    if (out)
        *out = nullptr;
    if (!paths || !out) {
        VLIB_LOG(LOG_ERR, "null input found in FSInfoGetAll()");
        return -1;
    }
    vlib::MountTable table;
    if (!table) {
        VLIB_LOG(LOG_ERR, "Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    InfoArray infos(paths->nItem);
    if (!infos) {
        VLIB_LOG(LOG_ERR, "Failed to calloc for FS_INFO pointer array");
        VLIB_FAIL(VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    int last = 0;
    while (const mntent *m = table.next()) {
        int i = findFrom(paths, last, m->mnt_dir);
        if (i < 0)
            continue;
        last = i;
        // A mount point listed again was mounted over: its last entry wins.
        bool oom = false;
        infos.set(i, describe(paths->rgszItem[i], *m, &oom));
        if (oom)
            return -1;
    }
    int n = infos.count();
    *out = infos.release();
    return n;
}
