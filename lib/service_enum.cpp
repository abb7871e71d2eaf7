#include "servicecfg_internal.hpp"
#include "vlib_internal.hpp"

#include <cstring>

// Pushes the names of the services with a valid base file onto *plist.
int VLIBCServiceEnum(VLIBSZLIST **plist)
{
    if (!plist || !*plist) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    vlib::List paths(512);
    if (!paths || VLIBCServiceCfgEnum(paths.addr()) != 0)
        return -1;
    for (int i = 0; i < paths.get()->nItem; ++i) {
        const char *path = VLIBCListGet(paths.get(), i);
        const char *slash = strrchr(path, '/');
        // Every entry is "<folder>/<name>.cfg" of at most 254 characters.
        char name[255];
        snprintf(name, sizeof name, "%s", slash ? slash + 1 : path);
        const size_t len = strlen(name);
        if (len < 4)
            continue;
        name[len - 4] = '\0';
        if (VLIBCListPush(plist, name) < 0)
            return -1;
    }
    return 0;
}
