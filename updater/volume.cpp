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

void UPDTClearTemporaries(const std::string &dir, std::initializer_list<const char *> names)
{
    std::vector<std::string> paths;
    for (const char *name : names)
        for (const std::string &path : {UPDTFixedTemporary(dir + "/" + name), UPDTKeptName(dir + "/" + name)})
            if (UPDTProgramsOwn(path))
                paths.push_back(path);
    UPDTRemoveNames(paths, dir.c_str());
}

namespace {

// Whether entry is ".NAME." and twelve letters and digits: the name beside
// NAME under which the library sets aside what it takes away there.
bool setAsideName(const char *entry, const char *name)
{
    const size_t n = strlen(name);
    if (entry[0] != '.' || strncmp(entry + 1, name, n) != 0 || entry[n + 1] != '.' || strlen(entry + n + 2) != 12)
        return false;
    for (const char *c = entry + n + 2; *c; c++)
        if (!isalnum(static_cast<unsigned char>(*c)))
            return false;
    return true;
}

} // namespace

void UPDTClearSetAside(const std::string &dir, std::initializer_list<const char *> names)
{
    std::vector<std::string> paths;
    const vlib::Dir list(opendir(dir.c_str()));
    while (const dirent *e = list ? readdir(list.get()) : nullptr) {
        for (const char *name : names) {
            // The name itself, and its temporary and kept names, which are
            // set aside in turn when a replacement takes their place.
            const std::string path = dir + "/" + e->d_name;
            const std::string forms[] = {name, UPDTFixedTemporary(name), UPDTKeptName(name)};
            for (const std::string &form : forms)
                if (setAsideName(e->d_name, form.c_str()) && UPDTProgramsOwn(path))
                    paths.push_back(path);
        }
    }
    UPDTRemoveNames(paths, dir.c_str());
}
