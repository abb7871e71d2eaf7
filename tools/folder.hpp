// A folder of update images as the tools read it: someone else's input.
// Everything is reached through the folder's own descriptor, by a name
// inside it; a symbolic link inside it is reported, never followed; only
// regular files are opened, without blocking; every read is bounded; and
// every name or text taken from the folder is printed through safeText.
#pragma once

#include "posix_crc.hpp"
#include "vlib.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

// Larger than any file or extracted size a patch can have: a size beyond it
// is reported, never read or computed.
constexpr uint64_t kMaxPatchFileBytes = 16ULL << 30;
// A folder holding more entries than this is reported, not listed whole.
constexpr size_t kMaxFolderEntries = 10000;

// text with control characters, bytes that are not UTF-8 and the backslash
// written as escapes (\x1b, \\): safe on a terminal and in a log.
std::string safeText(const std::string &text);

// What an object of mode is, for messages ("a symbolic link", "a FIFO", ...).
const char *kindOf(mode_t mode);

struct FolderEntry {
    std::string name;
    struct stat st;
};

// A file the user named (a symbolic link on the way is the user's choice):
// its whole content when it is a regular file of at most limit bytes,
// opened without blocking; std::nullopt with the reason in *why.
std::optional<std::string> readNamedFile(const std::string &path, size_t limit, std::string *why);

class Folder {
public:
    // Opens path as a directory, through a symbolic link at its end too:
    // the folder named is the user's own choice, as the management layer
    // runs a patch from wherever its folder leads. False with the reason in
    // *why.
    bool open(const std::string &path, std::string *why);
    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }

    // The entries but "." and "..", in name order; false when the folder
    // cannot be read or holds more than kMaxFolderEntries (*why says which).
    bool list(std::vector<FolderEntry> *entries, std::string *why) const;
    // What is at name (a name inside the folder, or a relative path whose
    // every component is, without a symbolic link on the way), not
    // following a link at its end; std::nullopt with the reason in *why.
    std::optional<struct stat> look(const std::string &name, std::string *why) const;
    // The text of the symbolic link at name (at most 4095 bytes).
    std::string linkText(const std::string &name) const;
    // The whole content of the regular file at name when it holds at most
    // limit bytes; std::nullopt with the reason in *why.
    std::optional<std::string> readSmall(const std::string &name, size_t limit,
                                         std::string *why) const;
    // The regular file at name opened for reading (never blocking); an
    // empty Fd with the reason in *why. *st receives what was opened.
    vlib::Fd openFile(const std::string &name, struct stat *st, std::string *why) const;
    // The checksum word of the regular file at name as cksum computes it,
    // reading at most kMaxPatchFileBytes; false with the reason in *why.
    bool checksum(const std::string &name, PosixCrc *crc, std::string *why) const;
    // The sample of the object at name (VLIBCChecksumSampleAt); a code.
    int sample(const std::string &name, long *position, long *sum, long *size) const;

private:
    // The directory holding name's last component and that component;
    // an empty Fd when a component on the way is not a directory of the
    // folder reached without a link.
    vlib::Fd parentOf(const std::string &name, std::string *base, std::string *why) const;

    vlib::Fd fd_;
    std::string path_;
};

} // namespace vorn
