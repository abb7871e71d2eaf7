/*
 * Builds the sandbox the harnesses run in and the small file and text helpers they share.
 * EnterSandbox must run first, from LLVMFuzzerInitialize, because ScratchDir makes folders below
 * /run/fuzz, which exists only on the private tmpfs that EnterSandbox mounts. A sandbox that
 * cannot be built ends the process through skip with status 77, while a broken property goes
 * through Fail and aborts.
 */
#include "fuzz_util.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace fuzz {

namespace {

[[noreturn]] void skip(const char *step)
{
    // errno must still hold the failed call's error here; _exit ends the process at once, without
    // flushing stdio or running exit handlers.
    fprintf(stderr, "fuzz sandbox: %s: %s\n", step, strerror(errno));
    _exit(77);
}

void writeProc(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    // A failed open and a short write both count as failure; the descriptor is closed before
    // skipping.
    const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    if (!ok)
        skip(path);
}

void makeDir(const char *path)
{
    // An existing folder is accepted, so folders already present, in /usr say, do not skip.
    if (mkdir(path, 0755) != 0 && errno != EEXIST)
        skip(path);
}

} // namespace

void EnterSandbox()
{
    setlogmask(LOG_MASK(LOG_EMERG));
    constexpr char kScratch[] = "/tmp/cksum.tmp";
    // A file can only be covered where one exists; an existing one is not
    // changed.
    int fd = open(kScratch, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        skip(kScratch);
    close(fd);

    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // Root needs only a mount namespace; anyone else first takes a user namespace in which their
    // own ids map to 0, which gives the mount rights used below.
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            skip("unshare");
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            skip("unshare");
        // setgroups must be denied before an unprivileged process may write the gid map.
        writeProc("/proc/self/setgroups", "deny");
        writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Recursively private mounts keep everything mounted below from propagating back to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        skip("private mounts");
    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID, "mode=0755") != 0)
        skip("tmpfs on /run");

    makeDir("/run/.usr");
    makeDir("/run/.usr/upper");
    makeDir("/run/.usr/work");
    constexpr char kOverlay[] = "lowerdir=/usr,upperdir=/run/.usr/upper,workdir=/run/.usr/work";
    // The overlay leaves the host /usr readable while writes land on the tmpfs; the second attempt
    // adds userxattr, which overlayfs accepts for mounts made inside a user namespace.
    if (mount("overlay", "/usr", "overlay", 0, kOverlay) != 0 &&
        mount("overlay", "/usr", "overlay", 0, (std::string(kOverlay) + ",userxattr").c_str()) != 0)
        skip("overlay on /usr");
    makeDir("/usr/vorn");
    makeDir("/usr/vorn/etc");
    makeDir("/usr/vorn/etc/vornservice.d");
    makeDir("/usr/vorn/etc/vornservice.override");

    fd = open("/run/.cksum.tmp", O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        skip("/run/.cksum.tmp");
    close(fd);
    // The bind source lies on the private /run, so writes to /tmp/cksum.tmp stay inside this
    // namespace.
    if (mount("/run/.cksum.tmp", kScratch, nullptr, MS_BIND, nullptr) != 0)
        skip("bind on /tmp/cksum.tmp");
    makeDir("/run/fuzz");
}

std::string ScratchDir(const char *name)
{
    std::string dir = std::string("/run/fuzz/") + name;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        Fail(__FILE__, __LINE__, "mkdir", dir);
    // Clearing empties a folder left over from an earlier call.
    ClearDir(dir);
    return dir;
}

void ClearDir(const std::string &dir)
{
    std::error_code ec;
    // Errors go into ec: a missing folder simply yields no entries.
    for (const auto &e : fs::directory_iterator(dir, ec))
        fs::remove_all(e.path(), ec);
}

std::vector<std::string> ListDir(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

void WriteFile(const std::string &path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The state is tested after close so that a failure while flushing also counts.
    if (!out)
        Fail(__FILE__, __LINE__, "harness could not write", path);
}

std::optional<std::string> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> SplitNul(const uint8_t *data, size_t size, size_t max)
{
    std::vector<std::string> parts;
    if (size == 0)
        return parts;
    const char *p = reinterpret_cast<const char *>(data), *end = p + size;
    // One split is held back so the last piece keeps the rest, NULs included: with max 4,
    // a\0b\0c\0d\0e gives a, b, c and d\0e; input ending in a NUL gives an empty last piece.
    while (parts.size() + 1 < max) {
        const char *nul = std::find(p, end, '\0');
        if (nul == end)
            break;
        parts.emplace_back(p, nul);
        p = nul + 1;
    }
    parts.emplace_back(p, end);
    return parts;
}

void Fail(const char *file, int line, const char *what, const std::string &detail)
{
    fprintf(stderr, "\n%s:%d: property broken: %s\n  %s\n", file, line, what, detail.c_str());
    abort();
}

std::string Show(std::string_view s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        // Backslash and quote are escaped first so the output reads unambiguously; other bytes
        // outside printable ASCII become \xNN, byte 10 giving \x0a.
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "\"";
}

} // namespace fuzz
