/*
 * Reads a folder's checksum manifest the way the library and the updater do, and reports what each
 * line expects against what the folder holds. verifyFolder reads the manifest whole and splits it
 * with manifestPieces into fgets-sized pieces. It hands each entry to matchEntry, which measures
 * the named file and adds into one shared ManifestSums. It stops at the first piece starting with
 * '#', which checkTrailer compares against those sums. grepLines stands apart: it selects the
 * lines of a text the way a case-blind grep for a name would.
 */
#include "manifest.hpp"

#include <regex.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn {

namespace {

// Why the sample routine gave code rc.
std::string sampleTrouble(int rc)
{
    // Maps the library's sample error codes to a reason; any other value falls back to the generic
    // text.
    const char *why = rc == VLIB_ERR_CHECKSUM_POSITION ? "the position field is below the size"
                      : rc == VLIB_ERR_OPEN           ? "it cannot be opened"
                      : rc == VLIB_ERR_SEEK           ? "it cannot be sought"
                      : rc == VLIB_ERR_READ           ? "its sampled bytes cannot be read"
                      : rc == VLIB_ERR_STAT           ? "it is gone"
                                                      : "the sample failed";
    char code[16];
    // The code follows the reason in hex with at least four digits, so rc 5 gives "0x0005".
    snprintf(code, sizeof code, "0x%04X", rc);
    return std::string(why) + " (code " + code + ")";
}

// The text of a piece without its newline, safe to print.
std::string shown(const std::string &piece)
{
    // Cuts at the first newline; with none, npos makes substr keep the whole piece.
    return safeText(piece.substr(0, piece.find('\n')));
}

bool checkTrailer(const std::string &line, const ManifestSums &sums, int entries)
{
    VLIB_CHECKSUM_TRAILER t;
    // A trailer the library cannot parse fails outright, and no sums are compared.
    if (VLIBCChecksumTrailerParse(line.c_str(), &t) != 0) {
        printf("trailer: expected \"#Rorizudud\" and three numbers, found \"%s\": FAILED\n",
               shown(line).c_str());
        return false;
    }
    // The trailer passes only when at least one entry was read and all three counts equal the sums
    // gathered from the entries before it; a failed entry still adds whatever matchEntry had
    // already added.
    const bool ok = entries > 0 && t.nSizes == sums.sizes && t.nPositions == sums.positions &&
                    t.nSamples == sums.samples;
    printf("trailer: expected sizes %ld position fields %ld sample sums %ld; found sizes %ld "
           "position fields %ld sample sums %ld: %s\n",
           t.nSizes, t.nPositions, t.nSamples, sums.sizes, sums.positions, sums.samples,
           ok ? "ok" : "FAILED");
    return ok;
}

} // namespace

std::vector<std::string> manifestPieces(const std::string &text)
{
    std::vector<std::string> pieces;
    // Each piece ends after its newline or after VLIB_CHECKSUM_LINE_MAX - 1 bytes, whichever comes
    // first, since fgets keeps room for its NUL. With a limit of 10, a 20-character line plus its
    // newline gives pieces of 9, 9 and 3 bytes. A last line without a newline is kept as it is.
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const size_t end = std::min(nl == std::string::npos ? text.size() : nl + 1,
                                    at + VLIB_CHECKSUM_LINE_MAX - 1);
        pieces.push_back(text.substr(at, end - at));
        at = end;
    }
    return pieces;
}

EntryMatch matchEntry(const Folder &folder, const VLIB_CHECKSUM_ENTRY &e, ManifestSums *sums)
{
    EntryMatch m;
    const std::string name = e.szName;
    // The path would be the folder, a slash and the name; past 255 characters the entry fails
    // before the folder is looked at.
    if (folder.path().size() + 1 + name.size() > 255) {
        m.found = "a path longer than 255 characters";
        return m;
    }
    std::string why;
    const std::optional<struct stat> st = folder.look(name, &why);
    if (!st) {
        m.found = "nothing (" + why + ")";
        return m;
    }
    // An unparsable position field reads as 0. The field is added to the positions sum before
    // anything else, and an overflow there leaves summed false, so this entry fails while the
    // others still run.
    long pos = strtol(e.szPosition, nullptr, 10);
    const bool summed = !__builtin_add_overflow(sums->positions, pos, &sums->positions);
    // Devices and FIFOs give "0 0", a link "0" and the length of its text.
    std::string sum = "0", size = "0";
    // A link's size is the length st_size reports for it, and its checksum stays "0".
    if (S_ISLNK(st->st_mode)) {
        size = std::to_string(st->st_size);
    } else if (S_ISREG(st->st_mode)) {
        PosixCrc crc;
        // Only regular files are read for a checksum and a byte count; a read failure ends the
        // entry before any sample.
        if (!folder.checksum(name, &crc, &why)) {
            m.found = "a file that " + why;
            return m;
        }
        sum = std::to_string(crc.finish());
        size = std::to_string(crc.length());
    } else if (!S_ISBLK(st->st_mode) && !S_ISCHR(st->st_mode) && !S_ISFIFO(st->st_mode)) {
        m.found = std::string(kindOf(st->st_mode)) + ", which cksum cannot read";
        return m;
    }
    m.found = "checksum " + sum + " size " + size;
    long sample = 0, measured = 0;
    // A negative position field is reported with the library's position code and no sample is
    // taken; otherwise sample gets pos and returns the sample sum and the size it measured.
    const int rc = pos < 0 ? VLIB_ERR_CHECKSUM_POSITION : folder.sample(name, &pos, &sample, &measured);
    if (rc != 0) {
        m.found += ", and " + sampleTrouble(rc);
        return m;
    }
    // Sizes and samples are added only when the sample succeeded.
    sums->sizes += measured;
    sums->samples += sample;
    m.found += " sample sum " + std::to_string(sample);
    // Passes only if the positions sum did not overflow, the cksum words equal the entry's text
    // exactly, and the entry's size and sample numbers equal what the sample measured. A size
    // field of "010" therefore fails the text comparison even though it parses as 10.
    m.ok = summed && sum == e.szSum && size == e.szSize &&
           strtol(e.szSize, nullptr, 10) == measured && strtol(e.szSample, nullptr, 10) == sample;
    return m;
}

std::vector<std::string> grepLines(const std::string &name, const std::string &text)
{
    std::vector<std::string> lines;
    // A back-reference can make matching take exponential time: a name with
    // a backslash, which no patch file has, is looked for as plain text.
    const bool literal = name.find('\\') != std::string::npos;
    regex_t re;
    // A pattern that regcomp rejects selects no lines at all. Without REG_EXTENDED it is a basic
    // expression, matched without case and without capturing positions.
    if (!literal && regcomp(&re, name.c_str(), REG_ICASE | REG_NOSUB) != 0)
        return lines;
    // A final line without a newline is still tested. A text ending in a newline gives no extra
    // empty line, because at then equals the size.
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        const std::string line = text.substr(at, nl - at);
        if (literal ? strcasestr(line.c_str(), name.c_str()) != nullptr
                    : regexec(&re, line.c_str(), 0, nullptr, 0) == 0)
            lines.push_back(line);
        at = nl + 1;
    }
    // The pattern is freed only when one was compiled.
    if (!literal)
        regfree(&re);
    return lines;
}

// Every entry up to the trailer, which ends the manifest; unlike the
// updater it goes on after a failed entry, to report them all.
int verifyFolder(const Folder &folder)
{
    // The manifest's path, made printable, for every message below.
    const std::string path = safeText(folder.path() + "/" + VLIB_CHECKSUM_MANIFEST);
    std::string why;
    // A manifest that cannot be read, or is larger than kMaxManifestBytes, stops here with status
    // 1 and nothing checked.
    const std::optional<std::string> text = folder.readSmall(VLIB_CHECKSUM_MANIFEST,
                                                             kMaxManifestBytes, &why);
    if (!text) {
        fprintf(stderr, "vorn-mkpatch: %s: cannot read it: %s\n", path.c_str(), why.c_str());
        return 1;
    }
    ManifestSums sums;
    int entries = 0, n = 0;
    bool ok = true;
    for (const std::string &line : manifestPieces(*text)) {
        ++n;
        VLIB_CHECKSUM_ENTRY e;
        // The first piece that begins with '#' is taken as the trailer and ends the loop, so
        // pieces after it are never read. A manifest with no such piece is checked without any
        // trailer.
        if (line[0] == '#') {
            ok = checkTrailer(line, sums, entries) && ok;
            break;
        }
        // A piece is never empty, so line[0] exists. A piece that is just a newline, or that
        // starts with a NUL byte, counts as a blank line.
        if (line[0] == '\n' || line[0] == '\0') {
            printf("line %d: expected an entry or the trailer, found an empty line: FAILED\n", n);
            ok = false;
        } else if (VLIBCChecksumEntryParse(line.c_str(), &e) != 0) {
            printf("line %d: expected five fields naming a file inside the folder, found \"%s\": "
                   "FAILED\n",
                   n, shown(line).c_str());
            ok = false;
        } else {
            // A failed entry still counts toward entries and does not stop the loop.
            const EntryMatch m = matchEntry(folder, e, &sums);
            printf("%s: expected checksum %s size %s sample sum %s; found %s: %s\n",
                   safeText(e.szName).c_str(), safeText(e.szSum).c_str(),
                   safeText(e.szSize).c_str(), safeText(e.szSample).c_str(),
                   safeText(m.found).c_str(), m.ok ? "ok" : "FAILED");
            ok = m.ok && ok;
            ++entries;
        }
    }
    // A manifest made only of a trailer, blank lines or unparsable lines also fails here.
    if (entries == 0) {
        printf("%s: expected at least one entry, found none: FAILED\n", path.c_str());
        ok = false;
    }
    printf("%s: %s\n", path.c_str(), ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}

} // namespace vorn
