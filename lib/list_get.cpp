/*
 * Returns the element at index, with fillers as the shared empty string; an index out of range
 * fails with null.
 */
#include "vlib_internal.hpp"

const char *VLIBCListGet(VLIBSZLIST *list, int index)
{
    if (!list || index < 0 || index >= list->nItem) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return list->rgszItem[index];
}
