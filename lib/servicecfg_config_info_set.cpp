/*
 * Writes one kind's string array into the layer file that the kind belongs to, building the array
 * from a list of strings. That layer is read on its own, without merging, edited in place, and
 * handed back to the root-object setter with the same layer.
 */
#include "servicecfg_internal.hpp"
#include "vlib_internal.hpp"

// Builds a JSON array of the list's strings in list order.
static json_object *make_array(VLIBSZLIST *list)
{
    vlib::JsonRef array(json_object_new_array());
    if (!array)
        return nullptr;
    for (int i = 0; i < list->nItem; ++i) {
        json_object *s = json_object_new_string(VLIBCListGet(list, i));
        // json_object_put ignores null, so a failed new_string is covered here; the partly built
        // array is freed by the JsonRef.
        if (!s || json_object_array_add(array.get(), s) != 0) {
            json_object_put(s);
            return nullptr;
        }
    }
    return array.release();
}

// Replaces the kind's array in the kind's layer file by the list (a NULL or
// empty list removes it); the file's other members stay as they are.
int VLIBCServiceCfgConfigInfoSet(const char *service, int kind, VLIBSZLIST *list)
{
    const vlib::ServiceCfgKind *row = vlib::ServiceCfgKindFind(kind);
    if (!service || !row) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    vlib::JsonRef layer(VLIBCServiceCfgLayerObjectGet(service, row->layer));
    if (!layer) {
        VLIB_LOG(LOG_ERR, "Failed to get json object for set service config info");
        return -1;
    }
    if (!json_object_is_type(layer.get(), json_type_object)) {
        VLIB_FAIL(VLIB_ERR_JSON);
        return -1;
    }
    json_object *container = layer.get();
    // A missing container, or a member of that name that is not an object, is replaced by a fresh
    // empty object.
    if (row->container) {
        if (!json_object_object_get_ex(layer.get(), row->container, &container) ||
            !json_object_is_type(container, json_type_object)) {
            container = json_object_new_object();
            if (!container || json_object_object_add(layer.get(), row->container, container) != 0) {
                json_object_put(container);
                VLIB_FAIL(VLIB_ERR_OUT_OF_MEMORY);
                return -1;
            }
        }
    }
    // Deleting first lets a null or empty list remove the member; deleting a member that is absent
    // changes nothing.
    json_object_object_del(container, row->member);
    if (list && list->nItem > 0) {
        json_object *array = make_array(list);
        if (!array || json_object_object_add(container, row->member, array) != 0) {
            json_object_put(array);
            VLIB_FAIL(VLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    return VLIBCServiceCfgRootObjectSet(service, layer.get(), row->layer) != 0 ? -1 : 0;
}
