#include "key_value_internal.hpp"
#include "vlib_internal.hpp"

#include <climits>
#include <cstring>

// Length of the key's value with its NUL (copied to buf when it fits),
// 0 when the key is absent or has no value, -1 on failure. A matching line
// without a value ends the copying into buf for the rest of the call and
// leaves the length found so far; with flag 1 later lines still count.
int VLIBCFileGetKeyValue(const char *path, const char *key, char *buf, int size, int flags)
{
    if (!path || !key || flags < 0 || (!buf && size != 0)) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    vlib::File fp(fopen(path, "r"));
    if (!fp) {
        VLIB_FAIL(VLIB_ERR_OPEN);
        return -1;
    }
    vlib::LineReader rd(fp.get());
    size_t len = 0;
    bool copying = buf != nullptr;
    while (rd.next()) {
        vlib::CharBuf copy = rd.copy();
        if (!copy) {
            VLIB_FAIL(VLIB_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (!VLIBCFileLineKeyMatch(copy.get(), key))
            continue;
        char *k;
        char *value = vlib::kv_split(rd.line(), &k);
        if (value && *value != '\n' && *value != '\0') {
            value[strcspn(value, "\n")] = '\0';
            len = VLIBCStrTrimSpace(value, nullptr) + 1;
            if (copying && size >= 0 && len <= static_cast<size_t>(size))
                memcpy(buf, value, len);
        } else {
            copying = false;
        }
        if (!(flags & 1))
            break;
    }
    if (rd.failed()) {
        VLIB_FAIL(VLIB_ERR_READ);
        return -1;
    }
    if (len > INT_MAX || (copying && (size < 0 || len > static_cast<size_t>(size)))) {
        VLIB_FAIL(VLIB_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (len == 0) {
        VLIB_FAIL(VLIB_ERR_KEY_NOT_FOUND);
        return 0;
    }
    return static_cast<int>(len);
}
