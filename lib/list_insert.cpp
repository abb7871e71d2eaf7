#include "list_internal.hpp"
#include "vlib_internal.hpp"

#include <cstring>

int VLIBCListInsert(VLIBSZLIST **plist, int index, const char *str)
{
    if (!plist || !*plist || !str || index < 0) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    VLIBSZLIST *list = *plist;
    const int64_t len = strlen(str);
    // One slot for the new element and, past the end, one per filler. Counted
    // in 64 bits: a far index or a huge string must fail, not wrap.
    const int64_t slots = index < list->nItem ? 1 : int64_t{index} - list->nItem + 1;
    const int64_t need = len + 1 + 8 * slots;
    // Header and slots cannot shrink by compaction: when they and the new
    // element exceed the largest block doubling can reach, fail up front.
    const int64_t least = int64_t{vlib::kListHeader} + 8 * int64_t{list->nItem} + need;
    int64_t reach = list->cbSize;
    while (reach <= INT32_MAX / 2)
        reach *= 2;
    if (least > reach) {
        VLIB_FAIL(least > INT32_MAX ? VLIB_ERR_BAD_PARAMETER : VLIB_ERR_OUT_OF_MEMORY);
        return -1;
    }
    while (list->cbFree < need) {
        VLIBSZLIST *grown = VLIBCListExpand(list);
        if (!grown)
            return -1;
        *plist = list = grown;
    }
    list->pszStrArea -= len + 1;
    memcpy(list->pszStrArea, str, len + 1);
    if (index < list->nItem) {
        memmove(&list->rgszItem[index + 1], &list->rgszItem[index],
                (list->nItem - index) * sizeof(char *));
        list->nItem++;
    } else {
        for (int i = list->nItem; i < index; ++i)
            list->rgszItem[i] = list->pszEmpty;
        list->nItem = index + 1;
    }
    list->rgszItem[index] = list->pszStrArea;
    list->cbFree -= need;
    return index;
}
