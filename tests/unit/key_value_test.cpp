/*
 * Unit tests for the key-value file calls, string trimming, touch and exist, and the model support
 * switches. Each test gets a temporary directory from TempDirTest, writes file contents with spit,
 * calls the library and checks the result with slurp and with the directory listing from names().
 * Cases that change uid, resource limits or root directory run their body as an in_child lambda
 * and return an int verdict, so the test only compares that number. Switches builds on KeyValue
 * and chroots each child into the temporary directory, so the switches' fixed paths resolve to
 * files planted there.
 */
#include "unit_test_util.hpp"
#include "vlib.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class KeyValue : public TempDirTest {
protected:
    // The base SetUp runs first so that dir_ is ready before file_ is built from it.
    void SetUp() override
    {
        TempDirTest::SetUp();
        // Only the path is set here: the file does not exist until a test writes it.
        file_ = dir_ + "/conf";
    }
    // Names in the directory, to see that no temporary file is left.
    std::vector<std::string> names() const
    {
        // Order from directory_iterator is unspecified; callers only compare against a one-name
        // list, so order never matters.
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(dir_))
            out.push_back(e.path().filename());
        return out;
    }

    std::string file_;
};

// ---- Reading ---------------------------------------------------------------

struct GetCase {
    const char *content;
    const char *key;
    // 0 means the first line with the key decides; 1 lets a later line with a value replace it.
    int flags;
    // Expected return: the value's length plus one when found, e.g. "a b" gives 4; 0 when not
    // found.
    int rc;
    const char *value; // expected value when rc > 0, else the error code text
};

TEST_F(KeyValue, GetReadsTheFileFormat)
{
    // With flag 1, "k=1\nk=\nk=333" returns 4, the size for "333", while buf still holds "1": the
    // empty line stopped the copying but not the counting.
    const GetCase cases[] = {
        {"k=v\n", "k", 0, 2, "v"},
        {"a=1\nk=v", "k", 0, 2, "v"},                  // no final newline
        {"  k \t=  \"a b\" \r\n", "k", 0, 4, "a b"},    // blanks and quotes trimmed
        {"k=\" a \"\n", "k", 0, 4, " a "},              // blanks inside quotes stay
        {"k=\"a\n", "k", 0, 3, "\"a"},                  // a lone quote stays
        {"k=  \n", "k", 0, 1, ""},
        {"k=\"\"\n", "k", 0, 1, ""},
        {"k=a=b\n", "k", 0, 4, "a=b"},
        {"==k=v\n", "k", 0, 2, "v"},                    // leading '=' skipped
        {"\"k\"=v\n", "k", 0, 2, "v"},                  // quoted key
        {"#k=1\n;k=2\n\n#\nk=3\n", "k", 0, 2, "3"},      // comments never match
        {" #k=1\n", "#k", 0, 2, "1"},                   // only the first character counts
        {"k=1\nk=2\n", "k", 0, 2, "1"},                 // first wins
        {"k=1\nk=2\n", "k", 1, 2, "2"},                 // flag: last wins
        {"k=1\nk=\n", "k", 1, 2, "1"},                 // ... but a line without a value keeps it
        {"k=1\nk=\nk=333\n", "k", 1, 4, "1"},          // ... and stops the copying
        {"k=\nk=22\n", "k", 1, 3, "unchanged"},
        {"k=\n", "k", 0, 0, nullptr},
        {"k=\nk=2\n", "k", 0, 0, nullptr},              // the first line decides
        {"k\n", "k", 0, 0, nullptr},                    // key without '='
        {"K=1\nkk=2\n k2=3\n", "k", 0, 0, nullptr},     // byte for byte
        {"", "k", 0, 0, nullptr},
    };
    for (const auto &c : cases) {
        // The content is printed so a failing case can be told apart from the others in the table.
        SCOPED_TRACE(::testing::Message() << "content: \"" << c.content << "\" flags " << c.flags);
        spit(file_, c.content);
        char buf[64];
        // Pre-filling shows whether a call wrote at all: the case returning 3 expects buf to still
        // read "unchanged".
        strcpy(buf, "unchanged");
        ASSERT_EQ(VLIBCFileGetKeyValue(file_.c_str(), c.key, buf, sizeof buf, c.flags), c.rc);
        // Every miss, the empty file included, must record key-not-found rather than another
        // error.
        if (c.rc > 0)
            EXPECT_STREQ(buf, c.value);
        else
            EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_KEY_NOT_FOUND);
    }
}

// A 20000-byte line before the key and a 10000-byte value check that reading is not bound to a
// fixed line buffer.
TEST_F(KeyValue, GetTakesLinesOfAnyLength)
{
    const std::string big(10000, 'x');
    spit(file_, "a=" + std::string(20000, 'y') + "\nk=" + big + "\n");
    // Exactly value length plus one: the smallest buffer the call accepts.
    std::vector<char> buf(big.size() + 1);
    ASSERT_EQ(VLIBCFileGetKeyValue(file_.c_str(), "k", buf.data(), buf.size(), 0),
              static_cast<int>(big.size() + 1));
    EXPECT_EQ(std::string(buf.data()), big);
}

// "abcde" needs 6 bytes with its NUL: size 5 fails and leaves buf as "old", size 6 fits, and a
// null buffer with size 0 just returns the 6 needed.
TEST_F(KeyValue, GetBufferSizes)
{
    spit(file_, "k=abcde\n");
    char buf[8] = "old";
    EXPECT_EQ(VLIBCFileGetKeyValue(file_.c_str(), "k", buf, 5, 0), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(buf, "old");
    EXPECT_EQ(VLIBCFileGetKeyValue(file_.c_str(), "k", buf, 6, 0), 6);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(VLIBCFileGetKeyValue(file_.c_str(), "k", nullptr, 0, 0), 6);
}

// A null buffer is rejected here with size 8, unlike the null buffer with size 0 above; negative
// flags are rejected too.
TEST_F(KeyValue, GetFailures)
{
    spit(file_, "k=v\n");
    char buf[8];
    const char *f = file_.c_str();
    struct {
        const char *path, *key;
        char *buf;
        int size, flags, code;
    } cases[] = {
        {nullptr, "k", buf, 8, 0, VLIB_ERR_BAD_PARAMETER},
        {f, nullptr, buf, 8, 0, VLIB_ERR_BAD_PARAMETER},
        {f, "k", buf, 8, -1, VLIB_ERR_BAD_PARAMETER},
        {f, "k", nullptr, 8, 0, VLIB_ERR_BAD_PARAMETER},
        {"/nonexistent/conf", "k", buf, 8, 0, VLIB_ERR_OPEN},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(VLIBCFileGetKeyValue(c.path, c.key, c.buf, c.size, c.flags), -1);
        EXPECT_EQ(VLIBCErrGet(), c.code);
    }
}

// The call writes a NUL over the first '=', so " k =a=b" becomes " k ", and the blanks around the
// key do not stop the match.
TEST(LineKeyMatch, CutsTheLineAtTheFirstEquals)
{
    char line[] = " k =a=b\n";
    EXPECT_EQ(VLIBCFileLineKeyMatch(line, "k"), 1);
    EXPECT_STREQ(line, " k ");
    EXPECT_EQ(VLIBCFileLineKeyMatch(nullptr, "k"), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    // The line is already cut here; only the null key is under test.
    EXPECT_EQ(VLIBCFileLineKeyMatch(line, nullptr), 0);
}

struct CheckCase {
    std::string content;
    int rc;
    // Most cases compare against "yes"; the long-value cases compare the value against itself.
    std::string expected = "yes";
};

// The final argument 7 comes back when the key is absent or has no value, as the cases show.
TEST_F(KeyValue, CheckComparesTheValue)
{
    const CheckCase cases[] = {
        {"k=yes\n", 1},
        {"k=\"yes\"\n", 1},
        {"k=no\n", 0},
        {"k=Yes\n", 0},
        {"a=yes\n", 7},  // absent
        {"k=\n", 7},     // no value
        {"k=" + std::string(511, 'y') + "\n", 0},
        // The value is read into 512 bytes: 511 characters and the NUL fit.
        {"k=" + std::string(511, 'y') + "\n", 1, std::string(511, 'y')},
        {"k=" + std::string(512, 'y') + "\n", 0, std::string(512, 'y')},
    };
    for (const auto &c : cases) {
        // Only the first 20 characters are traced to keep long values readable.
        SCOPED_TRACE(c.content.substr(0, 20));
        spit(file_, c.content);
        EXPECT_EQ(VLIBCFileCheckKeyValue(file_.c_str(), "k", c.expected.c_str(), 7), c.rc);
    }
    // A missing file gives 0, not the fallback 7.
    EXPECT_EQ(VLIBCFileCheckKeyValue((dir_ + "/missing").c_str(), "k", "yes", 7), 0);
    EXPECT_EQ(VLIBCFileCheckKeyValue(file_.c_str(), "k", nullptr, 7), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

// ---- Writing ---------------------------------------------------------------

struct SetCase {
    const char *before; // nullptr: no file yet
    // nullptr writes the value bare; VLIB_KV_FORMAT_QUOTED wraps it in double quotes, even when
    // empty.
    const char *format;
    const char *value;
    const char *after;
};

// The first matching line is rewritten in place and later duplicates are dropped; a missing key is
// appended, adding a newline only if the file lacked one.
TEST_F(KeyValue, SetRewritesTheKeyLine)
{
    const SetCase cases[] = {
        {nullptr, nullptr, "9", "k=9\n"},
        {"", nullptr, "9", "k=9\n"},
        {"a=1\n", nullptr, "9", "a=1\nk=9\n"},
        {"a=1", nullptr, "9", "a=1\nk=9\n"},                          // no final newline
        {"a=1\nk=2\nk=3\n", nullptr, "9", "a=1\nk=9\n"},              // later duplicates dropped
        {"k=2\na=1\nk=3\nb=2", nullptr, "9", "k=9\na=1\nb=2"},        // first position kept
        {"#k=1\n;k=1\nk=2\n", nullptr, "9", "#k=1\n;k=1\nk=9\n"},     // comments kept
        {"  k = 2\n", nullptr, "9", "  k =9\n"},                      // key text kept
        {"\"k\"=2\n", nullptr, "9", "\"k\"=9\n"},
        {"k\n", nullptr, "9", "k=9\n"},                               // key without '='
        {"k=2\n", VLIB_KV_FORMAT_QUOTED, "a b", "k=\"a b\"\n"},
        {"a=1\n", VLIB_KV_FORMAT_QUOTED, "", "a=1\nk=\"\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "before: \"" << (c.before ? c.before : "(none)") << "\"");
        // Removing the file first makes the nullptr case start with no file at all.
        unlink(file_.c_str());
        if (c.before)
            spit(file_, c.before);
        ASSERT_EQ(VLIBCFileSetKeyValue(file_.c_str(), "k", c.value, c.format), 1);
        EXPECT_EQ(slurp(file_), c.after);
        // A single "conf" entry shows the write left no extra file behind.
        EXPECT_EQ(names(), std::vector<std::string>{"conf"});
    }
}

TEST_F(KeyValue, SetKeepsOwnerGroupAndMode)
{
    // chown to another user needs root, so the test is skipped otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    const struct {
        uid_t uid;
        gid_t gid;
        mode_t mode;
    } cases[] = {{1234, 1234, 0640}, {0, 1234, 02750}};
    for (const auto &c : cases) {
        spit(file_, "a=1\nk=2\n");
        ASSERT_EQ(chown(file_.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(file_.c_str(), c.mode), 0);
        ASSERT_EQ(VLIBCFileSetKeyValue(file_.c_str(), "k", "3", nullptr), 1);
        struct stat st;
        ASSERT_EQ(stat(file_.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(slurp(file_), "a=1\nk=3\n");
    }
}

// Each failure must leave both the old content and the directory listing exactly as they were.
TEST_F(KeyValue, SetFailuresLeaveTheFileAlone)
{
    spit(file_, "k=1\n");
    // A path whose parent is a regular file cannot be opened.
    const std::string under_file = file_ + "/x";
    struct {
        const char *path, *key, *value;
        int code;
    } cases[] = {
        {nullptr, "k", "2", VLIB_ERR_BAD_PARAMETER},
        {file_.c_str(), nullptr, "2", VLIB_ERR_BAD_PARAMETER},
        {file_.c_str(), "k", nullptr, VLIB_ERR_BAD_PARAMETER},
        {dir_.c_str(), "k", "2", VLIB_ERR_OPEN},          // a directory
        {under_file.c_str(), "k", "2", VLIB_ERR_OPEN},    // its directory is a file
    };
    for (const auto &c : cases) {
        EXPECT_EQ(VLIBCFileSetKeyValue(c.path, c.key, c.value, nullptr), -1);
        EXPECT_EQ(VLIBCErrGet(), c.code);
        EXPECT_EQ(slurp(file_), "k=1\n");
        EXPECT_EQ(names(), std::vector<std::string>{"conf"});
    }
}

// A dangling link is never written through: the new file takes the link's
// place.
TEST_F(KeyValue, SetNeverCreatesThroughALink)
{
    const std::string link = dir_ + "/status", target = dir_ + "/target";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(link.c_str(), "k", "2", nullptr), 1);
    // The link's target must still be absent, and lstat shows a regular file where the link stood.
    EXPECT_NE(access(target.c_str(), F_OK), 0);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp(link), "k=2\n");
    unlink(link.c_str());
}

// A write that fails halfway through the temporary file (file size limit).
TEST_F(KeyValue, SetFailingWriteKeepsTheOldFileAndRemovesTheTemp)
{
    // The old content is over 64 KiB, so the 4096-byte size limit stops the temporary copy
    // partway.
    const std::string old = "k=1\n" + std::string(64 * 1024, '#') + "\n";
    spit(file_, old);
    int rc = in_child([&] {
        // Ignoring SIGXFSZ makes the oversized write fail with an error instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {4096, 4096};
        // 100, 101 and 102 tell which step failed, since the parent sees only the number.
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
            return 100;
        if (VLIBCFileSetKeyValue(file_.c_str(), "k", "2", nullptr) != -1)
            return 101;
        return VLIBCErrGet() == VLIB_ERR_WRITE ? 0 : 102;
    });
    EXPECT_EQ(rc, 0);
    // The original stays intact and the partial temporary file must be gone.
    EXPECT_EQ(slurp(file_), old);
    EXPECT_EQ(names(), std::vector<std::string>{"conf"});
}

// Mode 0200 lets the writer write but not read the file, and rewriting it must fail with
// VLIB_ERR_OPEN instead of emptying it.
TEST_F(KeyValue, SetDoesNotTruncateAnUnreadableFile)
{
    // Writable but not readable by the writer, in a directory it may enter.
    spit(file_, "a=1\n");
    // 0755 lets uid 1234 enter the directory after the child drops root.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    // Root reads regardless of mode, so the file goes to uid 1234 and the child becomes that user.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(file_.c_str(), 1234, 1234), 0);
    }
    ASSERT_EQ(chmod(file_.c_str(), 0200), 0);
    int rc = in_child([&] {
        // Without root, so that reading is refused.
        if (geteuid() == 0 && setuid(1234) != 0)
            return 100;
        return VLIBCFileSetKeyValue(file_.c_str(), "k", "2", nullptr) == -1 &&
                       VLIBCErrGet() == VLIB_ERR_OPEN
                   ? 0
                   : 101;
    });
    // Read permission comes back before the checks so slurp can read the file.
    ASSERT_EQ(chmod(file_.c_str(), 0600), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(slurp(file_), "a=1\n");
}

// ---- Touch and exist -------------------------------------------------------

TEST_F(KeyValue, TouchAndExist)
{
    spit(file_, "data");
    // An old mtime of 1000000 shows whether touching an existing file changes its time; it must
    // not.
    const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), old, 0), 0);
    const std::string link = dir_ + "/link", sub = dir_ + "/sub", dangling = dir_ + "/dangling",
                      fresh = dir_ + "/fresh", below_missing = dir_ + "/no/file";
    ASSERT_EQ(symlink(file_.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir_ + "/target").c_str(), dangling.c_str()), 0);

    struct {
        const std::string &path;
        int exist_before, touch;
    } cases[] = {
        {file_, 1, 0}, {link, 1, 0}, {sub, 0, -1}, {fresh, 0, 0}, {dangling, 0, 0}, {below_missing, 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(VLIBCFileExist(c.path.c_str()), c.exist_before);
        EXPECT_EQ(VLIBCFileTouch(c.path.c_str()), c.touch);
        // After each touch the name must exist exactly when the touch returned 0.
        EXPECT_EQ(VLIBCFileExist(c.path.c_str()), c.touch == 0);
    }
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
    EXPECT_EQ(slurp(file_), "data");
    EXPECT_EQ(slurp(fresh), "");
    // /dev/null is a device, not a regular file, so it does not count.
    EXPECT_EQ(VLIBCFileExist("/dev/null"), 0);
    EXPECT_EQ(VLIBCFileExist(nullptr), 0);
    EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

// ---- Trimming --------------------------------------------------------------

struct TrimCase {
    const char *in;
    const char *out;
};

TEST(StrTrimSpace, Cases)
{
    // Blanks are space, tab, CR and LF; then one enclosing pair of quotes goes, so three quotes
    // leave one and a lone quote stays.
    const TrimCase cases[] = {
        {"  a b \t\r\n", "a b"},
        {"\"a b\"", "a b"},
        {" \" a \" ", " a "},
        {"\"a", "\"a"},
        {"\"", "\""},
        {"\"\"", ""},
        {"\"\"\"", "\""},
        {"   \t", ""},
        {"", ""},
        {"\va\f", "\va\f"},  // vertical tab and form feed are not blanks
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const int len = static_cast<int>(strlen(c.out));
        char src[32], dst[32];
        strcpy(src, c.in);
        // Three forms: a separate destination leaves src alone, a null destination trims in place,
        // and dst == src behaves like the null form.
        EXPECT_EQ(VLIBCStrTrimSpace(src, dst), len);
        EXPECT_STREQ(dst, c.out);
        EXPECT_STREQ(src, c.in);
        EXPECT_EQ(VLIBCStrTrimSpace(src, nullptr), len);
        EXPECT_STREQ(src, c.out);
        strcpy(src, c.in);
        EXPECT_EQ(VLIBCStrTrimSpace(src, src), len);
        EXPECT_STREQ(src, c.out);
    }
}

// A destination that starts inside the source string, its NUL included, is refused with the source
// unchanged; one past the NUL is accepted.
TEST(StrTrimSpace, DestinationInsideTheSource)
{
    char buf[32] = "  ab";
    EXPECT_EQ(VLIBCStrTrimSpace(nullptr, buf), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    for (char *dst : {buf + 1, buf + 3, buf + 4}) {
        // Clearing the recorded error first keeps an earlier call's code from passing the check.
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCStrTrimSpace(buf, dst), -1);
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
        EXPECT_STREQ(buf, "  ab");
    }
    EXPECT_EQ(VLIBCStrTrimSpace(buf, buf + 5), 2);  // past the NUL is outside
    EXPECT_STREQ(buf + 5, "ab");
}

// ---- Model support switches --------------------------------------------
//
// The switches read fixed paths and cache their first answer per process, so
// each case runs in a fresh child chrooted into a directory that holds
// etc.defaults/vorninfo.conf and tmp/.

class Switches : public KeyValue {
protected:
    void SetUp() override
    {
        KeyValue::SetUp();
        // A probe in a child finds out whether chroot is allowed; without the needed privilege the
        // whole fixture is skipped.
        if (in_child([&] { return chroot(dir_.c_str()) == 0 ? 0 : 1; }) != 0)
            GTEST_SKIP() << "chroot not permitted";
        ASSERT_EQ(mkdir((dir_ + "/etc.defaults").c_str(), 0755), 0);
        // 01777 is world-writable with the sticky bit, like a system /tmp.
        ASSERT_EQ(mkdir((dir_ + "/tmp").c_str(), 01777), 0);
        // Host-side path of the settings file the chrooted child sees as
        // /etc.defaults/vorninfo.conf.
        conf_ = dir_ + "/etc.defaults/vorninfo.conf";
    }
    template <class F> int in_root(F fn)
    {
        // chdir("/") after chroot keeps the working directory inside the new root; 200 marks a
        // setup failure, apart from the switch answers 0 and 1.
        return in_child([&] { return chroot(dir_.c_str()) == 0 && chdir("/") == 0 ? fn() : 200; });
    }
    // rel starts with '/' and is appended to dir_, giving the host-side path.
    bool exists(const char *rel) const { return access((dir_ + rel).c_str(), F_OK) == 0; }

    std::string conf_;
};

TEST_F(Switches, KeyIsYes)
{
    const struct {
        const char *conf; // nullptr: no file
        int rc;
    } cases[] = {
        {"usbbox=yes\n", 1}, {"usbbox=\"yes\"\n", 1}, {"usbbox=no\n", 0}, {"usbbox=yess\n", 0},
        {"usbbox=yesss\n", 0}, {"usbbox=\n", 0}, {"other=yes\n", 0}, {nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conf ? c.conf : "(no file)");
        unlink(conf_.c_str());
        if (c.conf)
            spit(conf_, c.conf);
        // Only an exact "yes" after trimming counts: "yess", an empty value, another key or no
        // file all give 0.
        EXPECT_EQ(in_root([] { return VLIBCConfKeyIsYes("usbbox"); }), c.rc);
    }
    EXPECT_EQ(in_root([] { return VLIBCConfKeyIsYes(nullptr); }), 0);
}

TEST_F(Switches, CachedSwitchesKeepTheirFirstAnswer)
{
    spit(conf_, "usbbox=yes\nsupportraid=yes\nsupportuart2=yes\n");
    int rc = in_root([] {
        // One bit per switch: usbbox bit 0, raid bit 1, uart2 bit 2.
        int first = VLIBCConfIsUsbBox() | VLIBCConfSupportRaid() << 1 | VLIBCConfSupportUart2() << 2;
        if (VLIBCFileSetKeyValue(VLIB_PLATFORM_CONF, "usbbox", "no", nullptr) != 1 ||
            VLIBCFileSetKeyValue(VLIB_PLATFORM_CONF, "supportraid", "no", nullptr) != 1 ||
            unlink(VLIB_PLATFORM_CONF) != 0)
            return 100;
        // The settings were changed and the file deleted, yet the answers must repeat the cached
        // ones.
        int again = VLIBCConfIsUsbBox() | VLIBCConfSupportRaid() << 1 | VLIBCConfSupportUart2() << 2;
        return first << 3 | again;
    });
    // 077 means all six bits set: three first answers in bits 3 to 5 and three repeats in bits 0
    // to 2.
    EXPECT_EQ(rc, 077);

    spit(conf_, "supportuart2=no\n");
    rc = in_root([] {
        int first = VLIBCConfSupportUart2();
        spit(VLIB_PLATFORM_CONF, "supportuart2=yes\n");
        // A cached "no" also stands after the file turns to yes, so the result is 0.
        return first << 1 | VLIBCConfSupportUart2();
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(Switches, DualHeadMarkers)
{
    // Own is an empty file made by this process's user; Foreign is chowned to 1234; Directory is a
    // directory.
    enum Marker { None, Own, Foreign, Directory }; // what stands at a marker's name before
    const struct {
        Marker dual, notDual;
        const char *conf; // nullptr: no file
        int rc;
        bool dual_after, not_dual_after;
    } cases[] = {
        {Own, None, "support_dual_head=no\n", 1, true, false},
        {None, Own, "support_dual_head=yes\n", 0, false, true},
        {Own, Own, nullptr, 1, true, true},
        {None, None, "support_dual_head=yes\n", 1, true, false},
        {None, None, "support_dual_head=\"yes\"\n", 1, true, false},
        {None, None, "support_dual_head=no\n", 0, false, true},
        {None, None, nullptr, 0, false, true},
        // Only the process owner's own regular file counts: anything else
        // at a marker's name is removed, and the settings decide.
        {Foreign, None, "support_dual_head=no\n", 0, false, true},
        {Directory, Foreign, "support_dual_head=yes\n", 1, true, false},
    };
    const auto plant = [&](Marker m, const std::string &path) {
        if (m == Directory) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        } else if (m != None) {
            spit(path, "");
            if (m == Foreign) {
                ASSERT_EQ(chown(path.c_str(), 1234, 1234), 0);
            }
        }
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.dual << c.notDual << (c.conf ? c.conf : "(no file)"));
        std::error_code ec;
        // Removing with an error_code ignores absent paths and also clears directory markers left
        // by a previous case.
        fs::remove_all(dir_ + "/tmp/.dualhead", ec);
        fs::remove_all(dir_ + "/tmp/.not.dualhead", ec);
        unlink(conf_.c_str());
        plant(c.dual, dir_ + "/tmp/.dualhead");
        plant(c.notDual, dir_ + "/tmp/.not.dualhead");
        if (c.conf)
            spit(conf_, c.conf);
        EXPECT_EQ(in_root([] { return VLIBCConfSupportDualHead(); }), c.rc);
        EXPECT_EQ(exists("/tmp/.dualhead"), c.dual_after);
        EXPECT_EQ(exists("/tmp/.not.dualhead"), c.not_dual_after);
        for (const char *name : {"/tmp/.dualhead", "/tmp/.not.dualhead"}) {
            struct stat st;
            if (lstat((dir_ + name).c_str(), &st) == 0) {
                // Whatever marker remains must be a regular file owned by the effective user.
                EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == geteuid()) << name;
            }
        }
    }
}

// With no /tmp the marker cannot be made, but the settings' answer 1 still comes back.
TEST_F(Switches, DualHeadAnswerStandsWhenTheMarkerCannotBeMade)
{
    ASSERT_EQ(rmdir((dir_ + "/tmp").c_str()), 0);
    spit(conf_, "support_dual_head=yes\n");
    EXPECT_EQ(in_root([] {
                  int first = VLIBCConfSupportDualHead();
                  mkdir("/tmp", 01777);
                  VLIBCFileTouch("/tmp/.not.dualhead");
                  // The second call still gives 1 despite the new not-dual marker, so the result
                  // is 3: both bits set.
                  return first << 1 | VLIBCConfSupportDualHead();
              }),
              3);
    // No dual marker appears afterwards either.
    EXPECT_FALSE(exists("/tmp/.dualhead"));
}

} // namespace
