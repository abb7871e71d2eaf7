#include "key_value_internal.hpp"
#include "vlib_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

// A file that is not there yet is written in place. Status files live at
// fixed names in /tmp: the name must not be a link planted by someone else
// (a dangling one reads as absent), so creation never follows one.
static int write_new(const char *path, const char *key, const char *value, const char *format)
{
    vlib::Fd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    vlib::File out(fd ? fdopen(fd.get(), "w") : nullptr);
    if (!out) {
        VLIB_FAIL(VLIB_ERR_OPEN);
        return -1;
    }
    fd.release();
    if (fprintf(out.get(), format, key, value) < 0 || fflush(out.get()) != 0 ||
        fsync(fileno(out.get())) != 0 || out.reset() != 0) {
        VLIB_FAIL(VLIB_ERR_WRITE);
        return -1;
    }
    return 1;
}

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

// Sets key to value and returns 1, or -1 with the file as it was. An existing
// file is rewritten through a temporary file renamed over it.
int VLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format)
{
    if (!path || !key || !value) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!format)
        format = VLIB_KV_FORMAT;
    vlib::File in(fopen(path, "r"));
    if (!in) {
        // Anything but absence (an unreadable file, say) must not be truncated.
        if (errno == ENOENT)
            return write_new(path, key, value, format);
        VLIB_FAIL(VLIB_ERR_OPEN);
        return -1;
    }
    struct stat st;
    if (fstat(fileno(in.get()), &st) != 0) {
        VLIB_FAIL(VLIB_ERR_STAT);
        return -1;
    }
    char tmp[4096];
    if (S_ISDIR(st.st_mode) ||
        snprintf(tmp, sizeof tmp, "%s.XXXXXX", path) >= static_cast<int>(sizeof tmp)) {
        VLIB_FAIL(VLIB_ERR_OPEN);
        return -1;
    }
    vlib::Fd fd(mkstemp(tmp));
    if (!fd) {
        VLIB_FAIL(VLIB_ERR_OPEN);
        return -1;
    }
    vlib::TempName name(tmp);
    vlib::File out(fdopen(fd.get(), "w"));
    if (!out) {
        VLIB_FAIL(VLIB_ERR_OPEN);
        return -1;
    }
    fd.release();
    if (copy_setting_key(in.get(), out.get(), key, value, format) != 0)
        return -1;
    // Owner before mode: fchown clears the set-id bits.
    if (fflush(out.get()) != 0 || fsync(fileno(out.get())) != 0 ||
        fchown(fileno(out.get()), st.st_uid, st.st_gid) != 0 ||
        fchmod(fileno(out.get()), st.st_mode & 07777) != 0 || out.reset() != 0) {
        VLIB_FAIL(VLIB_ERR_WRITE);
        return -1;
    }
    if (rename(tmp, path) != 0) {
        VLIB_FAIL(VLIB_ERR_RENAME);
        return -1;
    }
    name.release();
    return 1;
}
