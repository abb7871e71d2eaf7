#include "vlib_internal.hpp"

#include <sys/stat.h>

#include <cstring>

// Pushes the names of dir's directories (0x40) and regular files (0x80),
// symbolic links followed; neither bit takes both. Returns the list's count.
int VLIBCFileEnumDir(const char *dir, VLIBSZLIST **plist, int flags)
{
    if (!dir || !plist || !*plist || flags < 0) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    vlib::Dir d(opendir(dir));
    if (!d) {
        VLIB_FAIL(VLIB_ERR_OPEN);
        return -1;
    }
    if (!(flags & (VLIB_ENUM_DIRS | VLIB_ENUM_FILES)))
        flags |= VLIB_ENUM_DIRS | VLIB_ENUM_FILES;
    while (const dirent *ent = readdir(d.get())) {
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0)
            continue;
        char path[4096];
        struct stat st;
        if (snprintf(path, sizeof path, "%s/%s", dir, ent->d_name) >= static_cast<int>(sizeof path) ||
            stat(path, &st) != 0)
            continue;
        if ((S_ISDIR(st.st_mode) && (flags & VLIB_ENUM_DIRS)) ||
            (S_ISREG(st.st_mode) && (flags & VLIB_ENUM_FILES)))
            VLIBCListPush(plist, ent->d_name);
    }
    return (*plist)->nItem;
}
