#include "servicecfg_internal.hpp"
#include "vlib_internal.hpp"

// The root object of one layer of a service's record. The base file must be
// there and valid; a missing or unreadable override or run-time file reads
// as an empty object, and one that holds something other than an object is
// removed.
json_object *VLIBCServiceCfgLayerObjectGet(const char *service, int layer)
{
    if (!service) {
        VLIB_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char path[4096];
    if (VLIBCServiceCfgConfigPathGet(layer, service, path, sizeof path) != 0) {
        VLIB_LOG(LOG_ERR, "Fail to get config for service [%s]", service);
        return nullptr;
    }
    const bool exists = VLIBCFileExist(path);
    if (layer == VLIB_SERVICECFG_BASE && !exists) {
        VLIB_LOG(LOG_ERR, "service config for service [%s] is not exist", service);
        VLIB_FAIL(VLIB_ERR_NOT_FOUND);
        return nullptr;
    }
    vlib::JsonRef obj(exists ? json_object_from_file(path) : nullptr);
    if (!obj) {
        obj.reset(json_object_new_object());
        if (!obj) {
            VLIB_LOG(LOG_ERR, "Failed to create json object for service [%s]", service);
            VLIB_FAIL(VLIB_ERR_OUT_OF_MEMORY);
            return nullptr;
        }
    }
    const bool isObject = json_object_is_type(obj.get(), json_type_object);
    if (layer == VLIB_SERVICECFG_BASE) {
        if (!isObject) {
            VLIB_LOG(LOG_ERR, "Incorrect object format on service [%s]", service);
            VLIB_FAIL(VLIB_ERR_JSON);
            return nullptr;
        }
        if (VLIBCServiceCfgValidate(path) != 0) {
            VLIB_LOG(LOG_ERR, "Failed to validate service file [%s]", path);
            return nullptr;
        }
    } else if (!isObject) {
        VLIB_LOG(LOG_ERR,
                 "Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                 service, layer, path);
        unlink(path);
        VLIB_FAIL(VLIB_ERR_JSON);
        return nullptr;
    }
    return obj.release();
}
