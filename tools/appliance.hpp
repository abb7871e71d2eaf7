// An appliance as the patch check and the simulator describe it: the one
// default of its installed version, and the appliance file, the key=value
// facts of one appliance (its own VERSION and vorninfo.conf with a few
// measured lines) that vorn-mkpatch --check reads and "vornsim facts" writes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vorn {

// A count of the target: a decimal number without a sign, whole; false
// when text is not one.
bool parseCount(const std::string &text, uint64_t *out);

// The installed major.minor version of an appliance given only by its build
// number.
constexpr char kDefaultInstalledVersion[] = "7.1";

// The keys of an installed system's "/etc.defaults/VERSION" for a build
// number and a version "M.m", in the file's order.
std::vector<std::pair<std::string, std::string>> installedVersionKeys(const std::string &build,
                                                                      const std::string &version);

// The measured keys of an appliance file. The file also holds the
// appliance's own "/etc.defaults/VERSION" and "/etc.defaults/vorninfo.conf"
// keys (buildnumber, unique, support_emmc_boot, ...).
constexpr char kFactRevision[] = "hw_revision";    // /proc/sys/kernel/vorn_hw_revision
constexpr char kFactSystemSize[] = "system_size";  // KiB of the system partition
constexpr char kFactVolumeFree[] = "volume_free";  // KiB available on the data volume
constexpr char kFactPackages[] = "packages";       // enabled add-on packages, or "none"
constexpr char kFactGrubVersion[] = "grub_version"; // GRUB_VERSION of boot partition 1, or "none"
constexpr char kFactBoot2[] = "boot2";             // boot partition 2 (Boot2Facts)
constexpr char kNone[] = "none";

// Boot partition 2 as its room is judged: "TYPE BLOCK_SIZE FREE_BLOCKS
// NAME=BYTES ...", the file system's type ("ext2/ext3" as "stat -f -c %T"
// names ext2, ext3 and ext4, or "ext2"), its block size and free blocks (statfs's
// f_bsize and f_bfree), and each regular file of its root with the bytes it
// takes (st_blocks x 512).
struct Boot2Facts {
    std::string type;
    uint64_t blockSize = 0, freeBlocks = 0;
    std::map<std::string, uint64_t> taken;

    // ext2, ext3 and ext4 share one magic number, which is what the updater
    // tells apart.
    bool ext2() const { return type.rfind("ext", 0) == 0; }
};
std::string formatBoot2(const Boot2Facts &facts);
// false with the reason in *why.
bool parseBoot2(const std::string &text, Boot2Facts *facts, std::string *why);

} // namespace vorn
