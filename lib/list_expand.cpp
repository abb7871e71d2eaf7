#include "list_internal.hpp"
#include "vlib_internal.hpp"

#include <cstdlib>
#include <cstring>

// Doubles the block and compacts it: strings of removed elements are dropped.
VLIBSZLIST *VLIBCListExpand(VLIBSZLIST *list)
{
    if (!list) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // The size is an int32: a block that cannot double cannot grow.
    if (list->cbSize > INT32_MAX / 2) {
        VLIB_FAIL(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    auto *grown = static_cast<VLIBSZLIST *>(malloc(2 * static_cast<size_t>(list->cbSize)));
    if (!grown) {
        VLIB_FAIL(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    grown->cbSize = 2 * list->cbSize;
    grown->nMode = list->nMode;
    vlib::ListReset(grown);
    grown->nItem = list->nItem;
    for (int i = 0; i < list->nItem; ++i) {
        const char *item = list->rgszItem[i];
        if (item == list->pszEmpty) {
            grown->rgszItem[i] = grown->pszEmpty;
            grown->cbFree -= sizeof(char *);
            continue;
        }
        const size_t n = strlen(item) + 1;
        grown->pszStrArea -= n;
        memcpy(grown->pszStrArea, item, n);
        grown->rgszItem[i] = grown->pszStrArea;
        grown->cbFree -= sizeof(char *) + n;
    }
    free(list);
    return grown;
}
