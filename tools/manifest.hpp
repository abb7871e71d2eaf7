// The checksum manifest of a folder as the tools read it: its lines in the
// pieces the library reads, an entry measured against the folder, and the
// lines the updater's "grep -i NAME checksum.vorn" collects.
#pragma once

#include "folder.hpp"
#include "vlib.h"

#include <string>
#include <vector>

namespace vorn {

// Larger than any manifest of a patch: one is reported, never read.
constexpr size_t kMaxManifestBytes = 4 << 20;

// The manifest's text in the pieces fgets reads with a buffer of
// VLIB_CHECKSUM_LINE_MAX: each line, a longer one cut into several.
std::vector<std::string> manifestPieces(const std::string &text);

// The sums a trailer must repeat.
struct ManifestSums {
    long sizes = 0, positions = 0, samples = 0;
};

// What one entry expects against what the folder holds.
struct EntryMatch {
    bool ok = false;
    std::string found; // "checksum C size S sample sum X", or what was found instead
};

// Measures the entry's file the way the updater does (the two words
// "cksum -o 3" prints, and the sample at the entry's position) and adds to
// sums what the library's check adds.
EntryMatch matchEntry(const Folder &folder, const VLIB_CHECKSUM_ENTRY &e, ManifestSums *sums);

// The lines of text (split at newlines) that "grep -i name" selects: name
// as a basic regular expression, ignoring case, anywhere in the line.
std::vector<std::string> grepLines(const std::string &name, const std::string &text);

// --verify: checks every entry of the folder's manifest up to the trailer,
// printing what each expects and what was found, by the library's rules; 0
// when all match, 1 otherwise.
int verifyFolder(const Folder &folder);

} // namespace vorn
