#include "servicecfg_internal.hpp"
#include "vlib_internal.hpp"

// Appends the string elements of obj's array member that the list does not
// hold yet; returns the list's count (0 when there is no such array).
int VLIBCServiceCfgListGetFromArray(json_object *obj, const char *member, VLIBSZLIST **plist)
{
    if (!obj || !member || !plist || !*plist) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    json_object *array;
    if (!json_object_object_get_ex(obj, member, &array) ||
        !json_object_is_type(array, json_type_array))
        return 0;
    const size_t n = json_object_array_length(array);
    for (size_t i = 0; i < n; ++i) {
        json_object *item = json_object_array_get_idx(array, i);
        if (!json_object_is_type(item, json_type_string))
            continue;
        const char *s = json_object_get_string(item);
        if (VLIBCListFind(*plist, s) < 0 && VLIBCListPush(plist, s) < 0)
            return -1;
    }
    return (*plist)->nItem;
}
