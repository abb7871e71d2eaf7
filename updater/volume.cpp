// The volume root as a place for the program's own names (the backup of the
// boot images, the staged system and their temporary files): who besides
// root may change what stands there.
#include "updater.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fcntl.h>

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

bool UPDTVolumeWithoutLinks(const char *path)
{
    constexpr long kExfat = 0x2011BAB0;
    struct statfs fs;
    return statfs(path, &fs) == 0 && (fs.f_type == MSDOS_SUPER_MAGIC || fs.f_type == kExfat);
}

namespace {

constexpr char kRecordDir[] = "/.vorn";

// The folder of the records, made when absent: a real directory of root's
// that only root may write; -1 when there is none such.
vlib::Fd openRecordDir()
{
    mkdir(kRecordDir, 0755);
    vlib::Fd fd(open(kRecordDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_uid != 0 || UPDTVolumeRootKind(kRecordDir) != UPDT_VOLUME_PRIVATE)
        return {};
    return fd;
}

} // namespace

bool UPDTRecordWrite(const char *name, const std::string &text)
{
    const vlib::Fd dir = openRecordDir();
    vlib::Replacement record;
    return dir && record.beginFixed((std::string(kRecordDir) + "/" + name).c_str(), 0600) &&
           write(record.fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && record.commit();
}

std::string UPDTRecordRead(const char *name)
{
    const vlib::Fd dir = openRecordDir();
    const vlib::Fd fd(dir ? openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1)
        return "";
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd.get(), buf, sizeof buf)) > 0 && text.size() < 65536;)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

bool UPDTRecordDrop(const char *name)
{
    const std::string path = std::string(kRecordDir) + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return true;
    return unlink(path.c_str()) == 0 && VLIBCDirSync(kRecordDir) == 0;
}

std::string UPDTHeldPath(int fd)
{
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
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

void UPDTClearTemporaries(const std::string &dir, std::initializer_list<const char *> names)
{
    std::vector<std::string> paths;
    for (const char *name : names) {
        paths.push_back(UPDTFixedTemporary(dir + "/" + name));
        paths.push_back(UPDTKeptName(dir + "/" + name));
    }
    UPDTRemoveNames(paths, dir.c_str());
}
