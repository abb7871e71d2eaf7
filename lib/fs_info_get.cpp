#include "vlib_internal.hpp"

#include <cstdlib>
#include <memory>

namespace {

struct ListDeleter {
    void operator()(VLIBSZLIST *list) const { VLIBCListFree(list); }
};

} // namespace

// The record of the file system mounted exactly at path (NULL when there is
// none); returns 1, 0, or -1 on failure. Free it with VLIBCFSInfoFree.
int VLIBCFSInfoGet(const char *path, FS_INFO **out)
{
    if (out)
        *out = nullptr;
    if (!path || !out) {
        VLIB_LOG(LOG_ERR, "bad parameter");
        return -1;
    }
    VLIBSZLIST *raw = VLIBCListAlloc(1024);
    if (!raw || VLIBCListPush(&raw, path) < 0) {
        VLIBCListFree(raw);
        return -1;
    }
    std::unique_ptr<VLIBSZLIST, ListDeleter> paths(raw);

    FS_INFO **infos;
    int rc = VLIBCFSInfoGetAll(paths.get(), &infos);
    if (!infos) {
        VLIB_LOG(LOG_ERR, "FSInfoGetAll(): rgpFSInfo is NULL");
        return rc;
    }
    *out = infos[0];
    free(infos);
    return rc;
}
