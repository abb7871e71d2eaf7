#include "key_value_internal.hpp"
#include "vlib_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

// Copies in to out, the key's first line replaced (keeping its own key text)
// and later ones dropped; appends the entry on a line of its own when no line
// carries the key.
static int copy_setting_key(FILE *in, FILE *out, const char *key, const char *value,
                            const char *format)
{
    vlib::LineReader rd(in);
    bool found = false, open_line = false;
    while (rd.next()) {
        vlib::CharBuf copy = rd.copy();
        if (!copy) {
            VLIB_FAIL(VLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        open_line = rd.line()[rd.length() - 1] != '\n';
        if (!VLIBCFileLineKeyMatch(copy.get(), key)) {
            if (fwrite(rd.line(), 1, rd.length(), out) != rd.length()) {
                VLIB_FAIL(VLIB_ERR_WRITE);
                return -1;
            }
        } else if (!found) {
            found = true;
            char *keytext;
            vlib::kv_split(rd.line(), &keytext);
            keytext[strcspn(keytext, "\n")] = '\0';
            if (fprintf(out, format, keytext, value) < 0) {
                VLIB_FAIL(VLIB_ERR_WRITE);
                return -1;
            }
        }
    }
    if (rd.failed() ||
        (!found && ((open_line && fputc('\n', out) == EOF) || fprintf(out, format, key, value) < 0))) {
        VLIB_FAIL(VLIB_ERR_WRITE);
        return -1;
    }
    return 0;
}

// The file as it stands, for reading its other keys: NULL when there is none
// (errno ENOENT) or when it cannot be read. In a directory that others may
// write, only a regular file of this process's own owner is read; another
// user's object there was planted: it is neither followed nor read, counts
// as absent and is replaced. A file that another writer renames
// over meanwhile (its old self then shows no link, or the name another
// file) is looked at again.
static FILE *open_current(const char *path, bool shared, struct stat *st)
{
    if (!shared) {
        FILE *in = fopen(path, "re");
        if (in && fstat(fileno(in), st) != 0) {
            fclose(in);
            errno = EIO;
            return nullptr;
        }
        return in;
    }
    for (int tries = 0; tries < 100; tries++) {
        if (lstat(path, st) != 0)
            return nullptr;
        if (S_ISREG(st->st_mode) && st->st_uid == geteuid() && st->st_nlink == 0)
            continue;
        if (!vlib::own_file(*st)) {
            const bool planted = st->st_uid != geteuid() || !S_ISDIR(st->st_mode);
            errno = planted ? ENOENT : EISDIR;
            return nullptr;
        }
        vlib::Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat now;
        if (!fd && errno == ENOENT)
            continue;
        if (!fd || fstat(fd.get(), &now) != 0)
            break;
        if (now.st_ino != st->st_ino || now.st_dev != st->st_dev)
            continue;
        if (fcntl(fd.get(), F_SETFL, 0) != 0)
            break;
        FILE *in = fdopen(fd.get(), "r");
        if (in)
            fd.release();
        return in;
    }
    errno = EAGAIN;
    return nullptr;
}

// Sets key to value and returns 1, or -1 with the file as it was. The file
// is rewritten whole through a temporary file renamed over it, a new one as
// well: it is never seen half-written.
int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format)
{
    if (!path || !key || !value) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!format)
        format = VLIB_KV_FORMAT;
    std::string dir;
    vlib::split_path(path, &dir);
    const bool shared = VLIBCDirOthersMayWrite(dir.c_str()) == 1;
    struct stat st;
    vlib::File in(open_current(path, shared, &st));
    // Anything but absence (an unreadable file, say) must not be replaced.
    if (!in && errno != ENOENT) {
        VLIB_FAIL(VLIB_ERR_OPEN);
        return -1;
    }
    if (in && S_ISDIR(st.st_mode)) {
        VLIB_FAIL(VLIB_ERR_OPEN);
        return -1;
    }
    const mode_t umask_bits = umask(0);
    umask(umask_bits);
    vlib::Replacement out;
    if (!out.begin(path, in ? st.st_mode & 07777 : 0666 & ~umask_bits))
        return -1;
    vlib::File stream = vlib::stream_on(out.fd(), "w");
    if (!stream) {
        VLIB_FAIL(VLIB_ERR_OPEN);
        return -1;
    }
    if (in) {
        if (copy_setting_key(in.get(), stream.get(), key, value, format) != 0)
            return -1;
    } else if (fprintf(stream.get(), format, key, value) < 0) {
        VLIB_FAIL(VLIB_ERR_WRITE);
        return -1;
    }
    // The owner, group and mode of the file kept (in a directory others may
    // write, only a file of this process's own owner is kept at all); owner
    // before mode: fchown clears set-id bits.
    if (stream.reset() != 0 ||
        (in && (fchown(out.fd(), st.st_uid, st.st_gid) != 0 || fchmod(out.fd(), st.st_mode & 07777) != 0))) {
        VLIB_FAIL(VLIB_ERR_WRITE);
        return -1;
    }
    // In a directory others may write, whatever stands at the name (what was
    // planted there, or is planted again meanwhile: a directory, which no
    // rename can replace) gives way in one step.
    if (!(shared ? out.place() : out.publish()) || VLIBCDirSync(dir.c_str()) != 0)
        return -1;
    return 1;
}
