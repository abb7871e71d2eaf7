#include "vlib_internal.hpp"

#include <cstring>

// 1 when the key's value is expected, `absent` when the key is missing or
// has no value, 0 when it differs or cannot be read.
int VLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected, int absent)
{
    if (!path || !key || !expected) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return 0;
    }
    char buf[512];
    int rc = VLIBCFileGetKeyValue(path, key, buf, sizeof buf, 0);
    if (rc < 0) {
        VLIB_LOG(LOG_DEBUG, "VLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", key, VLIBCErrGet(),
                 VLIBCErrGetFile(), VLIBCErrGetLine());
        return 0;
    }
    if (rc == 0)
        return absent;
    return strcmp(buf, expected) == 0;
}
