/*
 * Tests for the checksum sampler, the manifest entry and trailer parsers, the patch file lister,
 * the directory enumerator and the vorn-mkpatch tool. Every test runs in the temporary directory
 * dir_ that TempDirTest provides, and At() names files inside it. The sampling cases pass a path
 * and an entry position, then compare the offset, four-byte sum and size that come back. The tool
 * tests run the binary, read checksum.vorn back, and check each entry against the host cksum
 * command and VLIBCChecksumSample. Several tests first set a marker error record and check it
 * again at the end, which shows that the calls under test leave the record alone.
 */
#include "unit_test_util.hpp"
#include "vlib.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Lets std::unique_ptr free a VLIBSZLIST with VLIBCListFree, so the list is released even when an
// ASSERT returns early from a test.
struct ListDeleter {
    void operator()(VLIBSZLIST *l) const { VLIBCListFree(l); }
};
using List = std::unique_ptr<VLIBSZLIST, ListDeleter>;

// Copies the nItem strings of the list and sorts them, so that comparisons do not depend on the
// order in which the directory was read; l must not be null.
std::vector<std::string> SortedItems(VLIBSZLIST *l)
{
    std::vector<std::string> out;
    for (int i = 0; i < l->nItem; ++i)
        out.emplace_back(VLIBCListGet(l, i));
    std::sort(out.begin(), out.end());
    return out;
}

void Write(const std::string &path, const std::string &content)
{
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before the next line runs; a failure to open it is not reported.
    std::ofstream(path, std::ios::binary) << content;
}

std::string Read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened gives an empty string.
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> Words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    // Splits on any whitespace, as operator>> does, so runs of blanks or tabs and a trailing
    // newline produce no empty words.
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

using ToolRun = ProgramRun;

// Runs vorn-mkpatch with args.
ToolRun RunTool(const std::vector<std::string> &args)
{
    // The tool tests read status, out and err from the result.
    return run_program(VORN_MKPATCH_BINARY, args);
}

// The first two words the build machine's cksum prints for a file.
std::vector<std::string> HostCksum(const std::string &path)
{
    // The path goes inside single quotes for the shell, and pclose is the deleter, so the pipe is
    // closed on every return.
    std::unique_ptr<FILE, int (*)(FILE *)> p(popen(("cksum '" + path + "'").c_str(), "r"), pclose);
    char line[512] = "";
    // No pipe or no output gives an empty vector, which matches no manifest entry.
    if (!p || !fgets(line, sizeof line, p.get()))
        return {};
    std::vector<std::string> w = Words(line);
    // Keeps the checksum and byte count and drops the file name that cksum echoes; a line of fewer
    // than two words is kept as it is.
    w.resize(std::min<size_t>(w.size(), 2));
    return w;
}

class ChecksumTest : public TempDirTest {};

// ---- sample ---------------------------------------------------------------

std::string FirstBlockDevice()
{
    // Uses lstat rather than stat, so a link in /dev that points to a block device is not taken;
    // with none found the empty path makes the sample test skip that row.
    for (const auto &e : fs::directory_iterator("/dev")) {
        struct stat st;
        if (lstat(e.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            return e.path();
    }
    return {};
}

TEST_F(ChecksumTest, SampleByKindOfObject)
{
    Write(At("empty"), "");
    Write(At("three"), "abc");
    Write(At("ten"), "\x01\x02\x03\x04\x10\x20\x30\x40\x50\x60");
    ASSERT_EQ(mkfifo(At("fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("0123456789abcdef", At("link").c_str()), 0);
    ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
    const std::string block = FirstBlockDevice();

    // position is what the caller passes in: -1 lets the sampler choose, and otherwise it is the
    // file size plus an offset. For example, 10 + 6 on the ten-byte file gives offset 6 and sums
    // bytes 6 to 9. Special files come back with fixed pos and sum whatever is passed, as the
    // /dev/null row with 18 shows, and a value below the size, such as 9, is refused.
    const struct {
        std::string path;
        long position; // on entry; the rest is checked on success only
        int rc;
        long pos, sum, size;
    } cases[] = {
        {block, -1, 0, 117, 2552, 0},
        {"/dev/null", 18, 0, 130, 1814, 0},
        {At("fifo"), -1, 0, 51, 1824, 0},
        {At("empty"), -1, 0, 0, 2767, 0},
        {At("empty"), 5, 0, 0, 2767, 0},
        // The link is not read: its sum is the position in its text.
        {At("link"), 16 + 5, 0, 5, 5, 16},
        {At("three"), -1, 0, 0, 'a' + 'b' + 'c', 3},
        {At("three"), 3, 0, 0, 'a' + 'b' + 'c', 3},
        // Position 8 has no four bytes after it: bytes 4 to 7 are summed.
        {At("ten"), 18, 0, 4, 0x10 + 0x20 + 0x30 + 0x40, 10},
        {At("ten"), 14, 0, 4, 0x10 + 0x20 + 0x30 + 0x40, 10},
        {At("ten"), 10 + 6, 0, 6, 0x30 + 0x40 + 0x50 + 0x60, 10},
        {At("ten"), 10 + 2, 0, 2, 0x03 + 0x04 + 0x10 + 0x20, 10},
        {At("ten"), 9, VLIB_ERR_CHECKSUM_POSITION, 0, 0, 0},
        {At("missing"), -1, VLIB_ERR_STAT, 0, 0, 0},
        {At("dir"), -1, VLIB_ERR_READ, 0, 0, 0},
    };
    // Seeds the error record with a marker; the checks after the loop show that neither the
    // successes nor the three failing rows overwrite it.
    VLIBCErrSet(VLIB_ERR_JSON, "marker", 7);
    for (const auto &c : cases) {
        if (c.path.empty())
            continue; // no block device on this machine
        // sum and size start at -7, so a call that left them unset could not match a row by
        // chance.
        long pos = c.position, sum = -7, size = -7;
        EXPECT_EQ(VLIBCChecksumSample(c.path.c_str(), &pos, &sum, &size), c.rc) << c.path;
        // On failure the outputs are not compared, which is why the failing rows hold zeros there.
        if (c.rc != 0)
            continue;
        EXPECT_EQ(pos, c.pos) << c.path << " " << c.position;
        EXPECT_EQ(sum, c.sum) << c.path << " " << c.position;
        EXPECT_EQ(size, c.size) << c.path << " " << c.position;
    }
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_JSON);
    EXPECT_STREQ(VLIBCErrGetFile(), "marker");
}

// A name relative to a directory descriptor: the object at the end is
// sampled as it is (a link by its text, a FIFO by its fixed values, never
// opened), whatever the current directory.
TEST_F(ChecksumTest, SampleOfANameInADirectory)
{
    ASSERT_EQ(mkdir(At("sub").c_str(), 0755), 0);
    Write(At("sub/ten"), "\x01\x02\x03\x04\x10\x20\x30\x40\x50\x60");
    ASSERT_EQ(symlink("ten", At("sub/link").c_str()), 0);
    ASSERT_EQ(mkfifo(At("sub/fifo").c_str(), 0644), 0);
    // O_DIRECTORY makes open fail unless dir_ is a directory; the descriptor is the base for the
    // relative names below and is closed at the end.
    const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    const struct {
        const char *name;
        long position;
        long pos, sum, size;
    } cases[] = {
        {"sub/ten", 10 + 6, 6, 0x30 + 0x40 + 0x50 + 0x60, 10},
        {"sub/link", 3 + 1, 1, 1, 3},
        {"sub/fifo", -1, 51, 1824, 0},
    };
    for (const auto &c : cases) {
        long pos = c.position, sum = -7, size = -7;
        EXPECT_EQ(VLIBCChecksumSampleAt(dir, c.name, &pos, &sum, &size), 0) << c.name;
        EXPECT_EQ(pos, c.pos) << c.name;
        EXPECT_EQ(sum, c.sum) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
    }
    // Only the return code is checked here, so sum and size need no starting value.
    long pos = -1, sum, size;
    EXPECT_EQ(VLIBCChecksumSampleAt(dir, "missing", &pos, &sum, &size), VLIB_ERR_STAT);
    close(dir);
}

// A random position always leaves four bytes to read, and stored as size +
// position it reads the same bytes again.
TEST_F(ChecksumTest, RandomSampleIsReproducedFromItsEntry)
{
    // The ten bytes give each of the seven four-byte windows a different sum: for example 240 at
    // offset 4, 241 at 5 and 243 at 6. A sum taken at the wrong offset would therefore be caught.
    const std::string data = "\x01\x02\x04\x08\x10\x20\x40\x80\x11\x22";
    Write(At("ten"), data);
    // Draws position -1 sixty-four times so the random choice covers the offsets.
    for (int i = 0; i < 64; ++i) {
        long pos = -1, sum, size;
        ASSERT_EQ(VLIBCChecksumSample(At("ten").c_str(), &pos, &sum, &size), 0);
        // pos + 4 <= 10 means the window lies wholly inside the file, at offsets 0 to 6.
        ASSERT_LE(pos + 4, 10);
        long expect = 0;
        for (int b = 0; b < 4; ++b)
            expect += static_cast<unsigned char>(data[pos + b]);
        EXPECT_EQ(sum, expect) << pos;
        // size + pos is the entry form the fixed cases use; passing it back must give the same
        // offset and the same sum.
        long again = size + pos, sum2, size2;
        ASSERT_EQ(VLIBCChecksumSample(At("ten").c_str(), &again, &sum2, &size2), 0);
        EXPECT_EQ(again, pos);
        EXPECT_EQ(sum2, sum);
    }
}

// What needs no checksum command: the cases that end before it runs.
TEST_F(ChecksumTest, VerifyFailsEarlyWithoutTouchingTheRecord)
{
    // A marker record whose file and line are both checked after the four calls, to show that the
    // early returns record nothing.
    VLIBCErrSet(VLIB_ERR_JSON, "marker", 7);
    EXPECT_EQ(VLIBCChecksumVerify(nullptr), VLIB_ERR_CHECKSUM_NO_DIR);
    EXPECT_EQ(VLIBCChecksumVerify(""), VLIB_ERR_CHECKSUM_NO_DIR);
    // dir_ has no checksum.vorn, so the manifest cannot be opened.
    EXPECT_EQ(VLIBCChecksumVerify(dir_.c_str()), VLIB_ERR_OPEN);
    // A 250-character directory that does not exist fails at open like any other missing manifest.
    EXPECT_EQ(VLIBCChecksumVerify(At(std::string(250, 'd')).c_str()), VLIB_ERR_OPEN);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_JSON);
    EXPECT_STREQ(VLIBCErrGetFile(), "marker");
    EXPECT_EQ(VLIBCErrGetLine(), 7);
}

// A manifest names files inside its own directory: an absolute name or a
// ".." component is refused as malformed before anything is looked at, and
// the file it names is never read.
TEST_F(ChecksumTest, VerifyRefusesNamesOutsideItsDirectory)
{
    ASSERT_EQ(mkdir(At("patch").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(At("patch/sub").c_str(), 0755), 0);
    Write(At("victim"), "x");
    for (const char *name : {"../victim", "../../../etc/passwd", "/etc/passwd", "sub/../../victim",
                             "./../victim", "sub/..", ".."}) {
        // Each manifest holds one five-field entry naming the candidate. Every candidate gives the
        // mismatch code, even "sub/..", which would resolve to patch itself.
        Write(At("patch/checksum.vorn"), std::string("4001158706 1 ") + name + " 1 120\n");
        EXPECT_EQ(VLIBCChecksumVerify(At("patch").c_str()), VLIB_ERR_CHECKSUM_MISMATCH) << name;
    }
}

TEST_F(ChecksumTest, EntryLinesSplitIntoCutFields)
{
    // Leading blanks and tabs are skipped and words after the fifth are ignored. A name that only
    // begins with "..", or holds ".." inside a component, is kept. In the long-word row the sum
    // field holds at most 15 characters: the sixteenth, 6, becomes the size and every later field
    // shifts one place. That leaves "n" as the position and "3" as the sample.
    const struct {
        const char *line;
        int rc;
        std::vector<std::string> fields; // sum, size, name, position, sample
    } cases[] = {
        {"123 5000 zImage 5001 400\n", 0, {"123", "5000", "zImage", "5001", "400"}},
        {" \t1 2\tsub/rd.gz 3 4 anything else", 0, {"1", "2", "sub/rd.gz", "3", "4"}},
        // A word longer than its field runs on into the next one.
        {"1234567890123456 2 n 3\n", 0, {"123456789012345", "6", "2", "n", "3"}},
        {"1 2 ..hidden 3 4", 0, {"1", "2", "..hidden", "3", "4"}},
        {"1 2 a..b/... 3 4", 0, {"1", "2", "a..b/...", "3", "4"}},
        {"1 2 name 3\n", VLIB_ERR_CHECKSUM_MISMATCH, {}},
        {"\n", VLIB_ERR_CHECKSUM_MISMATCH, {}},
        {"1 2 ../name 3 4", VLIB_ERR_CHECKSUM_MISMATCH, {}},
        {"1 2 a/.. 3 4", VLIB_ERR_CHECKSUM_MISMATCH, {}},
        {"1 2 /abs 3 4", VLIB_ERR_CHECKSUM_MISMATCH, {}},
    };
    for (const auto &c : cases) {
        VLIB_CHECKSUM_ENTRY e;
        // ASSERT stops at the first wrong return code, so the fields of a rejected line are never
        // read.
        ASSERT_EQ(VLIBCChecksumEntryParse(c.line, &e), c.rc) << c.line;
        if (c.rc == 0) {
            EXPECT_EQ((std::vector<std::string>{e.szSum, e.szSize, e.szName, e.szPosition, e.szSample}),
                      c.fields)
                << c.line;
        }
    }
}

TEST_F(ChecksumTest, TrailerLineGivesItsThreeSums)
{
    // A trailer is '#', optional blanks, the exact word Rorizudud (case and length both matter)
    // and three numbers; any words after them are ignored. Fewer than three numbers, another word,
    // or no leading '#' is refused.
    const struct {
        const char *line;
        int rc;
        long sizes, positions, samples;
    } cases[] = {
        {"#Rorizudud 10 25 400\n", 0, 10, 25, 400},
        {"# \tRorizudud 1 2 3 more", 0, 1, 2, 3},
        {"#Rorizudud 1 2\n", VLIB_ERR_CHECKSUM_MISMATCH, 0, 0, 0},
        {"#rorizudud 1 2 3", VLIB_ERR_CHECKSUM_MISMATCH, 0, 0, 0},
        {"#RorizududX 1 2 3", VLIB_ERR_CHECKSUM_MISMATCH, 0, 0, 0},
        {"# a comment", VLIB_ERR_CHECKSUM_MISMATCH, 0, 0, 0},
        {"Rorizudud 1 2 3", VLIB_ERR_CHECKSUM_MISMATCH, 0, 0, 0},
    };
    for (const auto &c : cases) {
        VLIB_CHECKSUM_TRAILER t;
        ASSERT_EQ(VLIBCChecksumTrailerParse(c.line, &t), c.rc) << c.line;
        if (c.rc == 0) {
            EXPECT_EQ(t.nSizes, c.sizes) << c.line;
            EXPECT_EQ(t.nPositions, c.positions) << c.line;
            EXPECT_EQ(t.nSamples, c.samples) << c.line;
        }
    }
}

// ---- patch file list -----------------------------------------------------

TEST_F(ChecksumTest, PatchFileListTakesRegularFilesButTheExcludedNames)
{
    // The 63-character name is listed and the 64-character one is not.
    const std::string longest(63, 'n'), tooLong(64, 'x');
    for (const char *name : {"hda1.tgz", "indexdb.txz", "vornhdpack_img.txz", "checksum.vorn",
                             "RedBoot.msys", "zImage", "rd.gz"})
        Write(At(name), "x");
    Write(At(longest), "x");
    Write(At(tooLong), "x");
    ASSERT_EQ(mkdir(At("packages").c_str(), 0755), 0);
    ASSERT_EQ(symlink("zImage", At("link").c_str()), 0);

    char names[32][VLIB_PATCH_NAME_SLOT];
    int count = -1;
    // capacity is given in bytes, here the whole 32-row array, and count returns how many rows
    // were filled.
    ASSERT_EQ(VLIBCSystemPatchFileGet(dir_.c_str(), names, sizeof names, &count), 0);
    // Only the first count rows are read; they are filled in directory order, hence the sort.
    std::vector<std::string> got(names, names + count);
    std::sort(got.begin(), got.end());
    // Only regular files outside the excluded names appear: the five excluded names, the directory
    // and the link are all missing.
    EXPECT_EQ(got, (std::vector<std::string>{longest, "rd.gz", "zImage"}));
}

TEST_F(ChecksumTest, PatchFileListStopsWhenTheNextSlotDoesNotFit)
{
    Write(At("zImage"), "x");
    Write(At("rd.gz"), "x");
    // 64 bytes: one slot. 100 bytes: still one whole slot, and the bytes
    // after the caller's 100 stay untouched.
    for (int capacity : {64, 100}) {
        char names[3][VLIB_PATCH_NAME_SLOT];
        // Filling with '#' shows any byte written past the first slot.
        memset(names, '#', sizeof names);
        int count = -1;
        // Both capacities hold one slot and not two, so the lister stops with -7 after one name
        // and leaves the second slot untouched.
        EXPECT_EQ(VLIBCSystemPatchFileGet(dir_.c_str(), names, capacity, &count), -7) << capacity;
        EXPECT_EQ(count, 1);
        // Which of the two names comes first depends on directory order.
        EXPECT_TRUE(names[0] == std::string("zImage") || names[0] == std::string("rd.gz"));
        EXPECT_EQ(names[1][0], '#');
    }
}

TEST_F(ChecksumTest, PatchFileListRefusesBadArgumentsWithoutRecording)
{
    char names[2][VLIB_PATCH_NAME_SLOT];
    int count = 9;
    VLIBCErrSet(VLIB_ERR_JSON, "marker", 7);
    // Bad arguments give -1 and a missing directory gives -5, and neither changes count or the
    // error record.
    EXPECT_EQ(VLIBCSystemPatchFileGet(nullptr, names, sizeof names, &count), -1);
    EXPECT_EQ(VLIBCSystemPatchFileGet(dir_.c_str(), names, 0, &count), -1);
    EXPECT_EQ(VLIBCSystemPatchFileGet(dir_.c_str(), names, sizeof names, nullptr), -1);
    EXPECT_EQ(VLIBCSystemPatchFileGet(At("missing").c_str(), names, sizeof names, &count), -5);
    EXPECT_EQ(count, 9);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_JSON);
    // Nothing has been written to dir_ in this test, so success with count 0 shows that an empty
    // directory is not a failure.
    EXPECT_EQ(VLIBCSystemPatchFileGet(dir_.c_str(), names, sizeof names, &count), 0);
    EXPECT_EQ(count, 0);
}

// ---- directory enumerator ------------------------------------------------

TEST_F(ChecksumTest, EnumDirTakesTheKindsAskedForFollowingLinks)
{
    Write(At("file"), "x");
    ASSERT_EQ(mkdir(At("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file", At("to-file").c_str()), 0);
    ASSERT_EQ(symlink("dir", At("to-dir").c_str()), 0);
    ASSERT_EQ(symlink("gone", At("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(At("fifo").c_str(), 0644), 0);

    const struct {
        int flags;
        std::vector<std::string> names;
    } cases[] = {
        {0, {"dir", "file", "old", "to-dir", "to-file"}},
        {VLIB_ENUM_FILES, {"file", "old", "to-file"}},
        {VLIB_ENUM_DIRS, {"dir", "old", "to-dir"}},
        {VLIB_ENUM_DIRS | VLIB_ENUM_FILES, {"dir", "file", "old", "to-dir", "to-file"}},
    };
    for (const auto &c : cases) {
        VLIBSZLIST *raw = VLIBCListAlloc(0);
        ASSERT_EQ(VLIBCListPush(&raw, "old"), 0);
        // VLIBCFileEnumDir takes raw by address and may change it, so the guard gives up its old
        // pointer and adopts whatever raw holds afterwards.
        List list(raw);
        const int n = VLIBCFileEnumDir(dir_.c_str(), &raw, c.flags);
        list.release();
        list.reset(raw);
        EXPECT_EQ(n, static_cast<int>(c.names.size())) << c.flags;
        EXPECT_EQ(SortedItems(list.get()), c.names) << c.flags;
    }
}

TEST_F(ChecksumTest, EnumDirRecordsItsFailures)
{
    List list(VLIBCListAlloc(0));
    VLIBSZLIST *raw = list.get();
    VLIBSZLIST *none = nullptr;
    const struct {
        const char *dir;
        VLIBSZLIST **plist;
        int flags, code;
    } cases[] = {
        {nullptr, &raw, 0, VLIB_ERR_BAD_PARAMETER},
        {"/tmp", nullptr, 0, VLIB_ERR_BAD_PARAMETER},
        {"/tmp", &none, 0, VLIB_ERR_BAD_PARAMETER},
        {"/tmp", &raw, -1, VLIB_ERR_BAD_PARAMETER},
        {"/nonexistent/dir", &raw, 0, VLIB_ERR_OPEN},
    };
    for (const auto &c : cases) {
        // Clearing the record before each call shows that each failure records its own code and
        // the name file_enum_dir.
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCFileEnumDir(c.dir, c.plist, c.flags), -1);
        EXPECT_EQ(VLIBCErrGet(), c.code);
        EXPECT_STREQ(VLIBCErrGetFile(), "file_enum_dir");
    }
}

// ---- the manifest tool ---------------------------------------------------

TEST_F(ChecksumTest, ToolEntriesAgreeWithHostCksumAndTheSample)
{
    // A fixed seed keeps the file contents the same from run to run. The sizes sit on both sides
    // of 256 and above 65536.
    std::mt19937 gen(42);
    std::vector<std::pair<std::string, size_t>> files = {
        {"empty", 0}, {"one", 1}, {"b255", 255}, {"b256", 256}, {"odd", 65537}, {"big", 300000}};
    for (const auto &[name, len] : files) {
        std::string data(len, '\0');
        for (char &ch : data)
            ch = static_cast<char>(gen());
        Write(At(name), data);
    }
    ASSERT_EQ(mkdir(At("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("one", At("link").c_str()), 0);
    // The sub directory and the link are not named and must not appear; the old checksum.vorn is
    // overwritten.
    Write(At("checksum.vorn"), "old\n");

    // The named files, in name order.
    ToolRun r = RunTool({"--trailer", dir_, "b255", "b256", "big", "empty", "odd", "one"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream manifest(Read(At("checksum.vorn")));
    std::vector<std::string> listed;
    long sizes = 0, positions = 0, samples = 0;
    std::string line;
    // Entries run up to the first line that starts with '#', which stays in line for the trailer
    // check.
    while (std::getline(manifest, line) && line[0] != '#') {
        const std::vector<std::string> w = Words(line);
        ASSERT_EQ(w.size(), 5u) << line;
        listed.push_back(w[2]);
        // Words 0 and 1 of each entry must equal the checksum and byte count that cksum gives.
        EXPECT_EQ(HostCksum(At(w[2])), std::vector<std::string>(w.begin(), w.begin() + 2)) << w[2];
        // Word 3 is the entry position and goes to the sampler as it is; word 4 must equal the sum
        // it returns.
        long pos = std::stol(w[3]), sum, size;
        ASSERT_EQ(VLIBCChecksumSample(At(w[2]).c_str(), &pos, &sum, &size), 0) << line;
        EXPECT_EQ(std::to_string(sum), w[4]) << line;
        // The trailer sums the returned sizes, the position fields as written, and the sample
        // sums.
        sizes += size;
        positions += std::stol(w[3]);
        samples += sum;
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"b255", "b256", "big", "empty", "odd", "one"}));
    EXPECT_EQ(line, "#Rorizudud " + std::to_string(sizes) + " " + std::to_string(positions) + " " +
                        std::to_string(samples));
    // Nothing follows the trailer.
    EXPECT_FALSE(std::getline(manifest, line));

    // Named files only, no trailer.
    r = RunTool({dir_, "one", "b256"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string text = Read(At("checksum.vorn"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_EQ(text.find('#'), std::string::npos) << text;
    // The first entry is "one", the first argument, although "b256" sorts before it, so entries
    // follow argument order.
    EXPECT_EQ(Words(text).at(2), "one");
}

// --verify goes through every entry, prints what it expects and what was
// found, and fails on any difference: a sample sum field that is off, a
// byte the sample misses (only the checksum word shows it), a sampled byte,
// a missing file, a name outside the folder, an empty line and a trailer
// that no longer adds up.
TEST_F(ChecksumTest, ToolVerifyReportsExpectedAgainstFound)
{
    std::mt19937 gen(3);
    std::string kernel(5000, '\0'), ramdisk(3000, '\0');
    for (std::string *data : {&kernel, &ramdisk})
        for (char &ch : *data)
            ch = static_cast<char>(gen() % 255); // no 0xff: a sampled byte can go up
    Write(At("zImage"), kernel);
    Write(At("rd.gz"), ramdisk);
    Write(At("VERSION"), "x\n");
    // The manifest gets three entries and a trailer.
    ASSERT_EQ(RunTool({"--trailer", dir_, "VERSION", "rd.gz", "zImage"}).status, 0);
    const std::string made = Read(At("checksum.vorn"));
    std::vector<std::vector<std::string>> e; // VERSION, rd.gz, zImage, trailer
    std::istringstream lines(made);
    for (std::string line; std::getline(lines, line);)
        e.push_back(Words(line));
    ASSERT_EQ(e.size(), 4u) << made;
    // Builds one report line: the expected side comes from the manifest words w, and the found
    // side takes the given checksum and sample sum. The found size is always w[1], because no file
    // changes length.
    auto line = [](const std::vector<std::string> &w, const std::string &sum, const std::string &sample,
                   const char *verdict) {
        return w[2] + ": expected checksum " + w[0] + " size " + w[1] + " sample sum " + w[4] +
               "; found checksum " + sum + " size " + w[1] + " sample sum " + sample + ": " + verdict +
               "\n";
    };
    // Only the found sample total differs between runs; sizes and position fields are reported as
    // recorded.
    auto trailer = [&e](long samples, const char *verdict) {
        const std::string want = e[3][1] + " position fields " + e[3][2] + " sample sums " + e[3][3];
        return "trailer: expected sizes " + want + "; found sizes " + e[3][1] + " position fields " +
               e[3][2] + " sample sums " + std::to_string(samples) + ": " + verdict + "\n";
    };

    // With nothing changed every line is ok, the manifest path ends the report, and the status is
    // 0.
    ToolRun r = RunTool({"--verify", dir_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, line(e[0], e[0][0], e[0][4], "ok") + line(e[1], e[1][0], e[1][4], "ok") +
                         line(e[2], e[2][0], e[2][4], "ok") + trailer(std::stol(e[3][3]), "ok") +
                         At("checksum.vorn") + ": ok\n");

    // Position fields are size plus offset, so subtracting the size gives the offset of the four
    // sampled bytes of zImage.
    const size_t kernelSample = std::stol(e[2][3]) - kernel.size();
    // 2000 bytes further on, wrapped at 5000, lands outside the window, as the assertion checks.
    // Flipping that byte's low bit changes only the cksum word.
    const size_t elsewhere = (kernelSample + 2000) % kernel.size();
    ASSERT_TRUE(elsewhere < kernelSample || elsewhere >= kernelSample + 4);
    kernel[elsewhere] ^= 0x01;
    const size_t rdSample = std::stol(e[1][3]) - ramdisk.size();
    // Adding 1 to the second sampled byte of rd.gz raises its sample sum by exactly one, because
    // no byte is 0xff; its checksum changes too.
    ramdisk[rdSample + 1] = static_cast<char>(ramdisk[rdSample + 1] + 1);
    Write(At("zImage"), kernel);
    Write(At("rd.gz"), ramdisk);
    const std::vector<std::string> version = e[0];
    // VERSION stays the same on disk, but its recorded sample sum rises by one; version keeps the
    // original words for the found value.
    e[0][4] = std::to_string(std::stol(e[0][4]) + 1);
    // entries is everything before the trailer, and tail is the trailer itself.
    const std::string entries = made.substr(0, made.find('#')), tail = made.substr(made.find('#'));
    Write(At("checksum.vorn"), e[0][0] + " " + e[0][1] + " " + e[0][2] + " " + e[0][3] + " " +
                                   e[0][4] + entries.substr(entries.find('\n')) +
                                   "1 1 gone 1 1\n1 1 ../victim 1 1\n\n" + tail);

    r = RunTool({"--verify", dir_});
    // Any failure gives status 1, and every line is still reported.
    EXPECT_EQ(r.status, 1) << r.err;
    const long rdSum = std::stol(e[1][4]) + 1;
    // The found trailer total is one more than recorded: rd.gz adds one, while VERSION's found sum
    // is unchanged and zImage's byte lies outside its window. The missing file and the refused
    // lines add nothing to the totals.
    EXPECT_EQ(r.out, line(e[0], e[0][0], version[4], "FAILED") +
                         line(e[1], HostCksum(At("rd.gz")).at(0), std::to_string(rdSum), "FAILED") +
                         line(e[2], HostCksum(At("zImage")).at(0), e[2][4], "FAILED") +
                         "gone: expected checksum 1 size 1 sample sum 1; found nothing (No such file "
                         "or directory): FAILED\n"
                         "line 5: expected five fields naming a file inside the folder, found "
                         "\"1 1 ../victim 1 1\": FAILED\n"
                         "line 6: expected an entry or the trailer, found an empty line: FAILED\n" +
                         trailer(std::stol(e[3][3]) + 1, "FAILED") + At("checksum.vorn") +
                         ": FAILED\n");
}

TEST_F(ChecksumTest, ToolRefusesWhatTheManifestCannotHold)
{
    Write(At("zImage"), "kernel");
    Write(At("a b"), "x");
    ASSERT_EQ(mkdir(At("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(At("void").c_str(), 0755), 0);
    // The setup gives a name with a blank, a directory, a link, and void, an empty directory.
    ASSERT_EQ(symlink("zImage", At("link").c_str()), 0);
    const struct {
        std::vector<std::string> args;
        std::string message; // part of what stderr must say
    } cases[] = {
        {{At("missing")}, "expected a directory, found nothing"},
        {{At("zImage")}, "expected a directory, found a regular file"},
        {{dir_, "gone"}, "expected a regular file, found nothing"},
        {{dir_, "sub"}, "expected a regular file, found a directory"},
        {{dir_, "link"}, "expected a regular file, found a symbolic link"},
        {{dir_, "zImage", "a b"}, "expected a file name without blanks"},
        {{dir_, "checksum.vorn"}, "found the manifest checksum.vorn itself"},
        {{dir_, "sub/x"}, "expected the name of a file inside"},
        {{At("void")}, "expected at least one regular file besides checksum.vorn, found none"},
        {{"--bogus", dir_}, "expected an option of the usage below or DIR"},
        {{"--check", dir_, "zImage"}, "expected --check or --verify with DIR alone"},
        {{"--verify", dir_, "zImage"}, "expected --check or --verify with DIR alone"},
        {{"--check", "--trailer", dir_}, "options that do not go together"},
        {{"--verify", "--build", "7000", dir_}, "options that do not go together"},
        {{"--build", "7000", dir_, "zImage"}, "TARGET options only with a patch"},
        {{"--build", "70x0", dir_}, "expected a value for --build"},
        {{}, "expected a directory, found no arguments"},
    };
    for (const auto &c : cases) {
        ToolRun r = RunTool(c.args);
        EXPECT_NE(r.status, 0) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // No case leaves a manifest behind, not even one whose DIR is valid, such as a good name
        // followed by the name with a blank.
        EXPECT_FALSE(fs::exists(At("checksum.vorn"))) << c.message;
        EXPECT_FALSE(fs::exists(At("void/checksum.vorn"))) << c.message;
    }
}

} // namespace
