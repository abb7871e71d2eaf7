#include "key_value_internal.hpp"
#include "vlib_internal.hpp"

#include <cstring>

// 1 if the line carries the key. Cuts the line at its first '='.
int VLIBCFileLineKeyMatch(char *line, const char *key)
{
    if (!line || !key) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return 0;
    }
    if (line[0] == ';' || line[0] == '#')
        return 0;
    char *part;
    vlib::kv_split(line, &part);
    vlib::CharBuf scratch(static_cast<char *>(malloc(strlen(part) + 1)));
    if (!scratch)
        return 0;
    VLIBCStrTrimSpace(part, scratch.get());
    return strcmp(scratch.get(), key) == 0;
}
