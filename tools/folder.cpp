/*
 * Reads a folder of update images through the directory descriptor that Folder::open obtains.
 * Later calls resolve names relative to that descriptor, and parentOf does so for names that may
 * hold slashes, refusing absolute names and symbolic links on the way. openFile opens files with
 * O_NOFOLLOW and O_NONBLOCK and accepts them only when fstat of the open descriptor finds a
 * regular file. The reads that follow are bounded by a limit that is checked again as bytes
 * arrive. safeText and kindOf turn what is found into printable message text.
 */
#include "folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorn {

namespace {

// This must be called before any other call can change errno.
std::string errnoText()
{
    return strerror(errno);
}

// Length of the UTF-8 sequence at s (of n bytes) when it is a whole, valid
// character that prints (no C1 control), else 0.
size_t printableUtf8(const unsigned char *s, size_t n)
{
    // Lead bytes 0xC0 and 0xC1 are left out because they can only start overlong two-byte forms;
    // bytes above 0xF4 would exceed U+10FFFF.
    size_t len;
    uint32_t c;
    if (s[0] >= 0xC2 && s[0] <= 0xDF) {
        len = 2;
        c = s[0] & 0x1F;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
        len = 3;
        c = s[0] & 0x0F;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
        len = 4;
        c = s[0] & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not a character.
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        c = c << 6 | (s[i] & 0x3F);
    }
    // Example: E2 82 AC decodes to 0x20AC and is accepted with length 3. C2 85 decodes to 0x85, a
    // C1 control, and gives 0. The C1 test can only match two-byte forms.
    const bool overlong = (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
    if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0x80 && c <= 0x9F))
        return 0;
    return len;
}

} // namespace

// Printable ASCII is copied as is, except that a backslash is doubled so that an escape in the
// output cannot be confused with text. Example: "a\x1bb" becomes a\x1bb with a literal backslash.
std::string safeText(const std::string &text)
{
    std::string out;
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = s[i];
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (size_t len = printableUtf8(s + i, text.size() - i)) {
            out.append(text, i, len);
            i += len;
        } else {
            // A byte that starts no valid character, such as 0x7F or a stray continuation byte, is
            // escaped on its own, and scanning resumes at the next byte.
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        }
    }
    return out;
}

const char *kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISBLK(mode) || S_ISCHR(mode))
        return "a device";
    // Any mode not matched above is reported as a socket.
    return "a socket";
}

bool Folder::open(const std::string &path, std::string *why)
{
    // The path is stored before the open, so path() names the attempted folder even after a
    // failure.
    path_ = path;
    // O_DIRECTORY without O_NOFOLLOW follows a symbolic link at the end, as the header allows.
    fd_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd_)
        return true;
    struct stat st;
    // stat follows links, so for a link to a file the message names the target's kind.
    if (errno == ENOTDIR)
        *why = stat(path.c_str(), &st) == 0 ? std::string("expected a directory, found ") + kindOf(st.st_mode)
                                            : "expected a directory, found nothing";
    else if (errno == ELOOP)
        *why = "expected a directory, found symbolic links that lead round in a loop";
    else if (errno == ENOENT)
        *why = "expected a directory, found nothing (" + errnoText() + ")";
    else
        *why = "cannot open it: " + errnoText();
    return false;
}

bool Folder::list(std::vector<FolderEntry> *entries, std::string *why) const
{
    // fdopendir takes over the descriptor it is given, so it gets a duplicate and closing the
    // stream leaves fd_ open. The duplicate shares fd_'s file position, which is why rewinddir is
    // needed: a repeated listing starts from the first entry.
    vlib::Dir d(fdopendir(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)));
    if (!d) {
        *why = "cannot list it: " + errnoText();
        return false;
    }
    rewinddir(d.get());
    entries->clear();
    // readdir returns null both at the end and on error, so errno is cleared first, and a nonzero
    // errno after the loop tells the two apart.
    errno = 0;
    while (const dirent *ent = readdir(d.get())) {
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0)
            continue;
        // The limit is checked before each further entry, so a folder of exactly kMaxFolderEntries
        // entries is still listed.
        if (entries->size() == kMaxFolderEntries) {
            *why = "expected at most " + std::to_string(kMaxFolderEntries) +
                   " entries, found more: no patch holds that many";
            return false;
        }
        FolderEntry e{ent->d_name, {}};
        if (fstatat(fd_.get(), ent->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        entries->push_back(std::move(e));
    }
    if (errno != 0) {
        *why = "cannot list it: " + errnoText();
        return false;
    }
    // std::string's less-than compares bytes, so the order is by byte value and does not depend on
    // the locale.
    std::sort(entries->begin(), entries->end(),
              [](const FolderEntry &a, const FolderEntry &b) { return a.name < b.name; });
    return true;
}

vlib::Fd Folder::parentOf(const std::string &name, std::string *base, std::string *why) const
{
    // Example: "a/b/c" gives base "c" and directory "a/b". A name ending in '/' gives an empty
    // base and is refused.
    const size_t slash = name.rfind('/');
    *base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base->empty() || name[0] == '/') {
        *why = "not a name inside the folder";
        return {};
    }
    // A plain name needs no walk, but the folder's descriptor is duplicated so the caller owns the
    // Fd it gets back.
    if (slash == std::string::npos)
        return vlib::Fd(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    // RESOLVE_BENEATH refuses ".." or absolute paths that would leave the folder, failing with
    // EXDEV. RESOLVE_NO_SYMLINKS fails any link on the way with ELOOP. The base itself is not
    // resolved here, and each caller handles it without following links.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string dir = name.substr(0, slash);
    // O_PATH is enough, because the result serves only as a directory for the *at calls.
    vlib::Fd fd(static_cast<int>(syscall(SYS_openat2, fd_.get(), dir.c_str(), &how, sizeof how)));
    if (!fd)
        *why = errno == ELOOP ? "the way to it passes a symbolic link"
               : errno == EXDEV ? "it lies outside the folder"
                                : "cannot reach it: " + errnoText();
    return fd;
}

std::optional<struct stat> Folder::look(const std::string &name, std::string *why) const
{
    std::string base;
    vlib::Fd dir = parentOf(name, &base, why);
    struct stat st;
    if (!dir)
        return std::nullopt;
    // The reason is the bare system error text, without a prefix.
    if (fstatat(dir.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *why = errnoText();
        return std::nullopt;
    }
    return st;
}

std::string Folder::linkText(const std::string &name) const
{
    std::string base, why;
    vlib::Fd dir = parentOf(name, &base, &why);
    char buf[4096];
    // One byte fewer than the buffer is requested. An empty string stands for any failure, since
    // the reason is discarded.
    const ssize_t n = dir ? readlinkat(dir.get(), base.c_str(), buf, sizeof buf - 1) : -1;
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

vlib::Fd Folder::openFile(const std::string &name, struct stat *st, std::string *why) const
{
    std::string base;
    vlib::Fd dir = parentOf(name, &base, why);
    if (!dir)
        return {};
    // O_NOFOLLOW makes a link at base fail with ELOOP. O_NONBLOCK keeps the open of a FIFO from
    // waiting for a writer.
    vlib::Fd fd(openat(dir.get(), base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        // fstatat confirms that the ELOOP came from a link, and it fills *st with the link's own
        // status.
        if (errno == ELOOP && fstatat(dir.get(), base.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0)
            *why = "found a symbolic link";
        else
            *why = errno == ENOENT ? "found nothing" : "cannot open it: " + errnoText();
        return {};
    }
    // The type is checked on the open descriptor, so the object judged is the one that will be
    // read, even if the name is replaced meanwhile.
    if (fstat(fd.get(), st) != 0) {
        *why = "cannot examine it: " + errnoText();
        return {};
    }
    if (!S_ISREG(st->st_mode)) {
        *why = std::string("found ") + kindOf(st->st_mode);
        return {};
    }
    return fd;
}

namespace {

// The whole content of the regular file open at fd (st its status) when it
// holds at most limit bytes.
std::optional<std::string> readWhole(int fd, const struct stat &st, size_t limit, std::string *why)
{
    // The size is checked before reading; the loop checks it again because the file can grow after
    // fstat. A file that shrinks returns what was read.
    if (static_cast<uint64_t>(st.st_size) > limit) {
        *why = "found " + std::to_string(st.st_size) + " bytes, more than the " + std::to_string(limit) +
               " such a file can have";
        return std::nullopt;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A read interrupted by a signal is retried, not reported.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = "cannot read it: " + errnoText();
            return std::nullopt;
        }
        if (n == 0)
            return text;
        // Example: with limit 100 and 90 bytes held, a further read of 20 fails here, before
        // anything beyond the limit is stored.
        if (text.size() + static_cast<size_t>(n) > limit) {
            *why = "it grew beyond " + std::to_string(limit) + " bytes while it was read";
            return std::nullopt;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

} // namespace

// Resolves and checks the name through openFile, then reads it whole under the limit.
std::optional<std::string> Folder::readSmall(const std::string &name, size_t limit,
                                             std::string *why) const
{
    struct stat st;
    vlib::Fd fd = openFile(name, &st, why);
    if (!fd)
        return std::nullopt;
    return readWhole(fd.get(), st, limit, why);
}

std::optional<std::string> readNamedFile(const std::string &path, size_t limit, std::string *why)
{
    // A plain open follows links anywhere in the path, because this path comes from the user.
    vlib::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd) {
        *why = errno == ENOENT ? "expected a file, found nothing" : "cannot open it: " + errnoText();
        return std::nullopt;
    }
    if (fstat(fd.get(), &st) != 0) {
        *why = "cannot examine it: " + errnoText();
        return std::nullopt;
    }
    // Opening without blocking lets a FIFO or device be refused here, not waited on.
    if (!S_ISREG(st.st_mode)) {
        *why = std::string("expected a regular file, found ") + kindOf(st.st_mode);
        return std::nullopt;
    }
    return readWhole(fd.get(), st, limit, why);
}

bool Folder::checksum(const std::string &name, PosixCrc *crc, std::string *why) const
{
    struct stat st;
    vlib::Fd fd = openFile(name, &st, why);
    if (!fd)
        return false;
    // An oversize file is refused before any byte is added to *crc.
    if (static_cast<uint64_t>(st.st_size) > kMaxPatchFileBytes) {
        *why = "found a size of " + std::to_string(st.st_size) + " bytes, more than any patch file " +
               "can have (" + std::to_string(kMaxPatchFileBytes) + ")";
        return false;
    }
    // Small enough to stay in the processor's cache from the copy into it
    // to the checksum over it: a larger buffer is read back from memory.
    std::vector<unsigned char> buf(128 << 10);
    for (;;) {
        const ssize_t n = read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = "cannot read it: " + errnoText();
            return false;
        }
        if (n == 0)
            break;
        crc->add(buf.data(), static_cast<size_t>(n));
        // crc->length() counts the bytes added so far. Example: with st_size 1000, a total of 1100
        // is refused as soon as that chunk arrives, and a total of 900 is refused after the last
        // read.
        if (crc->length() > static_cast<uint64_t>(st.st_size)) {
            *why = "it grew while it was read";
            return false;
        }
    }
    if (crc->length() != static_cast<uint64_t>(st.st_size)) {
        *why = "it shrank while it was read";
        return false;
    }
    return true;
}

int Folder::sample(const std::string &name, long *position, long *sum, long *size) const
{
    std::string base, why;
    vlib::Fd dir = parentOf(name, &base, &why);
    // A name parentOf refuses becomes VLIB_ERR_STAT; its reason is dropped, since only a code is
    // returned.
    if (!dir)
        return VLIB_ERR_STAT;
    // Only the base name is passed, relative to the directory parentOf reached, so no path is
    // looked up again from the root.
    return VLIBCChecksumSampleAt(dir.get(), base.c_str(), position, sum, size);
}

} // namespace vorn
