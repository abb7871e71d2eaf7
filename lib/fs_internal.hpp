// Private to the file-system units: the mount-table reader.
#pragma once

#include <mntent.h>

#include <cstring>
#include <utility>

namespace vlib {

inline constexpr const char *kMountTable = "/proc/mounts";

// Owns a mount-table stream opened with setmntent.
class MountTable {
public:
    MountTable() : fp_(setmntent(kMountTable, "r")) {}
    MountTable(MountTable &&o) noexcept : fp_(std::exchange(o.fp_, nullptr)) {}
    MountTable(const MountTable &) = delete;
    MountTable &operator=(const MountTable &) = delete;
    MountTable &operator=(MountTable &&) = delete;
    ~MountTable()
    {
        if (fp_)
            endmntent(fp_);
    }

    explicit operator bool() const { return fp_ != nullptr; }

    // Next entry other than the stacked root (aufs), or nullptr at the end.
    const mntent *next()
    {
        while (getmntent_r(fp_, &ent_, buf_, sizeof buf_))
            if (std::strcmp(ent_.mnt_type, "aufs") != 0)
                return &ent_;
        return nullptr;
    }

private:
    FILE *fp_;
    mntent ent_{};
    char buf_[4096];
};

} // namespace vlib
