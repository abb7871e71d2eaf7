// Key=value files: the reader, the writer, line matching and trimming
// against a model of the file format, and the properties a writer owes its
// callers: a value the format can carry reads back as written, the other
// keys keep their values, and a failed rewrite leaves the file as it was
// with no temporary file beside it.
//
// Input: key NUL value NUL control NUL content. The control text holds
// flags: 'q' writes with the quoted format, 'n' starts without a file (the
// content is ignored), and decimal digits give a file size limit in bytes
// for the rewrite (a full disk, in effect).
#include "fuzz_util.hpp"
#include "vlib.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string dir, file;

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Blanks off both ends, then one pair of enclosing double quotes.
std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b]))
        ++b;
    while (e > b && blank(s[e - 1]))
        --e;
    if (e - b >= 2 && s[b] == '"' && s[e - 1] == '"') {
        ++b;
        --e;
    }
    return s.substr(b, e - b);
}

// One line as the format reads it.
struct Line {
    std::string raw;     // as in the file, "\n" included when there
    bool comment = false;
    std::string keytext; // text before the first '=' (leading '=' skipped)
    std::string key;     // keytext trimmed
    bool hasValue = false;
    std::string value;   // trimmed
};

std::vector<Line> parse(const std::string &content)
{
    std::vector<Line> lines;
    for (size_t at = 0; at < content.size();) {
        size_t nl = content.find('\n', at);
        size_t end = nl == std::string::npos ? content.size() : nl + 1;
        Line l;
        l.raw = content.substr(at, end - at);
        at = end;
        // A line is a C string to the reader: it ends at a NUL or the newline.
        std::string text = l.raw.substr(0, l.raw.find_first_of(std::string("\n\0", 2)));
        l.comment = !text.empty() && (text[0] == '#' || text[0] == ';');
        text.erase(0, text.find_first_not_of('='));
        const size_t eq = text.find('=');
        l.keytext = text.substr(0, eq);
        l.key = trim(l.keytext);
        if (eq != std::string::npos && eq + 1 < text.size()) {
            l.hasValue = true;
            l.value = trim(text.substr(eq + 1));
        }
        lines.push_back(l);
    }
    return lines;
}

// The first line carrying the key decides; nullptr: absent or no value.
const Line *lookup(const std::vector<Line> &lines, const std::string &key)
{
    for (const Line &l : lines)
        if (!l.comment && l.key == key)
            return l.hasValue ? &l : nullptr;
    return nullptr;
}

std::string format(const char *fmt, const std::string &key, const std::string &value)
{
    std::vector<char> buf(key.size() + value.size() + 8);
    snprintf(buf.data(), buf.size(), fmt, key.c_str(), value.c_str());
    return buf.data();
}

// The file after setting key: its first line replaced (keeping its own key
// text), later ones dropped, or the entry appended on a line of its own.
std::string rewrite(const std::vector<Line> &lines, const char *fmt, const std::string &key,
                    const std::string &value)
{
    std::string out;
    bool found = false;
    for (const Line &l : lines) {
        if (l.comment || l.key != key)
            out += l.raw;
        else if (!found) {
            found = true;
            out += format(fmt, l.keytext, value);
        }
    }
    if (!found) {
        if (!lines.empty() && lines.back().raw.back() != '\n')
            out += '\n';
        out += format(fmt, key, value);
    }
    return out;
}

// What the library reads for key: the value, or nullopt when absent.
std::optional<std::string> get(const std::string &key, size_t room)
{
    std::vector<char> buf(room + 1, '\x7f');
    VLIBCErrSet(0, nullptr, 0);
    const int rc = VLIBCFileGetKeyValue(file.c_str(), key.c_str(), buf.data(), static_cast<int>(room), 0);
    if (rc == 0) {
        FUZZ_CHECK(VLIBCErrGet() == VLIB_ERR_KEY_NOT_FOUND, fuzz::Show(key));
        return std::nullopt;
    }
    FUZZ_CHECK(rc > 0, "read of " + fuzz::Show(key) + " failed");
    FUZZ_CHECK(static_cast<size_t>(rc) == strlen(buf.data()) + 1, fuzz::Show(key));
    return std::string(buf.data());
}

// The reader against the model for one key, with a buffer that fits, with
// none (measuring) and with one byte too few.
void checkRead(const std::vector<Line> &lines, const std::string &key, size_t room)
{
    const Line *want = lookup(lines, key);
    const std::optional<std::string> got = get(key, room);
    const std::string detail = "key " + fuzz::Show(key) + " read " +
                               (got ? fuzz::Show(*got) : "nothing") + ", expected " +
                               (want ? fuzz::Show(want->value) : "nothing");
    FUZZ_CHECK(got.has_value() == (want != nullptr), detail);
    if (!want)
        return;
    FUZZ_CHECK(*got == want->value, detail);
    const int len = static_cast<int>(want->value.size() + 1);
    FUZZ_CHECK(VLIBCFileGetKeyValue(file.c_str(), key.c_str(), nullptr, 0, 0) == len, detail);
    std::vector<char> small(len, '\x7f');
    FUZZ_CHECK(VLIBCFileGetKeyValue(file.c_str(), key.c_str(), small.data(), len - 1, 0) == -1 &&
                   VLIBCErrGet() == VLIB_ERR_BUFFER_TOO_SMALL && small[0] == '\x7f',
               detail);
}

void checkTrim(const std::string &s)
{
    const std::string want = trim(s);
    std::vector<char> src(s.c_str(), s.c_str() + s.size() + 1), dst(s.size() + 1);
    FUZZ_CHECK(VLIBCStrTrimSpace(src.data(), dst.data()) == static_cast<int>(want.size()) &&
                   want == dst.data() && s == src.data(),
               fuzz::Show(s));
    FUZZ_CHECK(VLIBCStrTrimSpace(src.data(), nullptr) == static_cast<int>(want.size()) &&
                   want == src.data(),
               fuzz::Show(s));
}

// A key the format can name: what a line's key part trims to.
bool wellFormedKey(const std::string &k)
{
    return !k.empty() && k == trim(k) && k.find_first_of("=\n") == std::string::npos &&
           k[0] != '#' && k[0] != ';';
}

// A value that reads back as written with the format.
bool carriable(const std::string &v, bool quoted)
{
    if (v.find('\n') != std::string::npos)
        return false;
    return quoted || (!v.empty() && v == trim(v));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::EnterSandbox();
    dir = fuzz::ScratchDir("key_value");
    file = dir + "/conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<std::string> parts = fuzz::SplitNul(data, size, 4);
    if (parts.size() < 4)
        return 0;
    const std::string &key = parts[0], &value = parts[1], &control = parts[2];
    bool quoted = false, fresh = false;
    long limit = -1;
    for (char c : control) {
        if (c == 'q')
            quoted = true;
        else if (c == 'n')
            fresh = true;
        else if (c >= '0' && c <= '9')
            limit = std::min(100000000L, (limit < 0 ? 0 : limit * 10) + (c - '0'));
    }
    const std::string content = fresh ? "" : parts[3];
    const char *fmt = quoted ? VLIB_KV_FORMAT_QUOTED : VLIB_KV_FORMAT;

    fuzz::ClearDir(dir);
    const std::vector<Line> lines = parse(content);
    checkTrim(key);
    checkTrim(value);

    // Reading: the file's keys (the first 16) and the one to be written.
    std::map<std::string, std::optional<std::string>> before;
    if (!fresh) {
        fuzz::WriteFile(file, content);
        for (const Line &l : lines) {
            std::vector<char> copy(l.raw.begin(), l.raw.end());
            copy.push_back('\0');
            FUZZ_CHECK(VLIBCFileLineKeyMatch(copy.data(), key.c_str()) == (!l.comment && l.key == key),
                       "line " + fuzz::Show(l.raw) + " key " + fuzz::Show(key));
            if (before.size() < 16 && !l.comment && !before.count(l.key)) {
                checkRead(lines, l.key, content.size() + 1);
                before[l.key] = get(l.key, content.size() + 1);
            }
        }
        checkRead(lines, key, content.size() + 1);
    }

    // Writing.
    const std::string want = fresh ? format(fmt, key, value) : rewrite(lines, fmt, key, value);
    const bool limited = !fresh && limit >= 0;
    // Past the limit a write fails with EFBIG instead of raising SIGXFSZ
    // (which libFuzzer would take for the end of the run).
    struct rlimit old;
    struct sigaction oldAction, ignore = {};
    ignore.sa_handler = SIG_IGN;
    getrlimit(RLIMIT_FSIZE, &old);
    if (limited) {
        struct rlimit lim = {static_cast<rlim_t>(limit), old.rlim_max};
        sigaction(SIGXFSZ, &ignore, &oldAction);
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    VLIBCErrSet(0, nullptr, 0);
    const int rc = VLIBCFileSetKeyValue(file.c_str(), key.c_str(), value.c_str(), quoted ? fmt : nullptr);
    if (limited) {
        setrlimit(RLIMIT_FSIZE, &old);
        sigaction(SIGXFSZ, &oldAction, nullptr);
    }

    const std::optional<std::string> after = fuzz::ReadFile(file);
    const std::string detail = "set " + fuzz::Show(key) + " to " + fuzz::Show(value) + " in " +
                               fuzz::Show(content) + ": " + std::to_string(rc) + ", file " +
                               (after ? fuzz::Show(*after) : "missing");
    FUZZ_CHECK(fuzz::ListDir(dir) == std::vector<std::string>{"conf"}, detail);
    if (limited && static_cast<size_t>(limit) < want.size()) {
        FUZZ_CHECK(rc == -1 && VLIBCErrGet() == VLIB_ERR_WRITE, detail);
        FUZZ_CHECK(after == content, detail);
        return 0;
    }
    FUZZ_CHECK(rc == 1, detail);
    FUZZ_CHECK(after == want, detail + ", expected " + fuzz::Show(want));

    // Read back: the value as written, every other key as it was.
    if (!wellFormedKey(key) || !carriable(value, quoted))
        return 0;
    const size_t room = want.size() + 1;
    FUZZ_CHECK(get(key, room) == value, detail);
    for (const auto &[other, was] : before)
        if (other != key)
            FUZZ_CHECK(get(other, room) == was, detail + ", key " + fuzz::Show(other));
    return 0;
}
