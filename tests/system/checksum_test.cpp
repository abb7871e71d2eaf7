// Manifest verification inside the appliance, whose /usr/bin/cksum takes
// "-o 3". Fixtures are made by vorn-mkpatch, the release engineers' tool, and
// then spoiled one way per folder.
#include "scenario.hpp"
#include "vlib.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every case folder and the results file sit under this path. The victim file does too, but it
// lies outside any case folder.
constexpr char kBase[] = "/tmp/ck";
// SetUp writes this file fresh, and verifyAll requires it to read back unchanged. The scratch_link
// case points /tmp/cksum.tmp at it so that any write through that link would show here.
constexpr char kVictim[] = "/tmp/ck/victim";

using Words = std::vector<std::string>;

// Splits on any run of whitespace, so tabs and repeated spaces collapse. A blank line gives an
// empty vector. For example, "0 0\tzImage 5003 17" gives five words.
Words split(const std::string &line)
{
    std::istringstream in(line);
    Words w;
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

// Rejoins with single spaces and appends one newline, so a manifest rebuilt from lines() loses its
// original separators. An empty vector gives just "\n".
std::string join(const Words &w)
{
    std::string line;
    for (const std::string &s : w)
        line += (line.empty() ? "" : " ") + s;
    return line + "\n";
}

// Bytes that differ from file to file and from offset to offset.
std::string content(size_t len, unsigned seed)
{
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) & 0xff);
    return s;
}

// Sums the bytes in [from, to) as unsigned values. The ten-byte cases use it to write their sample
// sums by hand: byteSum(ten, 4, 8) adds bytes 4 to 7.
long byteSum(const std::string &s, size_t from, size_t to)
{
    long sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += static_cast<unsigned char>(s[i]);
    return sum;
}

// Leaves a socket file at path.
bool bindSocket(const std::string &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating zero must fit in sun_path, which is why the memcpy below copies
    // size() + 1 bytes.
    if (path.size() >= sizeof addr.sun_path)
        return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    // The descriptor is closed at once; the bound socket file stays on disk, which is all the case
    // needs.
    if (fd >= 0)
        close(fd);
    return ok;
}

// name is both the folder under kBase and the key of a result line. code is the expected return of
// VLIBCChecksumVerify and is compared in its 0x%04X form.
struct Case {
    std::string name;
    int code;
    bool plantScratchLink = false; // /tmp/cksum.tmp points at the victim
};

class ChecksumVerify : public ::testing::Test {
protected:
    void SetUp() override
    {
        VORNSIM_REQUIRE_ROOT();
        s.file(kVictim, "precious\n");
        ASSERT_TRUE(s.ok()) << s.error();
    }

    static std::string dir(const std::string &c) { return std::string(kBase) + "/" + c; }
    void put(const std::string &c, const std::string &name, const std::string &data)
    {
        s.file(dir(c) + "/" + name, data);
    }
    std::string manifest(const std::string &c) const
    {
        // A missing manifest reads as "", so lines() then yields no lines.
        return s.read(dir(c) + "/checksum.vorn").value_or("");
    }
    void setManifest(const std::string &c, const std::string &text)
    {
        s.file(dir(c) + "/checksum.vorn", text);
    }
    // The manifest's lines as words.
    std::vector<Words> lines(const std::string &c) const
    {
        // A blank manifest line yields an empty Words entry, which keeps each index equal to the
        // line's position in the file.
        std::istringstream in(manifest(c));
        std::vector<Words> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(split(line));
        return out;
    }
    // vorn-mkpatch on the folder, from the build machine.
    void mkpatch(const std::string &c, const std::string &opts, const std::string &names)
    {
        // The tool runs on the build machine, so the folder goes through hostPath. names is one
        // space-separated list handed to the shell.
        const std::string cmd = std::string(VORN_MKPATCH_BINARY) + " " + opts + " " +
                                s.hostPath(dir(c)) + " " + names;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    // Verifies every case's folder inside the appliance, in order; checks
    // that the error record is never touched and the victim never written.
    void verifyAll(const std::vector<Case> &cases)
    {
        // The lambda runs inside the appliance. Return 1 means the results file did not open, 2
        // means the link could not be planted, and 3 means the close failed; any of them fails the
        // ASSERT below.
        sim::Result r = s.runBody([&cases] {
            FILE *out = fopen("/tmp/ck/results", "w");
            if (!out)
                return 1;
            for (const Case &c : cases) {
                if (c.plantScratchLink) {
                    unlink("/tmp/cksum.tmp");
                    if (symlink(kVictim, "/tmp/cksum.tmp") != 0)
                        return 2;
                }
                // The record is preset to a recognizable code, file and line before every call.
                // kept is 1 only if all three survive, so each case, passing or failing, also
                // checks that verification never writes the error record.
                VLIBCErrSet(VLIB_ERR_JSON, "marker", 7);
                const int rc = VLIBCChecksumVerify(dir(c.name).c_str());
                const bool kept = VLIBCErrGet() == VLIB_ERR_JSON && VLIBCErrGetLine() == 7 &&
                                  strcmp(VLIBCErrGetFile(), "marker") == 0;
                // Removing the link after the call leaves later cases without it.
                if (c.plantScratchLink)
                    unlink("/tmp/cksum.tmp");
                // Each line reads, for example, "plain 0x0000 1". split() takes it apart again on
                // the host side.
                fprintf(out, "%s 0x%04X %d\n", c.name.c_str(), rc, kept);
            }
            return fclose(out) == 0 ? 0 : 3;
        });
        ASSERT_EQ(r.status, 0) << r.err;
        std::map<std::string, Words> got;
        std::istringstream in(s.read("/tmp/ck/results").value_or(""));
        for (std::string line; std::getline(in, line);) {
            Words w = split(line);
            // If a name appeared twice, the map would keep only its last line.
            got[w.at(0)] = w;
        }
        for (const Case &c : cases) {
            char want[16];
            // The expected code is formatted exactly as the appliance printed it, so the two
            // compare as strings.
            snprintf(want, sizeof want, "0x%04X", c.code);
            ASSERT_EQ(got.count(c.name), 1u) << c.name;
            EXPECT_EQ(got[c.name].at(1), want) << c.name << "\n" << manifest(c.name);
            EXPECT_EQ(got[c.name].at(2), "1") << c.name << ": error record changed";
        }
        EXPECT_EQ(s.read(kVictim), "precious\n");

        // The release engineers' check, by the same rules with its own
        // checksum, agrees on every folder (the planted link only concerns
        // the updater's scratch file).
        for (const Case &c : cases) {
            if (c.plantScratchLink)
                continue;
            const std::string cmd = std::string(VORN_MKPATCH_BINARY) + " --verify " +
                                    s.hostPath(dir(c.name)) + " >/dev/null 2>&1";
            const int status = std::system(cmd.c_str());
            // The tool's verdict must match whether the case expects success. A status that is not
            // a normal exit counts as failure.
            EXPECT_EQ(WIFEXITED(status) && WEXITSTATUS(status) == 0, c.code == 0)
                << "vorn-mkpatch --verify on " << c.name;
        }
    }

    sim::Scenario s;
};

TEST_F(ChecksumVerify, ManifestCases)
{
    // Distinct seeds give the two images different bytes.
    const std::string kernel = content(5000, 1), ramdisk = content(3000, 2);
    auto twoImages = [&](const std::string &c, const std::string &opts) {
        put(c, "zImage", kernel);
        put(c, "rd.gz", ramdisk);
        mkpatch(c, opts, "zImage rd.gz");
    };
    auto oneImage = [&](const std::string &c) {
        put(c, "zImage", kernel);
        mkpatch(c, "", "zImage");
    };

    oneImage("plain");
    twoImages("trailer", "--trailer");

    twoImages("trailer_off", "--trailer");
    {
        std::vector<Words> l = lines("trailer_off");
        // Index 2 is the line that --trailer adds after the two image entries. Its fourth field is
        // raised by one, and all three lines are rewritten.
        l[2][3] = std::to_string(std::stol(l[2][3]) + 1);
        setManifest("trailer_off", join(l[0]) + join(l[1]) + join(l[2]));
    }
    twoImages("only_trailer", "--trailer");
    // Only the trailer line remains, with no image entries.
    setManifest("only_trailer", join(lines("only_trailer")[2]));
    oneImage("empty");
    setManifest("empty", "");
    twoImages("blank_line", "");
    // A blank line sits between the two entries. With empty opts there is no trailer.
    setManifest("blank_line", join(lines("blank_line")[0]) + "\n" + join(lines("blank_line")[1]));

    // One byte inside the sample, and one outside it that the sample misses.
    oneImage("sampled_byte");
    oneImage("elsewhere");
    for (const char *c : {"sampled_byte", "elsewhere"}) {
        const Words e = lines(c)[0];
        // The fourth field is the file size plus the sample offset, so subtracting 5000 gives the
        // offset. The ASSERT requires the 4-byte sample to lie inside the file.
        const size_t pos = std::stol(e[3]) - kernel.size();
        ASSERT_LE(pos + 4, kernel.size());
        std::string changed = kernel;
        // sampled_byte flips bit 0 of the byte after the offset, inside the sample. elsewhere
        // flips the byte 2500 further on, wrapped by the size: an offset of 3000 gives 500.
        const size_t at = std::string(c) == "sampled_byte" ? pos + 1 : (pos + 2500) % kernel.size();
        changed[at] ^= 0x01;
        put(c, "zImage", changed);
        if (std::string(c) == "elsewhere") {
            ASSERT_TRUE(at < pos || at >= pos + 4);
            long p = std::stol(e[3]), sum, size;
            // The host recomputes the sample with the library itself. It proves the flipped byte
            // leaves the recorded sum intact, so the expected mismatch must come from the
            // whole-file check.
            ASSERT_EQ(VLIBCChecksumSample(s.hostPath(dir(c) + "/zImage").c_str(), &p, &sum, &size), 0);
            ASSERT_EQ(std::to_string(sum), e[4]) << "the change must leave the sample alone";
        }
    }

    oneImage("position_below");
    oneImage("position_negative");
    {
        Words e = lines("position_below")[0];
        // The size minus one puts the position below the file size; -1 makes it negative. Both
        // cases expect VLIB_ERR_POSITION.
        e[3] = std::to_string(kernel.size() - 1);
        setManifest("position_below", join(e));
        e[3] = "-1";
        setManifest("position_negative", join(e));
    }
    // This folder has an image but no manifest.
    put("no_manifest", "zImage", kernel);
    oneImage("listed_missing");
    {
        Words e = lines("listed_missing")[0];
        // The entry now names a file that does not exist.
        e[2] = "gone";
        setManifest("listed_missing", join(e));
    }

    // Three bytes: the sample covers them all from position 0.
    put("three_bytes", "tiny", "abc");
    mkpatch("three_bytes", "", "tiny");
    // For a 3-byte file the tool writes the size plus offset 0.
    EXPECT_EQ(lines("three_bytes")[0][3], "3");

    // Ten bytes with position 8 (field 18): read from 4, like field 14.
    const std::string ten = content(10, 3);
    for (const char *c : {"ten_18", "ten_14", "ten_18_tail_sum"}) {
        put(c, "ten", ten);
        mkpatch(c, "", "ten");
        Words e = lines(c)[0];
        // The tool's own position is replaced: 14 for ten_14 and 18 for the other two. Every sum
        // is rewritten by hand, and only the sum of bytes 8 and 9 is expected to fail.
        e[3] = std::string(c) == "ten_14" ? "14" : "18";
        e[4] = std::to_string(std::string(c) == "ten_18_tail_sum" ? byteSum(ten, 8, 10)
                                                                   : byteSum(ten, 4, 8));
        setManifest(c, join(e));
    }

    // A position field of 15 characters runs straight into the sample sum.
    oneImage("cut_field");
    {
        Words e = lines("cut_field")[0];
        char glued[64];
        // %015ld zero-pads the position to 15 characters, and the sum follows with no separator. A
        // tab separates the second field from the name.
        snprintf(glued, sizeof glued, "%015ld%s", std::stol(e[3]), e[4].c_str());
        setManifest("cut_field", e[0] + " " + e[1] + "\t" + e[2] + " " + glued + "\n");
    }

    // Objects the checksum command is not asked about.
    s.directory(dir("fifo_and_link"));
    ASSERT_EQ(mkfifo(s.hostPath(dir("fifo_and_link") + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("zImage", s.hostPath(dir("fifo_and_link") + "/lnk").c_str()), 0);
    // A hand-written manifest for a fifo and a symbolic link; the second line starts with two
    // spaces.
    setManifest("fifo_and_link", "0 0 fifo 0 1824\n  0 6 lnk 8 2\n");

    // The checksum command cannot open a socket.
    s.directory(dir("socket_entry"));
    ASSERT_TRUE(bindSocket(s.hostPath(dir("socket_entry") + "/sock")));
    setManifest("socket_entry", "4294967295 0 sock 0 2767\n");
    // A manifest that cannot be read.
    s.directory(dir("manifest_dir") + "/checksum.vorn");

    // This folder is made normally. The link is planted inside verifyAll.
    oneImage("scratch_link");
    // Catches any setup step of the scenario that failed.
    ASSERT_TRUE(s.ok()) << s.error();

    verifyAll({
        {"plain", 0},
        {"trailer", 0},
        {"trailer_off", VLIB_ERR_CHECKSUM_MISMATCH},
        {"only_trailer", VLIB_ERR_CHECKSUM_MISMATCH},
        {"empty", VLIB_ERR_CHECKSUM_MISMATCH},
        {"blank_line", VLIB_ERR_CHECKSUM_MISMATCH},
        {"sampled_byte", VLIB_ERR_CHECKSUM_MISMATCH},
        {"elsewhere", VLIB_ERR_CHECKSUM_MISMATCH},
        {"position_below", VLIB_ERR_CHECKSUM_POSITION},
        {"position_negative", VLIB_ERR_CHECKSUM_POSITION},
        {"no_manifest", VLIB_ERR_OPEN},
        {"listed_missing", VLIB_ERR_STAT},
        {"three_bytes", 0},
        {"ten_18", 0},
        {"ten_14", 0},
        {"ten_18_tail_sum", VLIB_ERR_CHECKSUM_MISMATCH},
        {"cut_field", 0},
        {"fifo_and_link", 0},
        {"socket_entry", VLIB_ERR_PIPE},
        {"manifest_dir", VLIB_ERR_READ},
        // A link planted at the scratch file's name is replaced, never
        // written through, and the check goes on.
        {"scratch_link", 0, true},
    });
}

// A whole folder as release engineering makes it passes; one changed byte
// anywhere fails it.
TEST_F(ChecksumVerify, ToolFolderPassesUntilOneByteChanges)
{
    // The four files have unlike sizes, and the ramdisk's size is odd.
    const std::vector<std::pair<std::string, std::string>> images = {
        {"zImage", content(70000, 4)}, {"rd.gz", content(123457, 5)},
        {"grub_cksum.vorn", content(64, 6)}, {"VERSION", "majorversion=\"7\"\n"}};
    for (const char *c : {"made", "changed"}) {
        for (const auto &[name, data] : images)
            put(c, name, data);
        mkpatch(c, "--trailer", "VERSION grub_cksum.vorn rd.gz zImage");
    }
    std::string rd = images[1].second;
    // Flips the top bit of a single byte deep in the ramdisk.
    rd[61234] ^= 0x80;
    put("changed", "rd.gz", rd);
    ASSERT_TRUE(s.ok()) << s.error();
    // Four entries plus the trailer line.
    EXPECT_EQ(lines("made").size(), images.size() + 1);

    verifyAll({{"made", 0}, {"changed", VLIB_ERR_CHECKSUM_MISMATCH}});
}

} // namespace
