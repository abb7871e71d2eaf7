// Layout helpers shared by the string-list units.
#pragma once

#include "vlib.h"

#include <cstddef>
#include <cstdint>

namespace vlib {

// The header in front of the element array.
constexpr int32_t kListHeader = offsetof(VLIBSZLIST, rgszItem);
static_assert(kListHeader == 32, "list header is 32 bytes");
constexpr int32_t kListMinSize = 512;

// Empties a block of cbSize bytes: no strings, the last byte is the shared
// empty string.
inline void ListReset(VLIBSZLIST *list)
{
    char *end = reinterpret_cast<char *>(list) + list->cbSize;
    list->nItem = 0;
    list->cbFree = list->cbSize - kListHeader;
    list->pszStrArea = end;
    list->pszEmpty = end - 1;
    *list->pszEmpty = '\0';
}

} // namespace vlib
