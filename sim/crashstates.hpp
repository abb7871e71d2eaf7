// Crash states of a recorded block device, rebuilt offline from its block
// log (Scenario::blockLog): what the device may hold after a power cut at
// any moment of the logged run. A flush makes every write before it
// durable; of the writes since the last flush, a disk that writes in order
// holds a prefix, a disk with a write cache that reorders any subset.
//
// The states of one device, in log order:
//   - every flush point: the log's start and each flush after a write;
//   - every in-order prefix of the writes between two flushes (the whole
//     of them too when no flush follows);
//   - up to a number of distinct random subsets of the writes of each
//     epoch (the writes between two flushes) of two writes or more,
//     neither empty nor whole nor a prefix, drawn from a seed: the same
//     seed draws the same states from the same log (the kernel's
//     write-back may make the logs of two runs differ by a write or two).
//     The writes are told apart by what their blocks hold in the epoch's
//     end (superblock, bitmaps, inode table, directory, block map or
//     extent tree, data, read from the file system's layout and inodes),
//     and each draw keeps all the writes of a kind, drops them all or
//     picks some: an inode kept without the block map it points to is a
//     state a draw of its own finds.
//
// Positions in the log count entries: a power cut at position p comes
// after entries [0, p) and before the others.
#pragma once

#include "scenario.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct CrashState {
    enum Kind { FlushPoint, InOrderPrefix, RandomSubset };
    Kind kind = FlushPoint;
    // The cuts that leave this state lie between these positions: after
    // the last write it holds (or the flush), before the next write of the
    // device (a subset: before the next flush).
    size_t earliest = 0, latest = 0;
    // The writes since the last flush (log entries), and those it holds.
    std::vector<size_t> pending, held;
};

// Builds each state of the named device as an image file at `image` and
// calls visit with it; visit may change the image (repair it) and returns
// false to stop. Up to randomSubsets states of the third kind are drawn
// for each epoch, with seed. False with the reason in *err when an image cannot be made.
bool exploreCrashStates(const BlockLog &log, const std::string &device, const std::string &image,
                        size_t randomSubsets, uint64_t seed,
                        const std::function<bool(const CrashState &)> &visit, std::string *err);

// The image of the named device at position p on a disk that writes in
// order: its start and every write before p. False with the reason in *err.
bool imageAt(const BlockLog &log, const std::string &device, size_t p, const std::string &image,
             std::string *err);

// The last mark before position p, nullptr when there is none.
const BlockLog::Entry *markBefore(const BlockLog &log, size_t p);

// Files of an ext2/3/4 image read through its directories, without any
// repair or journal replay, as a boot loader reads them (debugfs): for each
// path ("/zImage", "/dir/file"), its content, or std::nullopt when the path
// leads to no file.
std::map<std::string, std::optional<std::string>> readImageFiles(const std::string &image,
                                                                 const std::vector<std::string> &paths);

// Runs e2fsck with these options on the image: its exit status (0 clean,
// 1 repaired, 4 and more: errors left, -p refused); its output in *output.
int checkImage(const std::string &image, const std::vector<std::string> &options, std::string *output);

} // namespace sim
