#include "vlib_internal.hpp"

#include <cstdint>
#include <cstring>

static bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Strips blanks at both ends, then one pair of enclosing double quotes.
int VLIBCStrTrimSpace(char *src, char *dst)
{
    if (!src) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    size_t len = strlen(src);
    // Writing forward from inside the text would overrun what is still unread.
    auto s = reinterpret_cast<uintptr_t>(src), d = reinterpret_cast<uintptr_t>(dst);
    if (dst && d > s && d <= s + len) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!dst)
        dst = src;
    char *start = src;
    while (is_blank(*start))
        ++start;
    len -= start - src;
    while (len > 0 && is_blank(start[len - 1]))
        --len;
    if (len >= 2 && start[0] == '"' && start[len - 1] == '"') {
        ++start;
        len -= 2;
    }
    memmove(dst, start, len);
    dst[len] = '\0';
    return static_cast<int>(len);
}
