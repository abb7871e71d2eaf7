/*
 * Enumerates the images one device could hold after a crash at some point of a BlockLog. The
 * device's entries are cut into epochs at its flushes. For each epoch, exploreCrashStates visits
 * the state at the preceding flush, each in-order prefix of the epoch's writes and, when asked,
 * random subsets. The subsets are drawn by block kind, which comes from parsing the ext file
 * system of the image at the epoch's end. Each state is built by copying the image as of the last
 * flush and applying the chosen writes, then handed to visit, which can end the search by
 * returning false. Other functions rebuild the image at a log position, find the mark before a
 * position, and read files from an image or check it with host tools.
 */
#include "crashstates.hpp"
#include "sys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace sim {

using namespace detail;

namespace {

using Entry = BlockLog::Entry;

// splitmix64: the same sequence from a seed on every build.
uint64_t nextRandom(uint64_t &state)
{
    // state is updated in place; callers thread one seed variable through every draw.
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// What a block of an ext2/3/4 file system holds, as its layout and its
// inodes tell; a write counts as the most telling kind among its blocks.
enum BlockKind : uint8_t { DataBlock, SuperBlock, Bitmap, InodeTable, DirectoryBlock, IndirectBlock, kBlockKinds };

uint32_t le32(const std::string &b, size_t at)
{
    // Reads past the end give 0, so a short read of the superblock or of a table behaves like
    // zeroed bytes.
    if (at + 4 > b.size())
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(b.data() + at);
    // The bytes are combined little-endian; p[3] is cast to uint32_t before the shift by 24 so it
    // is not shifted as a signed int.
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

uint16_t le16(const std::string &b, size_t at)
{
    if (at + 2 > b.size())
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(b.data() + at);
    return uint16_t(p[0] | p[1] << 8);
}

std::string readAt(int fd, uint64_t offset, size_t length)
{
    std::string b(length, '\0');
    const ssize_t n = ::pread(fd, b.data(), length, static_cast<off_t>(offset));
    // A failed or short pread leaves fewer bytes, which le16 and le32 then read as 0.
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
}

// The kinds of the blocks of the file system in image; empty when it is not
// one.
struct Layout {
    // 0 means no file system was found; of then answers DataBlock for every write.
    uint64_t blockSize = 0;
    std::vector<uint8_t> kinds;

    BlockKind of(const Entry &w) const
    {
        uint8_t kind = DataBlock;
        if (blockSize == 0 || w.length == 0)
            return DataBlock;
        // Every block from the write's first byte to its last is covered: with blockSize 4096,
        // offset 4000 and length 200 gives blocks 0 and 1. Blocks past the vector count as data.
        for (uint64_t b = w.offset / blockSize; b <= (w.offset + w.length - 1) / blockSize && b < kinds.size(); b++)
            kind = std::max(kind, kinds[b]);
        return BlockKind(kind);
    }
};

class LayoutReader {
public:
    LayoutReader(int fd, Layout &layout) : fd_(fd), l_(layout) {}

    void read()
    {
        const std::string sb = readAt(fd_, 1024, 1024);
        // The superblock is read from byte 1024; without the ext signature at offset 56 the layout
        // stays empty.
        if (le16(sb, 56) != 0xEF53)
            return;
        // The stored value is a shift of 1024: 0 gives 1024-byte blocks, 2 gives 4096.
        l_.blockSize = 1024ULL << le32(sb, 24);
        const uint64_t blocks = le32(sb, 4), first = le32(sb, 20), perGroup = le32(sb, 32);
        const uint64_t inodesPerGroup = le32(sb, 40);
        const uint64_t inodeSize = le32(sb, 76) >= 1 ? le16(sb, 88) : 128;
        const uint64_t descSize = (le32(sb, 96) & 0x80) && le16(sb, 254) >= 32 ? le16(sb, 254) : 32;
        // The cap bounds the kinds vector at 2^26 entries. A zero group size or inode size would
        // otherwise divide by zero or make the inode loop never advance.
        if (perGroup == 0 || inodeSize == 0 || blocks > (1ULL << 26))
            return;
        l_.kinds.assign(blocks, DataBlock);
        // The group count rounds up: 10000 blocks with first 1 and 8192 per group gives 2 groups.
        const uint64_t groups = (blocks - first + perGroup - 1) / perGroup;
        // This also rounds up: 2 groups of 32-byte descriptors are 64 bytes, which is 1 block.
        const uint64_t descBlocks = (groups * descSize + l_.blockSize - 1) / l_.blockSize;
        // The superblock and the descriptors, and their backups.
        for (uint64_t g = 0; g < groups; g++)
            if (hasBackup(g, le32(sb, 100)))
                mark(first + g * perGroup, 1 + descBlocks, SuperBlock);
        // The descriptor table is read from the block right after the one holding the superblock.
        const std::string desc = readAt(fd_, (first + 1) * l_.blockSize, groups * descSize);
        const uint64_t tableBlocks = (inodesPerGroup * inodeSize + l_.blockSize - 1) / l_.blockSize;
        for (uint64_t g = 0; g < groups; g++) {
            // Only the low 32 bits of the two bitmap addresses and the inode table address of each
            // descriptor are read.
            mark(le32(desc, g * descSize), 1, Bitmap);
            mark(le32(desc, g * descSize + 4), 1, Bitmap);
            // mark keeps the higher kind, so where marks overlap the later entry of the enum wins.
            mark(le32(desc, g * descSize + 8), tableBlocks, InodeTable);
        }
        for (uint64_t g = 0; g < groups; g++) {
            const std::string table =
                readAt(fd_, le32(desc, g * descSize + 8) * l_.blockSize, inodesPerGroup * inodeSize);
            // Every inode slot of every group is passed on; inode decides which ones are in use.
            for (uint64_t i = 0; i + inodeSize <= table.size(); i += inodeSize)
                inode(table.substr(i, inodeSize));
        }
    }

private:
    // When bit 0 of roCompat is clear every group holds a backup. Otherwise only groups 0 and 1
    // and powers of 3, 5 or 7 do: 9 and 25 do, 15 does not.
    static bool hasBackup(uint64_t g, uint32_t roCompat)
    {
        if (g <= 1 || !(roCompat & 1))
            return true;
        for (uint64_t p : {3, 5, 7}) {
            uint64_t n = p;
            while (n < g)
                n *= p;
            if (n == g)
                return true;
        }
        return false;
    }

    void mark(uint64_t block, uint64_t count, BlockKind kind)
    {
        // The range is clipped to the vector, so addresses past the file system are ignored.
        for (uint64_t b = block; b < block + count && b < l_.kinds.size(); b++)
            l_.kinds[b] = std::max<uint8_t>(l_.kinds[b], kind);
    }

    void inode(const std::string &in)
    {
        const uint16_t mode = le16(in, 0);
        // The file type is taken from the top four bits of the mode.
        const bool dir = (mode & 0xF000) == 0x4000, file = (mode & 0xF000) == 0x8000,
                   link = (mode & 0xF000) == 0xA000;
        // In use, with blocks of its own: not a fast symbolic link nor data
        // kept inside the inode.
        if (le16(in, 26) == 0 || le32(in, 20) != 0 || !(dir || file || link) || le32(in, 28) == 0 ||
            (link && le32(in, 4) < 60) || (le32(in, 32) & 0x10000000))
            return;
        // File and symbolic-link content counts as DataBlock; only directory content becomes
        // DirectoryBlock.
        const BlockKind leaf = dir ? DirectoryBlock : DataBlock;
        // With this flag set, the 60-byte block area starting at offset 40 is parsed as an extent
        // tree instead of a block map.
        if (le32(in, 32) & 0x80000) {
            extents(in.substr(40, 60), leaf, 0);
            return;
        }
        // Slots 0 to 11 are direct pointers, and slots 12, 13 and 14 are maps one, two and three
        // levels above the data.
        for (size_t i = 0; i < 12; i++)
            mark(le32(in, 40 + 4 * i), 1, leaf);
        for (int level = 1; level <= 3; level++)
            mapped(le32(in, 40 + 4 * (11 + level)), level, leaf);
    }

    // A block of a block map `level` levels above the data.
    void mapped(uint64_t block, int level, BlockKind leaf)
    {
        if (block == 0 || block >= l_.kinds.size())
            return;
        if (level == 0) {
            mark(block, 1, leaf);
            return;
        }
        mark(block, 1, IndirectBlock);
        // For file content, a first-level map is marked but not read: its pointers lead to data
        // blocks, which are DataBlock already. Directories descend so that their blocks get
        // marked.
        if (level == 1 && leaf == DataBlock)
            return;
        const std::string b = readAt(fd_, block * l_.blockSize, l_.blockSize);
        for (size_t i = 0; i + 4 <= b.size(); i += 4)
            mapped(le32(b, i), level - 1, leaf);
    }

    // A node of an extent tree (in the inode, or a block of its own).
    void extents(const std::string &node, BlockKind leaf, int depthSeen)
    {
        // A node without the extent header signature is ignored, and the depth is capped at 5 so a
        // looping tree ends.
        if (le16(node, 0) != 0xF30A || depthSeen > 5)
            return;
        const uint16_t entries = le16(node, 2), depth = le16(node, 6);
        for (size_t e = 0; e < entries; e++) {
            const size_t at = 12 + 12 * e;
            // Leaf extents are marked only for directories, since file data is DataBlock by
            // default; the length uses the low 15 bits.
            if (depth == 0) {
                if (leaf == DirectoryBlock)
                    mark(le32(node, at + 8) | uint64_t(le16(node, at + 6)) << 32, le16(node, at + 4) & 0x7FFF, leaf);
                continue;
            }
            // The child block's low 32 bits are at offset 4 of the index entry and its high 16
            // bits at offset 8.
            const uint64_t child = le32(node, at + 4) | uint64_t(le16(node, at + 8)) << 32;
            if (child == 0 || child >= l_.kinds.size())
                continue;
            mark(child, 1, IndirectBlock);
            extents(readAt(fd_, child * l_.blockSize, l_.blockSize), leaf, depthSeen + 1);
        }
    }

    int fd_;
    Layout &l_;
};

// An image that cannot be opened gives an empty layout, so every write counts as data.
Layout layoutOf(const std::string &image)
{
    Layout layout;
    vlib::Fd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd)
        LayoutReader(fd.get(), layout).read();
    return layout;
}

// The writes of one device between two of its flushes.
struct Epoch {
    std::vector<size_t> writes;
    size_t end = 0;      // its closing flush, or the log's size
    bool closed = false; // a flush closes it
    // Filled by drawSubsets; each subset lists entry indexes in log order.
    std::vector<std::vector<size_t>> subsets;
};

std::vector<Epoch> epochs(const BlockLog &log, int device)
{
    // The vector starts with one open epoch. A flush with no write since the previous one does not
    // start a new epoch, so W F F W gives two epochs.
    std::vector<Epoch> out(1);
    for (size_t i = 0; i < log.entries.size(); i++) {
        const Entry &e = log.entries[i];
        if (e.device != device || e.kind == Entry::Mark)
            continue;
        if (e.kind == Entry::Write) {
            out.back().writes.push_back(i);
        } else if (!out.back().writes.empty()) {
            out.back().end = i;
            out.back().closed = true;
            out.emplace_back();
        }
    }
    // A trailing epoch with no flush ends at the log's size.
    if (!out.back().closed)
        out.back().end = log.entries.size();
    return out;
}

// Draws up to `count` distinct subsets of the writes of an epoch of two
// writes or more, neither empty nor whole nor a prefix (the other kinds of
// states cover those). A disk may keep any of them, and the states that
// matter are those that keep the writes of one kind (an inode table) and
// drop those of another (the block map it points to): each draw keeps all
// the writes of a kind, drops them all, or tosses a coin for each, a third
// of the time each.
void drawSubsets(const BlockLog &log, const Layout &layout, Epoch &epoch, size_t count, uint64_t &seed)
{
    // With fewer than two writes, every subset is empty, whole or a prefix.
    if (epoch.writes.size() < 2)
        return;
    std::vector<uint8_t> kinds;
    for (size_t w : epoch.writes)
        kinds.push_back(layout.of(log.entries[w]));
    std::set<std::vector<size_t>> drawn;
    // Tries are capped at 20 times count, so an epoch with few distinct subsets yields fewer than
    // count.
    for (size_t tries = 0; drawn.size() < count && tries < 20 * count; tries++) {
        uint64_t modes[kBlockKinds];
        for (uint64_t &mode : modes)
            mode = nextRandom(seed) % 3;
        std::vector<size_t> subset;
        for (size_t i = 0; i < epoch.writes.size(); i++) {
            const uint64_t mode = modes[kinds[i]];
            if (mode == 0 || (mode == 2 && (nextRandom(seed) & 1)))
                subset.push_back(epoch.writes[i]);
        }
        // std::equal compares the subset against the start of writes, so an empty subset counts as
        // a prefix and is rejected.
        const bool prefix = std::equal(subset.begin(), subset.end(), epoch.writes.begin());
        if (!prefix && subset.size() < epoch.writes.size() && drawn.insert(subset).second)
            epoch.subsets.push_back(std::move(subset));
    }
}

bool apply(const BlockLog &log, const std::string &image, const std::vector<size_t> &writes)
{
    vlib::Fd fd(::open(image.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd)
        return false;
    for (size_t w : writes) {
        const Entry &e = log.entries[w];
        // Empty data marks a zeroed range from a 'Z' record, which is written as length zero
        // bytes.
        const std::string zeros = e.data.empty() ? std::string(e.length, '\0') : std::string();
        const std::string &bytes = e.data.empty() ? zeros : e.data;
        if (::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(e.offset)) !=
            static_cast<ssize_t>(bytes.size()))
            return false;
    }
    // The result of close is checked, so a failing close counts as failure.
    return fd.reset() == 0;
}

bool copy(const std::string &from, const std::string &to)
{
    vlib::Fd fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && copySparse(fd.get(), to);
}

} // namespace

bool exploreCrashStates(const BlockLog &log, const std::string &device, const std::string &image,
                        size_t randomSubsets, uint64_t seed,
                        const std::function<bool(const CrashState &)> &visit, std::string *err)
{
    // err doubles as the result: the function returns true exactly when it is still empty at the
    // end.
    err->clear();
    const int dev = log.device(device);
    if (dev < 0) {
        *err = "no device " + device + " in the block log";
        return false;
    }
    std::vector<Epoch> all = epochs(log, dev);
    // The device at the last flush.
    const std::string base = image + ".flushed";
    // base starts as the start image, and after each closed epoch that epoch's writes are applied
    // to it.
    if (!copy(log.startImages[static_cast<size_t>(dev)], base)) {
        *err = errnoText("copy the start of " + device);
        return false;
    }
    // Builds a state from the last flush and visits it.
    const auto state = [&](CrashState s) {
        // Every state starts from a fresh copy of base, so no state carries writes from the one
        // before.
        if (!copy(base, image) || !apply(log, image, s.held)) {
            *err = errnoText("build a crash state of " + device + " in " + image);
            return false;
        }
        return visit(s);
    };
    // Gives the entry where an epoch's flush-point state stops holding: its first write, or its
    // end when it has no write.
    const auto firstWrite = [&](size_t e) { return all[e].writes.empty() ? all[e].end : all[e].writes.front(); };

    // The first state is the start image, with entry 0 and the first write of epoch 0 as its
    // bounds.
    bool go = state({CrashState::FlushPoint, 0, firstWrite(0), {}, {}});
    for (size_t e = 0; go && e < all.size(); e++) {
        Epoch &epoch = all[e];
        const std::vector<size_t> &w = epoch.writes;
        // The layout is read from the image with all of the epoch's writes applied, so blocks that
        // became tables or maps during the epoch are classed as such.
        if (randomSubsets > 0 && w.size() >= 2) {
            // What the blocks hold once the epoch's writes are all there.
            if (!copy(base, image) || !apply(log, image, w)) {
                *err = errnoText("build the end of an epoch of " + device + " in " + image);
                return false;
            }
            drawSubsets(log, layoutOf(image), epoch, randomSubsets, seed);
        }
        // A closed epoch stops one write short, because all of its writes is the next flush state;
        // an open one also visits the full prefix. Three writes in a closed epoch give prefixes of
        // 1 and 2.
        const size_t prefixes = epoch.closed ? w.size() - 1 : w.size();
        for (size_t k = 1; go && k <= prefixes; k++)
            go = state({CrashState::InOrderPrefix, w[k - 1] + 1, k < w.size() ? w[k] : epoch.end, w,
                        std::vector<size_t>(w.begin(), w.begin() + long(k))});
        for (size_t s = 0; go && s < epoch.subsets.size(); s++)
            go = state({CrashState::RandomSubset, epoch.subsets[s].back() + 1, epoch.end, w, epoch.subsets[s]});
        // Only the last epoch can be open, so the loop ends there.
        if (!go || !epoch.closed)
            break;
        // Advancing base means the next epoch's states start after this flush.
        if (!apply(log, base, w)) {
            *err = errnoText("apply the writes of " + device + " to " + base);
            return false;
        }
        // all[e + 1] exists because epochs opens a new epoch after every flush that closes one.
        go = state({CrashState::FlushPoint, epoch.end + 1, firstWrite(e + 1), {}, {}});
    }
    // A visit that returns false ends the search early, but the function still returns true.
    std::filesystem::remove(base);
    return err->empty();
}

bool imageAt(const BlockLog &log, const std::string &device, size_t p, const std::string &image,
             std::string *err)
{
    const int dev = log.device(device);
    if (dev < 0) {
        *err = "no device " + device + " in the block log";
        return false;
    }
    std::vector<size_t> writes;
    // Only entries before p count; a p past the end is clamped, and zeroed ranges are included as
    // zeros.
    for (size_t i = 0; i < std::min(p, log.entries.size()); i++)
        if (log.entries[i].device == dev && log.entries[i].kind == Entry::Write)
            writes.push_back(i);
    if (!copy(log.startImages[static_cast<size_t>(dev)], image) || !apply(log, image, writes)) {
        *err = errnoText("build the image of " + device + " in " + image);
        return false;
    }
    return true;
}

const BlockLog::Entry *markBefore(const BlockLog &log, size_t p)
{
    // The search goes backward from entry p - 1; nullptr when no mark precedes p.
    for (size_t i = std::min(p, log.entries.size()); i > 0; i--)
        if (log.entries[i - 1].kind == Entry::Mark)
            return &log.entries[i - 1];
    return nullptr;
}

std::map<std::string, std::optional<std::string>> readImageFiles(const std::string &image,
                                                                 const std::vector<std::string> &paths)
{
    std::map<std::string, std::optional<std::string>> files;
    const std::string dir = image + ".files";
    // One debugfs run dumps each path into a file named by its index; a path it could not dump
    // maps to what readFile gives for a missing file.
    std::filesystem::create_directory(dir);
    std::string commands;
    for (size_t i = 0; i < paths.size(); i++)
        commands += "dump " + paths[i] + " " + dir + "/" + std::to_string(i) + "\n";
    writeFile("/", dir + "/commands", commands);
    std::string output;
    runHost({sbinProgram("debugfs"), "-f", dir + "/commands", image}, &output);
    for (size_t i = 0; i < paths.size(); i++)
        files[paths[i]] = readFile("/", dir + "/" + std::to_string(i));
    std::filesystem::remove_all(dir);
    return files;
}

int checkImage(const std::string &image, const std::vector<std::string> &options, std::string *output)
{
    std::vector<std::string> argv{sbinProgram("e2fsck")};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    // The result is whatever runHost returns for the e2fsck run, with its output in *output.
    return runHost(argv, output);
}

} // namespace sim
