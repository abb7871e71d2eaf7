// vorn-mkpatch: writes the checksum manifest "checksum.vorn" of a folder of
// images, one entry per file in the form the appliance verifies:
//   <checksum> <size> <name> <size + sample position> <sample sum>
// optionally closed by "#Rorizudud <sizes> <position fields> <sample sums>".
// With --check it verifies a folder against its manifest by the updater's
// rules instead, computing the checksum word itself.
#include "posix_crc.hpp"
#include "vlib.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr char kManifest[] = VLIB_CHECKSUM_MANIFEST;

int usage(FILE *to, int status)
{
    fputs("usage: vorn-mkpatch [--trailer] DIR [FILE...]\n"
          "       vorn-mkpatch --check DIR\n"
          "Writes DIR/checksum.vorn listing the named files of DIR (names, not paths),\n"
          "or every regular file of DIR but checksum.vorn when none is named.\n"
          "  --trailer  close the manifest with the \"#Rorizudud\" sums line\n"
          "  --check    verify DIR against its checksum.vorn as the updater does, printing\n"
          "             what each entry expects and what was found; exit 1 on any failure\n",
          to);
    return status;
}

int fail(const std::string &what)
{
    fprintf(stderr, "vorn-mkpatch: %s\n", what.c_str());
    return 1;
}

const char *kindOf(mode_t mode)
{
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISBLK(mode) || S_ISCHR(mode)) return "a device";
    return "a socket";
}

// What lstat finds at path, for messages.
std::string found(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return std::string("nothing (") + strerror(errno) + ")";
    return kindOf(st.st_mode);
}

// Why the sample routine gave code rc.
std::string sampleTrouble(int rc)
{
    const char *why = rc == VLIB_ERR_CHECKSUM_POSITION ? "the position field is below the size"
                      : rc == VLIB_ERR_OPEN           ? "it cannot be opened"
                      : rc == VLIB_ERR_SEEK           ? "it cannot be sought"
                      : rc == VLIB_ERR_READ           ? "its sampled bytes cannot be read"
                      : rc == VLIB_ERR_STAT           ? "it is gone"
                                                      : "the sample failed";
    char code[16];
    snprintf(code, sizeof code, "0x%04X", rc);
    return std::string(why) + " (code " + code + ")";
}

// The checksum of the regular file at path, read without following a link;
// false with the reason in why.
bool checksumOf(const std::string &path, vorn::PosixCrc *crc, std::string *why)
{
    vlib::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        *why = std::string("cannot read it: ") + strerror(errno);
        return false;
    }
    unsigned char buf[65536];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::string("cannot read it: ") + strerror(errno);
            return false;
        }
        crc->add(buf, static_cast<size_t>(n));
    }
    return true;
}

struct Sums {
    long sizes = 0, positions = 0, samples = 0;
};

// Appends the entry line of dir/name to text.
int entry(const std::string &dir, const std::string &name, std::string *text, Sums *sums)
{
    const std::string path = dir + "/" + name;
    vorn::PosixCrc crc;
    std::string why;
    if (!checksumOf(path, &crc, &why))
        return fail(path + ": " + why);
    long pos = -1, sum, size;
    if (int rc = VLIBCChecksumSample(path.c_str(), &pos, &sum, &size); rc != 0)
        return fail(path + ": cannot take its sample: " + sampleTrouble(rc));
    if (static_cast<uint64_t>(size) != crc.length())
        return fail(path + ": changed while it was read");
    char line[512];
    snprintf(line, sizeof line, "%u %ld %s %ld %ld\n", crc.finish(), size, name.c_str(),
             size + pos, sum);
    *text += line;
    sums->sizes += size;
    sums->positions += size + pos;
    sums->samples += sum;
    return 0;
}

// A name the manifest can hold, of a regular file of dir.
int checkName(const std::string &dir, const std::string &name)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return fail("expected the name of a file inside " + dir + ", found '" + name + "'");
    if (name.find_first_of(" \t\n") != std::string::npos)
        return fail("expected a file name without blanks (the manifest separates its fields by "
                    "blanks), found '" + name + "'");
    if (name == kManifest)
        return fail("expected an image file to list, found the manifest " + name + " itself");
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(path + ": expected a regular file, found " + found(path));
    return 0;
}

// Every regular file of dir but the manifest, by name.
int listDir(const std::string &dir, std::vector<std::string> *names)
{
    vlib::Dir d(opendir(dir.c_str()));
    if (!d)
        return fail(dir + ": cannot list it: " + strerror(errno));
    while (const dirent *ent = readdir(d.get())) {
        struct stat st;
        const std::string name = ent->d_name;
        if (name != kManifest && lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names->push_back(name);
    }
    std::sort(names->begin(), names->end());
    if (names->empty())
        return fail(dir + ": expected at least one regular file besides " + kManifest +
                    ", found none");
    return 0;
}

int writeManifest(const std::string &dir, const std::string &text)
{
    const std::string path = dir + "/" + kManifest;
    vlib::File out(fopen(path.c_str(), "we"));
    if (!out)
        return fail(path + ": cannot create it: " + strerror(errno));
    if (fputs(text.c_str(), out.get()) == EOF || out.reset() != 0)
        return fail(path + ": cannot write it: " + strerror(errno));
    return 0;
}

// ---- --check ----------------------------------------------------------------

// Prints what the entry expects and what was found for it, measured as the
// updater measures: the two words "cksum -o 3" prints, and the sample at the
// entry's position. False when they differ.
bool checkEntry(const std::string &dir, const VLIB_CHECKSUM_ENTRY &e, Sums *sums)
{
    auto report = [&e](const std::string &found, bool ok) {
        printf("%s: expected checksum %s size %s sample sum %s; %s: %s\n", e.szName, e.szSum,
               e.szSize, e.szSample, found.c_str(), ok ? "ok" : "FAILED");
        return ok;
    };
    const std::string path = dir + "/" + e.szName;
    if (path.size() > 255)
        return report("found a path longer than 255 characters", false);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return report(std::string("found nothing (") + strerror(errno) + ")", false);
    long pos = strtol(e.szPosition, nullptr, 10);
    const bool summed = !__builtin_add_overflow(sums->positions, pos, &sums->positions);
    // Devices and FIFOs give "0 0", a link "0" and the length of its text.
    std::string sum = "0", size = "0";
    if (S_ISLNK(st.st_mode)) {
        size = std::to_string(st.st_size);
    } else if (S_ISREG(st.st_mode)) {
        vorn::PosixCrc crc;
        std::string why;
        if (!checksumOf(path, &crc, &why))
            return report("found a file that " + why, false);
        sum = std::to_string(crc.finish());
        size = std::to_string(crc.length());
    } else if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        return report(std::string("found ") + kindOf(st.st_mode) + ", which cksum cannot read",
                      false);
    }
    const std::string words = "found checksum " + sum + " size " + size;
    long sample = 0, measured = 0;
    const int rc = pos < 0 ? VLIB_ERR_CHECKSUM_POSITION
                           : VLIBCChecksumSample(path.c_str(), &pos, &sample, &measured);
    if (rc != 0)
        return report(words + ", and " + sampleTrouble(rc), false);
    sums->sizes += measured;
    sums->samples += sample;
    const bool match = summed && sum == e.szSum && size == e.szSize &&
                       strtol(e.szSize, nullptr, 10) == measured &&
                       strtol(e.szSample, nullptr, 10) == sample;
    return report(words + " sample sum " + std::to_string(sample), match);
}

bool checkTrailer(const char *line, const Sums &sums, int entries)
{
    VLIB_CHECKSUM_TRAILER t;
    if (VLIBCChecksumTrailerParse(line, &t) != 0) {
        printf("trailer: expected \"#Rorizudud\" and three numbers, found \"%.*s\": FAILED\n",
               static_cast<int>(strcspn(line, "\n")), line);
        return false;
    }
    const bool ok = entries > 0 && t.nSizes == sums.sizes && t.nPositions == sums.positions &&
                    t.nSamples == sums.samples;
    printf("trailer: expected sizes %ld position fields %ld sample sums %ld; found sizes %ld "
           "position fields %ld sample sums %ld: %s\n",
           t.nSizes, t.nPositions, t.nSamples, sums.sizes, sums.positions, sums.samples,
           ok ? "ok" : "FAILED");
    return ok;
}

// Every entry up to the trailer, which ends the manifest; unlike the
// updater it goes on after a failed entry, to report them all.
int check(const std::string &dir)
{
    const std::string path = dir + "/" + kManifest;
    vlib::File manifest(fopen(path.c_str(), "re"));
    if (!manifest)
        return fail(path + ": cannot read it: " + strerror(errno));
    Sums sums;
    int entries = 0;
    bool ok = true;
    char line[VLIB_CHECKSUM_LINE_MAX];
    for (int n = 1; fgets(line, sizeof line, manifest.get()); ++n) {
        VLIB_CHECKSUM_ENTRY e;
        if (line[0] == '#') {
            ok = checkTrailer(line, sums, entries) && ok;
            break;
        }
        if (line[0] == '\n' || line[0] == '\0') {
            printf("line %d: expected an entry or the trailer, found an empty line: FAILED\n", n);
            ok = false;
        } else if (VLIBCChecksumEntryParse(line, &e) != 0) {
            printf("line %d: expected five fields naming a file inside the folder, found \"%.*s\": "
                   "FAILED\n",
                   n, static_cast<int>(strcspn(line, "\n")), line);
            ok = false;
        } else {
            ok = checkEntry(dir, e, &sums) && ok;
            ++entries;
        }
    }
    if (ferror(manifest.get()))
        return fail(path + ": cannot read it: " + strerror(errno));
    if (entries == 0) {
        printf("%s: expected at least one entry, found none: FAILED\n", path.c_str());
        ok = false;
    }
    printf("%s: %s\n", path.c_str(), ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    bool trailer = false, checking = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "--trailer") == 0)
            trailer = true;
        else if (strcmp(argv[i], "--check") == 0)
            checking = true;
        else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0)
            return usage(stdout, 0);
        else {
            fail(std::string("expected --trailer, --check or DIR, found the option '") + argv[i] +
                 "'");
            return usage(stderr, 2);
        }
    }
    if (i == argc) {
        fail("expected a directory, found no arguments");
        return usage(stderr, 2);
    }
    if (checking && (trailer || i + 1 != argc)) {
        fail("expected --check DIR alone, found more arguments");
        return usage(stderr, 2);
    }
    std::string dir = argv[i++];
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(dir + ": expected a directory, found " + found(dir));
    if (checking)
        return check(dir);

    std::vector<std::string> names(argv + i, argv + argc);
    if (names.empty() && listDir(dir, &names) != 0)
        return 1;
    for (const std::string &name : names)
        if (checkName(dir, name) != 0)
            return 1;

    srandom(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
    std::string text;
    Sums sums;
    for (const std::string &name : names)
        if (entry(dir, name, &text, &sums) != 0)
            return 1;
    if (trailer)
        text += "#Rorizudud " + std::to_string(sums.sizes) + " " + std::to_string(sums.positions) +
                " " + std::to_string(sums.samples) + "\n";
    return writeManifest(dir, text);
}
