#include "vlib_internal.hpp"

#include <cstring>

// Gap fillers are not elements anyone inserted, so they never match.
int VLIBCListFind(VLIBSZLIST *list, const char *str)
{
    if (!list || !str) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    for (int i = 0; i < list->nItem; ++i) {
        const char *item = list->rgszItem[i];
        if (item != list->pszEmpty && strcmp(item, str) == 0)
            return i;
    }
    return -1;
}
