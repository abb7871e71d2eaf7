#include "servicecfg_internal.hpp"
#include "vlib_internal.hpp"

#include <libgen.h>
#include <sys/stat.h>

#include <cerrno>

// Writes obj (pretty printed) to path, mode 0644, through a temporary file
// renamed over it, in a folder made as needed; the temporary file never
// outlives a failure.
int VLIBCServiceCfgObjectWrite(const char *path, json_object *obj)
{
    const char *bad = !path ? "((void *)0) != szPath" : !obj ? "NULL != pObj" : nullptr;
    if (bad) {
        VLIB_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", bad, 0);
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    char dir[4096];
    if (snprintf(dir, sizeof dir, "%s", path) >= static_cast<int>(sizeof dir)) {
        VLIB_LOG(LOG_ERR, "faild to get dir path [%s]", path);
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *parent = dirname(dir);
    if (VORNFSMkdirP(parent, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
        VLIB_LOG(LOG_ERR, "VORNFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", parent, VLIBCErrGet(),
                 VLIBCErrGetFile(), VLIBCErrGetLine());
        return -1;
    }
    vlib::Replacement out;
    if (!out.begin(path, 0644))
        return -1;
    if (json_object_to_fd(out.fd(), obj, JSON_C_TO_STRING_PRETTY) != 0) {
        VLIB_FAIL(VLIB_ERR_WRITE);
        return -1;
    }
    return out.commit() ? 0 : -1;
}
