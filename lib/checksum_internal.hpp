// Word splitting shared by the units that read checksum manifests.
#pragma once

#include <cstddef>

namespace vlib {

inline bool checksumBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Copies the next field (at most width characters) from *p into out and
// moves past it; false when there is none. A longer word is cut there and
// its rest is the next field.
inline bool checksumField(const char **p, char *out, size_t width)
{
    const char *s = *p;
    while (checksumBlank(*s))
        ++s;
    size_t n = 0;
    while (n < width && *s && !checksumBlank(*s) && *s != '\n')
        out[n++] = *s++;
    out[n] = '\0';
    *p = s;
    return n > 0;
}

} // namespace vlib
