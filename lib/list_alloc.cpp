/*
 * Allocates one string-list block of at least kListMinSize bytes, records its size and mode 0,
 * then hands it to ListReset.
 */
#include "list_internal.hpp"
#include "vlib_internal.hpp"

#include <cstdlib>

VLIBSZLIST *VLIBCListAlloc(int size)
{
    if (size < vlib::kListMinSize)
        size = vlib::kListMinSize;
    auto *list = static_cast<VLIBSZLIST *>(malloc(size));
    if (!list) {
        VLIB_FAIL(VLIB_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    list->cbSize = size;
    list->nMode = 0;
    vlib::ListReset(list);
    return list;
}
