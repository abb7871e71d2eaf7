#include "servicecfg_internal.hpp"
#include "vlib_internal.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

// A base file that fails validation goes into the error folder, so that it
// is not offered again; neither failure here stops the enumeration.
static void move_aside(const char *path, const char *name)
{
    if (mkdir(vlib::kServiceErrorDir, 0755) != 0)
        VLIB_LOG(LOG_ERR, "Failed to mkdir [%s] errno=%d/%m", vlib::kServiceErrorDir, errno);
    char dest[4096];
    if (snprintf(dest, sizeof dest, "%s/%s", vlib::kServiceErrorDir, name) >=
        static_cast<int>(sizeof dest))
        return;
    if (rename(path, dest) != 0)
        VLIB_LOG(LOG_ERR, "Failed to move file [%s] to [%s] errno=%d/%m", path, dest, errno);
}

// Pushes the full paths of the valid base files ("*.cfg") onto *plist.
int VLIBCServiceCfgEnum(VLIBSZLIST **plist)
{
    if (!plist || !*plist) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    vlib::List names(1024);
    if (!names || VLIBCFileEnumDir(vlib::kServiceBaseDir, names.addr(), VLIB_ENUM_FILES) < 0)
        return -1;
    for (int i = 0; i < names.get()->nItem; ++i) {
        const char *name = VLIBCListGet(names.get(), i);
        const size_t len = strlen(name);
        if (len < 4 || strcmp(name + len - 4, ".cfg") != 0)
            continue;
        char path[255];
        if (snprintf(path, sizeof path, "%s/%s", vlib::kServiceBaseDir, name) >=
            static_cast<int>(sizeof path)) {
            VLIB_LOG(LOG_ERR, "Skip [%s]: name too long", name);
            continue;
        }
        if (VLIBCServiceCfgValidate(path) != 0)
            move_aside(path, name);
        else if (VLIBCListPush(plist, path) < 0)
            return -1;
    }
    return 0;
}
