#include "servicecfg_internal.hpp"
#include "vlib_internal.hpp"

// The merged record: each top-level member of the override, then of the
// run-time object, replaces the base member of that name as a whole.
json_object *VLIBCServiceCfgRootObjectGet(const char *service)
{
    if (!service) {
        VLIB_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    vlib::JsonRef base(VLIBCServiceCfgLayerObjectGet(service, VLIB_SERVICECFG_BASE));
    if (!base)
        return nullptr;
    for (int layer : {VLIB_SERVICECFG_OVERRIDE, VLIB_SERVICECFG_RUNTIME}) {
        vlib::JsonRef upper(VLIBCServiceCfgLayerObjectGet(service, layer));
        if (!upper || !json_object_is_type(upper.get(), json_type_object))
            continue;
        json_object_object_foreach(upper.get(), key, value)
        {
            json_object_object_del(base.get(), key);
            if (json_object_object_add(base.get(), key, json_object_get(value)) != 0) {
                json_object_put(value);
                VLIB_FAIL(VLIB_ERR_OUT_OF_MEMORY);
                return nullptr;
            }
        }
    }
    return base.release();
}
