/*
 * Tests the VLIB string list, a single block with a 32-byte header, 8-byte item slots and strings
 * packed downward from the block's end. Each test wraps the block in a unique_ptr that frees it
 * with VLIBCListFree. Calls that may grow the list take the list by address and can move the
 * block, so they go through the Push and Insert helpers. The tests trace free-space bookkeeping,
 * growth, filler items, find/remove/clear, error codes read back with VLIBCErrGet, and joining the
 * list into a buffer.
 */
#include "vlib.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct ListDeleter {
    void operator()(VLIBSZLIST *l) const { VLIBCListFree(l); }
};
using List = std::unique_ptr<VLIBSZLIST, ListDeleter>;

// Pushes through a raw pointer and hands the (possibly moved) block back.
int Push(List &list, const char *s)
{
    // Ownership is released before the call because push may reallocate or move the block; reset
    // then adopts whatever address it left in raw, so the unique_ptr never holds a freed pointer.
    VLIBSZLIST *raw = list.release();
    const int rc = VLIBCListPush(&raw, s);
    list.reset(raw);
    return rc;
}

int Insert(List &list, int index, const char *s)
{
    VLIBSZLIST *raw = list.release();
    const int rc = VLIBCListInsert(&raw, index, s);
    list.reset(raw);
    return rc;
}

std::vector<std::string> Items(VLIBSZLIST *l)
{
    std::vector<std::string> out;
    for (int i = 0; i < l->nItem; ++i)
        out.emplace_back(VLIBCListGet(l, i));
    return out;
}

char *BlockEnd(VLIBSZLIST *l)
{
    // One past the last byte of the block; strings are placed just below this address.
    return reinterpret_cast<char *>(l) + l->cbSize;
}

TEST(List, AllocRoundsUpToMinimum)
{
    const struct {
        int asked, size;
    } cases[] = {{0, 512}, {100, 512}, {-5, 512}, {512, 512}, {1000, 1000}};
    for (const auto &c : cases) {
        List l(VLIBCListAlloc(c.asked));
        ASSERT_TRUE(l) << c.asked;
        EXPECT_EQ(l->cbSize, c.size) << c.asked;
        EXPECT_EQ(l->cbFree, c.size - 32) << c.asked;
        EXPECT_EQ(l->nItem, 0);
        EXPECT_EQ(l->nMode, 0);
        EXPECT_EQ(l->pszStrArea, BlockEnd(l.get()));
        // The empty string is the block's last byte, so an empty list has no string bytes in use.
        EXPECT_EQ(l->pszEmpty, BlockEnd(l.get()) - 1);
        EXPECT_EQ(*l->pszEmpty, '\0');
    }
}

TEST(List, FirstStringEndsAtTheBlockEndAndSpaceIsAccounted)
{
    List l(VLIBCListAlloc(0));
    ASSERT_EQ(Push(l, "abc"), 0);
    // "abc" plus its terminator takes the last 4 bytes of the block.
    EXPECT_EQ(l->rgszItem[0], BlockEnd(l.get()) - 4);
    EXPECT_EQ(l->rgszItem[0] + 3, l->pszEmpty);
    // 8 bytes for the slot plus 4 for "abc\0" leave 480 - 12 = 468.
    EXPECT_EQ(l->cbFree, 480 - 12);
    ASSERT_EQ(Insert(l, 0, "xy"), 0);
    EXPECT_EQ(Items(l.get()), (std::vector<std::string>{"xy", "abc"}));
    // "xy" costs one 8-byte slot plus 3 string bytes, 11 in all.
    EXPECT_EQ(l->cbFree, 480 - 12 - 11);
}

TEST(List, GrowthMovesTheBlockAndKeepsElements)
{
    List l(VLIBCListAlloc(0));
    std::vector<std::string> want;
    const VLIBSZLIST *first = l.get();
    // 40 strings of 10 bytes plus their slots overflow 480 free bytes.
    for (int i = 0; i < 40; ++i) {
        want.push_back("item-" + std::to_string(1000 + i));
        ASSERT_EQ(Push(l, want.back().c_str()), i);
    }
    // 40 items need 40 * (8 + 10) = 720 bytes, more than the 480 free, so the block is doubled to
    // 1024 and moved. That leaves 1024 - 32 - 720 = 272 free.
    EXPECT_NE(l.get(), first);
    EXPECT_EQ(l->cbSize, 1024);
    EXPECT_EQ(Items(l.get()), want);
    EXPECT_EQ(l->cbFree, 1024 - 32 - 40 * (8 + 10));
}

TEST(List, StringLongerThanTheBlockDoublesUntilItFits)
{
    List l(VLIBCListAlloc(0));
    ASSERT_EQ(Push(l, "before"), 0);
    const std::string big(3000, 'x');
    ASSERT_EQ(Push(l, big.c_str()), 1);
    // The block must hold 32 + 16 + 7 + 3001 = 3056 bytes, so 512 doubles to 1024, then 2048, then
    // 4096.
    EXPECT_EQ(l->cbSize, 4096);
    EXPECT_EQ(Items(l.get()), (std::vector<std::string>{"before", big}));
}

TEST(List, ExpandCompactsRemovedStringsAndKeepsFillers)
{
    List l(VLIBCListAlloc(0));
    // Inserting at index 2 of an empty list creates fillers at 0 and 1.
    ASSERT_EQ(Insert(l, 2, "two"), 2);
    ASSERT_EQ(Push(l, "gone"), 3);
    ASSERT_EQ(Push(l, "four"), 4);
    ASSERT_STREQ(VLIBCListRemove(l.get(), 3), "gone");
    // Expand doubles the block and repacks only live strings, so the removed "gone" is dropped.
    // "two\0" and "four\0" leave 9 string bytes at the end.
    VLIBSZLIST *grown = VLIBCListExpand(l.release());
    ASSERT_TRUE(grown);
    l.reset(grown);
    EXPECT_EQ(l->cbSize, 1024);
    EXPECT_EQ(l->nItem, 4);
    // The fillers still point at the shared empty string and cost no string bytes.
    EXPECT_EQ(l->rgszItem[0], l->pszEmpty);
    EXPECT_EQ(l->rgszItem[1], l->pszEmpty);
    EXPECT_EQ(Items(l.get()), (std::vector<std::string>{"", "", "two", "four"}));
    EXPECT_EQ(l->cbFree, 1024 - 32 - 4 * 8 - 4 - 5);
    EXPECT_EQ(l->pszStrArea, BlockEnd(l.get()) - 9);
}

TEST(List, InsertPastTheEndFillsGapsThatFindSkips)
{
    List l(VLIBCListAlloc(0));
    ASSERT_EQ(Insert(l, 3, "x"), 3);
    EXPECT_EQ(l->nItem, 4);
    for (int i = 0; i < 3; ++i)
        EXPECT_STREQ(VLIBCListGet(l.get(), i), "") << i;
    // Four slots of 8 bytes plus "x\0"; the three fillers add nothing.
    EXPECT_EQ(l->cbFree, 480 - 2 - 4 * 8);
    // Find skips fillers, so searching for "" fails even though three items read as "".
    EXPECT_EQ(VLIBCListFind(l.get(), ""), -1);
    EXPECT_EQ(VLIBCListFind(l.get(), "x"), 3);
    EXPECT_EQ(VLIBCListFind(l.get(), "y"), -1);
}

TEST(List, FindReturnsTheFirstMatch)
{
    List l(VLIBCListAlloc(0));
    for (const char *s : {"a", "b", "a"})
        ASSERT_GE(Push(l, s), 0);
    EXPECT_EQ(VLIBCListFind(l.get(), "a"), 0);
    EXPECT_EQ(VLIBCListFind(l.get(), "b"), 1);
}

TEST(List, RemoveShiftsAndAFurtherRemoveFails)
{
    List l(VLIBCListAlloc(0));
    ASSERT_EQ(Push(l, "only"), 0);
    const int freeBefore = l->cbFree;
    const char *gone = VLIBCListRemove(l.get(), 0);
    ASSERT_TRUE(gone);
    EXPECT_STREQ(gone, "only");
    EXPECT_EQ(l->nItem, 0);
    // Removal gives back only the slot; the string stays in the string area, which is why the
    // returned pointer still reads "only".
    EXPECT_EQ(l->cbFree, freeBefore + 8);
    EXPECT_EQ(VLIBCListRemove(l.get(), 0), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);

    for (const char *s : {"a", "b", "c"})
        ASSERT_GE(Push(l, s), 0);
    EXPECT_STREQ(VLIBCListRemove(l.get(), 1), "b");
    EXPECT_EQ(Items(l.get()), (std::vector<std::string>{"a", "c"}));
}

TEST(List, ClearReusesTheBlockFromItsEnd)
{
    List l(VLIBCListAlloc(0));
    for (const char *s : {"one", "two"})
        ASSERT_GE(Push(l, s), 0);
    VLIBCListClear(l.get());
    // A null list is accepted and ignored.
    VLIBCListClear(nullptr);
    EXPECT_EQ(l->nItem, 0);
    // Clear restores the whole 480 free bytes, and the next string again starts at the block end,
    // 6 bytes below it for "three\0".
    EXPECT_EQ(l->cbFree, 480);
    ASSERT_EQ(Push(l, "three"), 0);
    EXPECT_EQ(l->rgszItem[0], BlockEnd(l.get()) - 6);
}

TEST(List, BadArgumentsAreRefused)
{
    List l(VLIBCListAlloc(0));
    ASSERT_EQ(Push(l, "a"), 0);
    VLIBSZLIST *raw = l.get();
    VLIBSZLIST *none = nullptr;
    const struct {
        const char *what;
        // Every call runs while the array is initialised, so the error checked afterward comes
        // from the last one.
        bool failed;
    } cases[] = {
        {"get null", VLIBCListGet(nullptr, 0) == nullptr},
        {"get negative", VLIBCListGet(raw, -1) == nullptr},
        {"get past end", VLIBCListGet(raw, 1) == nullptr},
        {"find null list", VLIBCListFind(nullptr, "a") == -1},
        {"find null str", VLIBCListFind(raw, nullptr) == -1},
        {"insert null plist", VLIBCListInsert(nullptr, 0, "a") == -1},
        {"insert null list", VLIBCListInsert(&none, 0, "a") == -1},
        {"insert null str", VLIBCListInsert(&raw, 0, nullptr) == -1},
        {"insert negative", VLIBCListInsert(&raw, -1, "a") == -1},
        {"push null list", VLIBCListPush(&none, "a") == -1},
        {"push null str", VLIBCListPush(&raw, nullptr) == -1},
        {"remove null", VLIBCListRemove(nullptr, 0) == nullptr},
        {"remove negative", VLIBCListRemove(raw, -1) == nullptr},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(c.failed) << c.what;
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    // None of the refused calls changed the list.
    EXPECT_EQ(Items(raw), std::vector<std::string>{"a"});
}

// A far index needs 8 bytes per filler; that space must not wrap around in
// int arithmetic, and growth must stop where the int32 block size ends.
TEST(List, InsertFarBeyondTheEndFailsCleanly)
{
    List l(VLIBCListAlloc(0));
    ASSERT_EQ(Push(l, "keep"), 0);
    const VLIBSZLIST *before = l.get();
    const struct {
        int index;
        int code;
    } cases[] = {
        {INT_MAX, VLIB_ERR_BAD_PARAMETER},      // 16 GiB of slots
        {1 << 28, VLIB_ERR_BAD_PARAMETER},      // 2 GiB: beyond any int32 block
        {0x0C000000, VLIB_ERR_OUT_OF_MEMORY},   // 1.5 GiB: beyond 512 << 21
    };
    for (const auto &c : cases) {
        // The error is cleared so that each case's own code is the one checked.
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(Insert(l, c.index, "x"), -1) << c.index;
        EXPECT_EQ(VLIBCErrGet(), c.code) << c.index;
        // A refused far insert neither moves nor grows the block.
        EXPECT_EQ(l.get(), before);
        EXPECT_EQ(l->cbSize, 512);
        EXPECT_EQ(Items(l.get()), std::vector<std::string>{"keep"});
    }
}

TEST(List, ExpandRefusesToOverflowTheBlockSize)
{
    VLIBSZLIST huge{};
    // 2^30 doubled would be 2^31, past INT32_MAX, so expand refuses before allocating.
    huge.cbSize = INT32_MAX / 2 + 1;
    EXPECT_EQ(VLIBCListExpand(&huge), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OUT_OF_MEMORY);
}

TEST(List, DumpJoinsWithSeparator)
{
    List l(VLIBCListAlloc(0));
    for (const char *s : {"a", "b", "c"})
        ASSERT_GE(Push(l, s), 0);
    char buf[16];
    memset(buf, 'z', sizeof buf);
    // "a<br>b<br>c" is 11 characters; a size of 12 fits it with its terminator, and the length is
    // returned.
    EXPECT_EQ(VLIBCListDumpToStr(l.get(), "<br>", buf, 12), 11);
    EXPECT_STREQ(buf, "a<br>b<br>c");
    EXPECT_EQ(VLIBCListDumpToStr(l.get(), "", buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");

    memset(buf, 'z', sizeof buf);
    // At size 11 the output stops after the last whole item that fits. The rest of the 11 bytes is
    // zeroed, and byte 11 is never written.
    EXPECT_EQ(VLIBCListDumpToStr(l.get(), "<br>", buf, 11), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_DUMP_OVERFLOW);
    EXPECT_STREQ(buf, "a<br>b");
    EXPECT_EQ(std::string(buf, 11), std::string("a<br>b") + std::string(5, '\0'));
    EXPECT_EQ(buf[11], 'z');
}

TEST(List, DumpOfEmptyListAndBadArguments)
{
    List l(VLIBCListAlloc(0));
    char buf[4] = {'z', 'z', 'z', 'z'};
    // An empty list yields length 0 and zero-fills the whole buffer.
    EXPECT_EQ(VLIBCListDumpToStr(l.get(), ",", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));

    const struct {
        VLIBSZLIST *list;
        const char *sep;
        char *buf;
        int size;
    } cases[] = {
        {nullptr, ",", buf, 4}, {l.get(), nullptr, buf, 4},
        {l.get(), ",", nullptr, 4}, {l.get(), ",", buf, 0}, {l.get(), ",", buf, -1},
    };
    for (const auto &c : cases) {
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCListDumpToStr(c.list, c.sep, c.buf, c.size), -1);
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    }
}

} // namespace
