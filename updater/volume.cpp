// The volume root as a place for the program's own names (the backup of the
// boot images, the staged system and their temporary files): who besides
// root may change what stands there.
#include "updater.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

UPDT_VOLUME_ROOT UPDTVolumeRootKind(const char *volume)
{
    struct stat st;
    if (stat(volume, &st) != 0)
        return UPDT_VOLUME_PRIVATE; // nothing there for anyone: what is made there is root's
    const bool othersWrite = VLIBCDirOthersMayWrite(volume) == 1;
    if (!othersWrite)
        return UPDT_VOLUME_PRIVATE;
    // The sticky bit of a root-owned folder: only root may remove or rename
    // root's entries.
    return st.st_uid == 0 && (st.st_mode & S_ISVTX) ? UPDT_VOLUME_STICKY : UPDT_VOLUME_SHARED;
}

namespace {

// ".NAME" and suffix beside path.
std::string beside(const std::string &path, const char *suffix)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + name + suffix;
}

} // namespace

std::string UPDTFixedTemporary(const std::string &path)
{
    return beside(path, ".new");
}

std::string UPDTKeptName(const std::string &path)
{
    return beside(path, ".old");
}

bool UPDTProgramsOwn(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
}

namespace {

// Whether entry is ".NAME." and n letters and digits: a name that the
// library makes beside NAME at random (a replacement's temporary file with
// six, what it sets aside with twelve).
bool randomBeside(const char *entry, const char *name, size_t n)
{
    const size_t len = strlen(name);
    if (entry[0] != '.' || strncmp(entry + 1, name, len) != 0 || entry[len + 1] != '.' ||
        strlen(entry + len + 2) != n)
        return false;
    for (const char *c = entry + len + 2; *c; c++)
        if (!isalnum(static_cast<unsigned char>(*c)))
            return false;
    return true;
}

// The program's own objects in dir whose names match one of names.
template <typename Match>
std::vector<std::string> ownMatching(const std::string &dir, std::initializer_list<const char *> names, Match match)
{
    std::vector<std::string> paths;
    const vlib::Dir list(opendir(dir.c_str()));
    while (const dirent *e = list ? readdir(list.get()) : nullptr)
        for (const char *name : names)
            if (match(e->d_name, name) && UPDTProgramsOwn(dir + "/" + e->d_name))
                paths.push_back(dir + "/" + e->d_name);
    return paths;
}

} // namespace

void UPDTClearTemporaries(const std::string &dir, std::initializer_list<const char *> names)
{
    // A writer of a root others may add names to writes under a random
    // temporary name (".NAME." and six).
    std::vector<std::string> paths =
        ownMatching(dir, names, [](const char *entry, const char *name) { return randomBeside(entry, name, 6); });
    for (const char *name : names)
        for (const std::string &path : {UPDTFixedTemporary(dir + "/" + name), UPDTKeptName(dir + "/" + name)})
            if (UPDTProgramsOwn(path))
                paths.push_back(path);
    UPDTRemoveNames(paths, dir.c_str());
}

void UPDTClearSetAside(const std::string &dir, std::initializer_list<const char *> names)
{
    // The name itself, and its temporary and kept names, which are set
    // aside in turn when a replacement takes their place.
    UPDTRemoveNames(ownMatching(dir, names,
                                [](const char *entry, const char *name) {
                                    for (const std::string &form :
                                         {std::string(name), UPDTFixedTemporary(name), UPDTKeptName(name)})
                                        if (randomBeside(entry, form.c_str(), 12))
                                            return true;
                                    return false;
                                }),
                    dir.c_str());
}
