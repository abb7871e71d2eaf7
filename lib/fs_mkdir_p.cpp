#include "vlib_internal.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// Sets the process umask for the lifetime of the guard.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
    UmaskGuard(const UmaskGuard &) = delete;
    UmaskGuard &operator=(const UmaskGuard &) = delete;
    ~UmaskGuard() { umask(old_); }

private:
    mode_t old_;
};

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};

bool isDir(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one directory of the walk; 0 or an error code (errno set).
int makeOne(const char *dir, bool last, bool replace, mode_t mode, uid_t uid, gid_t gid,
            bool chownIt)
{
    struct stat st;
    if (stat(dir, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return 0;
        if (!replace) {
            errno = last ? EEXIST : ENOTDIR;
            return last ? VLIB_ERR_EXISTS : VLIB_ERR_NOT_DIR;
        }
        unlink(dir);
    }
    if (mkdir(dir, mode) != 0) {
        // Someone else may have made it meanwhile.
        if (errno == EEXIST && isDir(dir))
            return 0;
        return VLIB_ERR_MKDIR;
    }
    if (chownIt && chown(dir, uid, gid) != 0) {
        // The owner is best effort: the directory is there.
    }
    return 0;
}

} // namespace

// mkdir -p: creates path and its missing parents with the given owner and
// exact mode (-1: 0777 under the umask in force; uid/gid -1: the effective
// id, both -1: owner left alone). *failed points at the component that
// failed, or at the end of path.
int VORNFSMkdirP(const char *path, char **failed, int replace, int uid, int gid, int mode)
{
    if (!path || !*path) {
        VLIB_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n",
                 path ? "0 != *szPath" : "((void *)0) != szPath", 0);
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        if (failed)
            *failed = const_cast<char *>(path);
        return -1;
    }
    std::unique_ptr<char, FreeDeleter> copy(strdup(path));
    if (!copy) {
        VLIB_FAIL(VLIB_ERR_OUT_OF_MEMORY);
        if (failed)
            *failed = const_cast<char *>(path);
        return -1;
    }

    std::optional<UmaskGuard> exact;
    if (mode != -1)
        exact.emplace(0);
    mode_t bits = mode == -1 ? 0777 : static_cast<mode_t>(mode);
    bool chownIt = uid != -1 || gid != -1;
    uid_t owner = uid == -1 ? geteuid() : static_cast<uid_t>(uid);
    gid_t group = gid == -1 ? getegid() : static_cast<gid_t>(gid);

    char *s = copy.get();
    for (char *p = s + (*s == '/');; p++) {
        if (*p != '/' && *p != '\0')
            continue;
        bool last = *p == '\0' || p[1] == '\0';
        char saved = *p;
        *p = '\0';
        int code = makeOne(s, last, replace, bits, owner, group, chownIt);
        *p = saved;
        if (code != 0) {
            VLIB_FAIL(code);
            if (failed)
                *failed = const_cast<char *>(path) + (p - s);
            return -1;
        }
        if (last)
            break;
    }
    if (failed)
        *failed = const_cast<char *>(path) + strlen(path);
    return 0;
}
