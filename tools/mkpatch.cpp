// vorn-mkpatch: writes the checksum manifest "checksum.vorn" of a folder of
// images, one entry per file in the form the appliance verifies:
//   <checksum> <size> <name> <size + sample position> <sample sum>
// optionally closed by "#Rorizudud <sizes> <position fields> <sample sums>".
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

constexpr char kManifest[] = "checksum.vorn";

int usage(FILE *to, int status)
{
    fputs("usage: vorn-mkpatch [--trailer] DIR [FILE...]\n"
          "Writes DIR/checksum.vorn listing the named files of DIR (names, not paths),\n"
          "or every regular file of DIR but checksum.vorn when none is named.\n"
          "  --trailer  close the manifest with the \"#Rorizudud\" sums line\n",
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

struct Sums {
    long sizes = 0, positions = 0, samples = 0;
};

// Appends the entry line of dir/name to text.
int entry(const std::string &dir, const std::string &name, std::string *text, Sums *sums)
{
    const std::string path = dir + "/" + name;
    vlib::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return fail(path + ": cannot read it: " + strerror(errno));
    vorn::PosixCrc crc;
    unsigned char buf[65536];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(path + ": cannot read it: " + strerror(errno));
        crc.add(buf, static_cast<size_t>(n));
    }
    long pos = -1, sum, size;
    if (int rc = VLIBCChecksumSample(path.c_str(), &pos, &sum, &size); rc != 0) {
        char code[16];
        snprintf(code, sizeof code, "0x%04X", rc);
        return fail(path + ": cannot take its sample (code " + code + ")");
    }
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

} // namespace

int main(int argc, char **argv)
{
    bool trailer = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (strcmp(argv[i], "--trailer") == 0)
            trailer = true;
        else if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0)
            return usage(stdout, 0);
        else {
            fail(std::string("expected --trailer or DIR, found the option '") + argv[i] + "'");
            return usage(stderr, 2);
        }
    }
    if (i == argc) {
        fail("expected a directory, found no arguments");
        return usage(stderr, 2);
    }
    std::string dir = argv[i++];
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(dir + ": expected a directory, found " + found(dir));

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
