/*
 * Tests for the error record and VLIBCErrorLogSet. A failing call records its code and the file
 * name it reports, and a successful call leaves the last failure in place. The log writer appends
 * each text with one newline and does not create missing directories. It treats a line that is not
 * written whole as a failure.
 */
#include "unit_test_util.hpp"
#include "vlib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

// Declared with C linkage; the test expects it to return VLIB_ERR_BAD_PARAMETER.
extern "C" int vlib_header_from_c(void);

namespace {

TEST(ErrorRecord, SuccessLeavesTheLastFailureInPlace)
{
    EXPECT_EQ(VLIBCErrorLogSet(nullptr, "x"), -1);
    const int code = VLIBCErrGet();
    const std::string file = VLIBCErrGetFile();
    const int line = VLIBCErrGetLine();
    EXPECT_EQ(code, VLIB_ERR_BAD_PARAMETER);
    EXPECT_EQ(file, "error_log_set");

    char dir[] = "/tmp/errrec.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string log = std::string(dir) + "/log";
    EXPECT_EQ(VLIBCErrorLogSet(log.c_str(), "ok"), 0);
    EXPECT_EQ(VLIBCErrGet(), code);
    EXPECT_EQ(VLIBCErrGetFile(), file);
    EXPECT_EQ(VLIBCErrGetLine(), line);
    unlink(log.c_str());
    rmdir(dir);
}

TEST(ErrorRecord, CodeFormatsAsFourUpperCaseDigits)
{
    char text[16];
    // %04X pads to four upper-case hex digits.
    snprintf(text, sizeof text, "0x%04X", VLIB_ERR_BAD_PARAMETER);
    EXPECT_STREQ(text, "0x0D00");
}

TEST(ErrorRecord, HeaderCompilesFromC)
{
    EXPECT_EQ(vlib_header_from_c(), VLIB_ERR_BAD_PARAMETER);
}

TEST(ErrorLogSet, AppendsTextAndOneNewline)
{
    char dir[] = "/tmp/errlog.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string log = std::string(dir) + "/update.log";
    ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), "first"), 0);
    ASSERT_EQ(VLIBCErrorLogSet(log.c_str(), "second\n"), 0);
    // "first" gains a newline; "second\n" keeps its own and gains another, which gives the blank
    // last line.
    EXPECT_EQ(slurp(log), "first\nsecond\n\n");

    const std::string missing = std::string(dir) + "/no/such/dir/log";
    EXPECT_EQ(VLIBCErrorLogSet(missing.c_str(), "x"), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_OPEN);
    // The missing parent directory was not created.
    EXPECT_NE(access((std::string(dir) + "/no").c_str(), F_OK), 0);
    unlink(log.c_str());
    rmdir(dir);
}

// A line that does not reach the file whole (here: no room for it) is a
// failure, not a line written.
TEST(ErrorLogSet, ALineThatIsNotWrittenWholeFails)
{
    // Every write to /dev/full fails, so no part of the line lands.
    EXPECT_EQ(VLIBCErrorLogSet("/dev/full", "lost"), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_WRITE);
}

} // namespace
