#include "checksum_internal.hpp"
#include "err_record.hpp"
#include "vlib_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kScratch[] = "/tmp/cksum.tmp";

struct Totals {
    long sizes = 0, positions = 0, samples = 0;
    int entries = 0;
};

// The checksum routines report by return value only; library calls made on
// the way must not leave their failures in the record.
class RecordKeeper {
public:
    RecordKeeper() : code_(g_vlib_err_code), line_(g_vlib_err_line), file_(g_vlib_err_file) {}
    ~RecordKeeper() { VLIBCErrSet(code_, file_, line_); }

private:
    int code_, line_;
    const char *file_;
};

// Copies the checksum command's output for path into the scratch file.
int runChecksum(const char *path, FILE *out)
{
    FILE *in = VLIBCPopen("/usr/bin/cksum", "r", "-o", "3", path, nullptr);
    if (!in)
        return VLIB_ERR_PIPE;
    bool written = true;
    char buf[512];
    while (fgets(buf, sizeof buf, in))
        if (written && fputs(buf, out) == EOF)
            written = false;
    const int status = VLIBCPclose(in);
    if (!written)
        return VLIB_ERR_WRITE;
    return status == 0 ? 0 : VLIB_ERR_PIPE;
}

// Writes what the checksum command says (or would say) about the object
// into the scratch file, anew: a fixed name in /tmp, so only the checker's
// own file is reused, and it is read back through the same descriptor.
int writeExpected(const char *path, const struct stat &st, vlib::Fd *scratch)
{
    scratch->reset(VLIBCFixedOpen(kScratch, O_RDWR | O_TRUNC, 0644));
    if (!*scratch)
        return VLIB_ERR_PIPE;
    vlib::File out = vlib::stream_on(scratch->get(), "w");
    if (!out)
        return VLIB_ERR_PIPE;
    int rc = 0;
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
        rc = fputs("0 0\n", out.get()) == EOF ? VLIB_ERR_WRITE : 0;
    else if (S_ISLNK(st.st_mode))
        rc = fprintf(out.get(), "0 %ld\n", static_cast<long>(st.st_size)) < 0 ? VLIB_ERR_WRITE : 0;
    else
        rc = runChecksum(path, out.get());
    if (out.reset() != 0 && rc == 0)
        rc = VLIB_ERR_WRITE;
    return rc;
}

// The first two words of the scratch file against the entry's, as text.
int compareExpected(const VLIB_CHECKSUM_ENTRY &e, const vlib::Fd &scratch)
{
    vlib::File in = lseek(scratch.get(), 0, SEEK_SET) == 0 ? vlib::stream_on(scratch.get(), "r") : vlib::File();
    if (!in)
        return VLIB_ERR_OPEN;
    char line[512], sum[512], size[512];
    const char *p = line;
    if (!fgets(line, sizeof line, in.get()) || !vlib::checksumField(&p, sum, sizeof sum - 1) ||
        !vlib::checksumField(&p, size, sizeof size - 1))
        return VLIB_ERR_CHECKSUM_MISMATCH;
    return strcmp(sum, e.szSum) == 0 && strcmp(size, e.szSize) == 0 ? 0 : VLIB_ERR_CHECKSUM_MISMATCH;
}

int checkEntry(const char *dir, const char *line, Totals *t)
{
    VLIB_CHECKSUM_ENTRY e;
    char path[256];
    if (int rc = VLIBCChecksumEntryParse(line, &e))
        return rc;
    // A cut path would name another file.
    if (snprintf(path, sizeof path, "%s/%s", dir, e.szName) >= static_cast<int>(sizeof path))
        return VLIB_ERR_CHECKSUM_MISMATCH;
    struct stat st;
    if (lstat(path, &st) != 0)
        return VLIB_ERR_STAT;
    vlib::Fd scratch;
    if (int rc = writeExpected(path, st, &scratch))
        return rc;

    long pos = strtol(e.szPosition, nullptr, 10);
    if (__builtin_add_overflow(t->positions, pos, &t->positions))
        return VLIB_ERR_CHECKSUM_MISMATCH;
    // A negative field would ask the sample for a random position.
    if (pos < 0)
        return VLIB_ERR_CHECKSUM_POSITION;
    long sum, size;
    if (int rc = VLIBCChecksumSample(path, &pos, &sum, &size))
        return rc;
    if (strtol(e.szSample, nullptr, 10) != sum || strtol(e.szSize, nullptr, 10) != size)
        return VLIB_ERR_CHECKSUM_MISMATCH;
    t->samples += sum;
    if (int rc = compareExpected(e, scratch))
        return rc;
    t->sizes += size;
    t->entries++;
    return 0;
}

int checkTrailer(const char *line, const Totals &t)
{
    VLIB_CHECKSUM_TRAILER sums;
    if (VLIBCChecksumTrailerParse(line, &sums) != 0 || t.entries == 0)
        return VLIB_ERR_CHECKSUM_MISMATCH;
    return sums.nSizes == t.sizes && sums.nPositions == t.positions && sums.nSamples == t.samples
               ? 0
               : VLIB_ERR_CHECKSUM_MISMATCH;
}

} // namespace

// Checks every file listed in dir's "checksum.vorn". Returns 0 or a code;
// the error record is left as it was.
int VLIBCChecksumVerify(const char *dir)
{
    if (!dir || !*dir)
        return VLIB_ERR_CHECKSUM_NO_DIR;
    RecordKeeper keep;
    char path[256];
    if (snprintf(path, sizeof path, "%s/" VLIB_CHECKSUM_MANIFEST, dir) >= static_cast<int>(sizeof path))
        return VLIB_ERR_OPEN;
    vlib::File manifest(fopen(path, "re"));
    if (!manifest)
        return VLIB_ERR_OPEN;

    Totals t;
    char line[VLIB_CHECKSUM_LINE_MAX];
    for (;;) {
        if (!fgets(line, sizeof line, manifest.get())) {
            // Entries past a read error were never looked at.
            if (ferror(manifest.get()))
                return VLIB_ERR_READ;
            return t.entries > 0 ? 0 : VLIB_ERR_CHECKSUM_MISMATCH;
        }
        if (line[0] == '\n' || line[0] == '\0')
            return VLIB_ERR_CHECKSUM_MISMATCH;
        if (line[0] == '#')
            return checkTrailer(line, t);
        if (int rc = checkEntry(dir, line, &t))
            return rc;
    }
}
