#include "servicecfg_internal.hpp"
#include "vlib_internal.hpp"

// 1 with the string member of the merged record copied into buf (cut to
// size - 1 characters), 0 when the record has no such member, -1 on failure.
int VLIBCServiceCfgStringValueGet(const char *service, const char *member, char *buf, int size)
{
    if (!service || !member || !buf || size <= 0) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    vlib::JsonRef root(VLIBCServiceCfgRootObjectGet(service));
    if (!root)
        return -1;
    json_object *value;
    if (!json_object_object_get_ex(root.get(), member, &value))
        return 0;
    if (!json_object_is_type(value, json_type_string)) {
        VLIB_FAIL(VLIB_ERR_JSON);
        return -1;
    }
    snprintf(buf, size, "%s", json_object_get_string(value));
    return 1;
}
