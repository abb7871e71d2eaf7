/*
 * Reads a service's merged record and appends one kind's string array to the caller's list;
 * strings the list already holds are skipped.
 */
#include "servicecfg_internal.hpp"
#include "vlib_internal.hpp"

// Appends the strings of the kind's array in the merged record to *plist.
int VLIBCServiceCfgConfigInfoGet(const char *service, int kind, VLIBSZLIST **plist)
{
    const vlib::ServiceCfgKind *row = vlib::ServiceCfgKindFind(kind);
    if (!service || !plist || !*plist || !row) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    vlib::JsonRef root(VLIBCServiceCfgRootObjectGet(service));
    if (!root)
        return -1;
    if (!json_object_is_type(root.get(), json_type_object)) {
        VLIB_FAIL(VLIB_ERR_JSON);
        return -1;
    }
    json_object *container = root.get();
    // A record without the kind's container yields 0 and leaves the list as it was; a container
    // that is present but not an object is a JSON error.
    if (row->container && !json_object_object_get_ex(root.get(), row->container, &container))
        return 0;
    if (!json_object_is_type(container, json_type_object)) {
        VLIB_FAIL(VLIB_ERR_JSON);
        return -1;
    }
    return VLIBCServiceCfgListGetFromArray(container, row->member, plist) < 0 ? -1 : 0;
}
