// Hardware queries of the platform library inside the simulated appliance:
// the kernel's version and revision files, controller commands over the
// serial line and through the BIOS driver.
#include "scenario.hpp"
#include "system_test_util.hpp"
#include "vlib.h"

#include <gtest/gtest.h>

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Runs query on buf inside the appliance; "rc|text".
std::string queryInside(sim::Scenario &s, int (*query)(char *, int), int size, sim::Result *r)
{
    *r = s.runBody([=] {
        // The buffer holds 64 bytes, but the query is told only `size`, so a row whose text is
        // longer than its size checks the cut. For example, size 4 on "ABCDEF\n" gives "ABC":
        // three characters and the terminator.
        char buf[64];
        const int rc = query(buf, size);
        // The text is printed only when the query returned 0, so a failing call shows as "-1|"
        // with nothing after the bar.
        std::printf("%d|%s", rc, rc == 0 ? buf : "");
        return 0;
    });
    return r->out;
}

TEST(Hardware, VersionIsTheFirstLineCutAtJ)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    // Each row gives the file's content, the size passed and the expected "rc|text". The text ends
    // before the first "-j", and only the first line counts. Without a "-j" the newline stays, as
    // "ABC\n" shows. An empty file fails.
    const struct {
        const char *file;
        int size;
        const char *expected;
    } cases[] = {
        {"ABC-j\n", 32, "0|ABC"},
        {"ABC\n", 32, "0|ABC\n"},
        {"QL300+-j-x\nsecond-j\n", 32, "0|QL300+"},
        {"ABCDEF\n", 4, "0|ABC"},
        {"", 32, "-1|"},
    };
    for (const auto &c : cases) {
        // The same scenario is reused, so the kernel file is rewritten before each row.
        s.kernelFile("vorn_hw_version", c.file);
        sim::Result r;
        EXPECT_EQ(queryInside(s, VLIBCHwVersionGet, c.size, &r), c.expected)
            << "file \"" << c.file << "\"\n" << describe(r);
    }
}

TEST(Hardware, RevisionIsTrimmedAndAnEmptyFileMeansTheFirst)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    sim::Result r;
    // The blanks and the newline are trimmed away, and "r2" with its terminator just fits the 4
    // bytes.
    s.kernelFile("vorn_hw_revision", " r2 \n");
    EXPECT_EQ(queryInside(s, VLIBCExternalHwRevisionGet, 4, &r), "0|r2") << describe(r);

    // An empty file is not an error: the call returns 0 with an empty string and logs that it
    // assumes the first revision.
    s.kernelFile("vorn_hw_revision", "");
    EXPECT_EQ(queryInside(s, VLIBCExternalHwRevisionGet, 4, &r), "0|") << describe(r);
    EXPECT_TRUE(logged(r, "external/external_hw_revision_get",
                       "file is empty, assuming the first revision."))
        << describe(r);

    r = s.runBody([] {
        // The buffer starts non-empty so the check can see that a failed call clears it.
        char buf[4] = "x";
        unlink("/proc/sys/kernel/vorn_hw_revision");
        return VLIBCExternalHwRevisionGet(buf, sizeof buf) == -1 && buf[0] == '\0' ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(logged(r, "external/external_hw_revision_get",
                       "can't open /proc/sys/kernel/vorn_hw_revision."))
        << describe(r);
}

class SerialLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        VORNSIM_REQUIRE_ROOT();
        // Declaring uart2 support alone is not enough: serialLine() must attach the line before
        // any command can reach it.
        s.platform({{"supportuart2", "yes"}});
        s.serialLine();
        ASSERT_TRUE(s.ok()) << s.error();
    }

    // What one command puts on the line, and the call's result.
    sim::Result send(int command, int length = 0, const char *data = nullptr)
    {
        // The result is shifted by 10 so that it fits an exit status. A return of 0 becomes status
        // 10 and a return of -1 becomes status 9.
        return s.runBody([=] { return VLIBCUart2CommandSend(command, length, data) + 10; });
    }

    sim::Scenario s;
};

TEST_F(SerialLine, CommandsAreSentAsTheirBytes)
{
    const struct {
        int command;
        std::string bytes;
    } cases[] = {
        {0x1234, std::string(1, '\0')}, {0x0955, ";"}, {0x1000, "8"},   {0x5500, "q"},
        {0x5600, "p"},                  {0x5101, "@"}, {0x5205, "LA1"}, {0x5301, "3"},
    };
    // Each command is sent alone, with no data, and the line must carry exactly the row's bytes.
    for (const auto &c : cases) {
        sim::Result r = send(c.command);
        EXPECT_EQ(r.status, 10) << std::hex << c.command << "\n" << describe(r);
        EXPECT_EQ(r.serial, c.bytes) << std::hex << c.command;
    }
}

TEST_F(SerialLine, LineIsSetTo9600EightNoneOneRaw)
{
    // The settings are read after one command has gone out over the line.
    ASSERT_EQ(send(0x5500).status, 10);
    auto tio = s.serialSettings();
    ASSERT_TRUE(tio);
    EXPECT_EQ(cfgetospeed(&*tio), B9600);
    EXPECT_EQ(cfgetispeed(&*tio), B9600);
    // The line uses 8 data bits with no parity, one stop bit and no hardware flow control. The
    // receiver is on, modem lines are ignored, and no local flags are set: no echo and no
    // canonical input.
    EXPECT_EQ(tio->c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio->c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio->c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(tio->c_lflag, 0u);
}

TEST_F(SerialLine, NothingIsSentForBadArgumentsOrWithoutThePort)
{
    // A negative length still returns 0 (status 10), but nothing is sent. Null data with a length
    // of 1 returns -1 (status 9).
    sim::Result r = send(0x5500, -1, "x");
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.serial, "");
    r = send(0x5500, 1, nullptr);
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.serial, "");

    // This scenario declares uart2 support but attaches no line, so opening the port fails with
    // ENOENT, and the error is logged with its number and text.
    sim::Scenario noPort;
    noPort.platform({{"supportuart2", "yes"}});
    r = noPort.runBody([] { return VLIBCUart2CommandSend(0x5500, 0, nullptr) + 10; });
    EXPECT_EQ(r.status, 9);
    bool reported = false;
    for (const std::string &t : r.logTexts())
        reported = reported || t == "open uart2 error, error=(2)No such file or directory";
    EXPECT_TRUE(reported) << describe(r);
}

// Models without the serial line hand the command to the BIOS driver.
TEST(BiosDriver, CommandIsPassedOnAndItsResultReturned)
{
    VORNSIM_REQUIRE_ROOT();
    sim::Scenario s;
    s.platform({{"supportuart2", "no"}});
    // The helper prints the call's result on a line of its own, so `out` is the return value
    // followed by a newline.
    s.install(VORN_UART2_SEND_BINARY, "/usr/bin/uart2-send");
    sim::Result r = s.run({"uart2-send", "0x5500", "0"});
    EXPECT_EQ(r.out, "-1\n") << "no driver: " << describe(r);

    s.biosDriver(0, 7);
    ASSERT_TRUE(s.ok()) << s.error();
    r = s.run({"uart2-send", "0x5500", "0"});
    EXPECT_EQ(r.out, "7\n") << describe(r);
    // Only the first `length` bytes of the data are passed on: "abcdef" with length 3 reaches the
    // driver as "abc".
    r = s.run({"uart2-send", "0x4002", "3", "abcdef"});
    EXPECT_EQ(r.out, "7\n") << describe(r);
    // A negative length returns 0 without reaching the driver, so biosCommands lists only the two
    // earlier calls.
    r = s.run({"uart2-send", "0x4003", "-1", "abc"});
    EXPECT_EQ(r.out, "0\n") << describe(r);
    EXPECT_EQ(s.biosCommands(), "command=0x5500 length=0 data=\n"
                                "command=0x4002 length=3 data=abc\n");
    EXPECT_EQ(r.serial, "");
}

} // namespace
