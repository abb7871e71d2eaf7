#include "vlib_internal.hpp"

#include <cstring>

// The removed text stays in the string area; only its slot is given back.
char *VLIBCListRemove(VLIBSZLIST *list, int index)
{
    if (!list || index < 0 || index >= list->nItem) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char *item = list->rgszItem[index];
    list->nItem--;
    memmove(&list->rgszItem[index], &list->rgszItem[index + 1],
            (list->nItem - index) * sizeof(char *));
    list->cbFree += sizeof(char *);
    return item;
}
