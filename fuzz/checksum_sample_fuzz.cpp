// The four-byte sample of a regular file and of a symbolic link against a
// model of the position rules, and the property the manifest relies on: an
// entry made from a sample (size plus position) gives the same position and
// sum when sampled again.
//
// Input: 8 bytes of encoded position (little endian; negative asks for a
// random one), then the file's content, which is also the link's text when
// it is one.
#include "fuzz_util.hpp"
#include "vlib.h"

#include <unistd.h>

#include <cstring>
#include <string>

namespace {

std::string dir;

struct Sample {
    int rc;
    long position, sum, size;
};

Sample sample(const std::string &path, long position)
{
    Sample s = {0, position, -1, -1};
    s.rc = VLIBCChecksumSample(path.c_str(), &s.position, &s.sum, &s.size);
    return s;
}

std::string show(long asked, const Sample &s)
{
    return "asked " + std::to_string(asked) + ": rc " + std::to_string(s.rc) + " position " +
           std::to_string(s.position) + " sum " + std::to_string(s.sum) + " size " +
           std::to_string(s.size);
}

// Sampling again at the entry's position field gives the same sample.
void checkReproduced(const std::string &path, long asked, const Sample &s, const std::string &what)
{
    const Sample again = sample(path, s.size + s.position);
    FUZZ_CHECK(again.rc == 0 && again.position == s.position && again.sum == s.sum &&
                   again.size == s.size,
               what + show(asked, s) + ", again " + show(s.size + s.position, again));
}

void checkFile(const std::string &content, long asked)
{
    const std::string path = dir + "/file", what = "file " + fuzz::Show(content) + " ";
    fuzz::WriteFile(path, content);
    const Sample s = sample(path, asked);
    const long len = static_cast<long>(content.size());
    const std::string detail = what + show(asked, s);
    if (len == 0) {
        FUZZ_CHECK(s.rc == 0 && s.position == 0 && s.sum == 2767 && s.size == 0, detail);
        return;
    }
    const long want = len < 4 ? len : 4;
    long pos;
    if (asked < 0) {
        FUZZ_CHECK(s.rc == 0, detail);
        pos = s.position;
        FUZZ_CHECK(pos >= 0 && pos + want <= len, detail);
    } else {
        pos = asked - len;
        if (pos < 0) {
            FUZZ_CHECK(s.rc == VLIB_ERR_CHECKSUM_POSITION, detail);
            return;
        }
        if (pos >= len - 3)
            pos = pos > 3 ? pos - 4 : (len < 4 ? 0 : len - 4);
        if (pos + want > len) {
            FUZZ_CHECK(s.rc == VLIB_ERR_READ || s.rc == VLIB_ERR_SEEK, detail);
            return;
        }
        FUZZ_CHECK(s.rc == 0 && s.position == pos, detail);
    }
    long sum = 0;
    for (long i = pos; i < pos + want; ++i)
        sum += static_cast<unsigned char>(content[i]);
    FUZZ_CHECK(s.sum == sum && s.size == len, detail);
    checkReproduced(path, asked, s, what);
}

// A link is never read: its sample sum is the position.
void checkLink(const std::string &text, long asked)
{
    const std::string path = dir + "/link", what = "link " + fuzz::Show(text) + " ";
    unlink(path.c_str());
    if (text.empty() || text.size() >= 4096 || text.find('\0') != std::string::npos ||
        symlink(text.c_str(), path.c_str()) != 0)
        return;
    const Sample s = sample(path, asked);
    const long len = static_cast<long>(text.size());
    const std::string detail = what + show(asked, s);
    if (asked >= 0 && asked < len) {
        FUZZ_CHECK(s.rc == VLIB_ERR_CHECKSUM_POSITION, detail);
        return;
    }
    FUZZ_CHECK(s.rc == 0 && s.size == len && s.sum == s.position, detail);
    FUZZ_CHECK(asked < 0 ? s.position >= 0 && s.position < len : s.position == asked - len, detail);
    checkReproduced(path, asked, s, what);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::EnterSandbox();
    dir = fuzz::ScratchDir("checksum_sample");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 8)
        return 0;
    uint64_t raw = 0;
    for (int i = 7; i >= 0; --i)
        raw = raw << 8 | data[i];
    long asked;
    memcpy(&asked, &raw, sizeof asked);
    const std::string content(reinterpret_cast<const char *>(data) + 8, size - 8);
    checkFile(content, asked);
    checkLink(content, asked);
    return 0;
}
