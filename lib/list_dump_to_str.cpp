/*
 * Joins the elements into buf with sep between neighbours, returning the joined length, or -1 with
 * VLIB_ERR_DUMP_OVERFLOW when it would not fit.
 */
#include "vlib_internal.hpp"

#include <cstring>

// Joins the elements with sep; the result and its NUL must fit in size bytes.
int VLIBCListDumpToStr(VLIBSZLIST *list, const char *sep, char *buf, int size)
{
    if (!list || !sep || !buf || size <= 0) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        VLIB_LOG(LOG_ERR, "Parameter error");
        return -1;
    }
    memset(buf, 0, size);
    const size_t seplen = strlen(sep);
    size_t total = 0;
    for (int i = 0; i < list->nItem; ++i) {
        const size_t len = strlen(list->rgszItem[i]);
        const size_t start = total;
        total += len + (i > 0 ? seplen : 0);
        // Using >= keeps room for the NUL that memset left: with size 6, "ab" and "cd" joined by
        // "," give total 5 and fit.
        if (total >= static_cast<size_t>(size)) {
            VLIB_FAIL(VLIB_ERR_DUMP_OVERFLOW);
            return -1;
        }
        char *p = buf + start;
        if (i > 0) {
            memcpy(p, sep, seplen);
            p += seplen;
        }
        memcpy(p, list->rgszItem[i], len);
    }
    return static_cast<int>(total);
}
