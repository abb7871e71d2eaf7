/*
 * Appends by inserting at the current count; the list may be moved while growing, and *plist then
 * points at the new block.
 */
#include "vlib_internal.hpp"

int VLIBCListPush(VLIBSZLIST **plist, const char *str)
{
    if (!plist || !*plist || !str) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    return VLIBCListInsert(plist, (*plist)->nItem, str);
}
