#include "servicecfg_internal.hpp"
#include "vlib_internal.hpp"

// Writes obj as the service's file of the given layer.
int VLIBCServiceCfgRootObjectSet(const char *service, json_object *obj, int layer)
{
    if (!service || !obj) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    char path[4096];
    if (VLIBCServiceCfgConfigPathGet(layer, service, path, sizeof path) != 0)
        return -1;
    return VLIBCServiceCfgObjectWrite(path, obj);
}
