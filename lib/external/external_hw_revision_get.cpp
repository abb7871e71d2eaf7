#include "vlib_internal.hpp"

#include <cstring>

#define HW_REVISION_FILE "/proc/sys/kernel/vorn_hw_revision"

// The kernel's hardware revision, trimmed; an empty file means the first
// revision and gives an empty text.
int VLIBCExternalHwRevisionGet(char *buf, int size)
{
    if (!buf || size <= 0) {
        VLIB_LOG(LOG_ERR, "parameter error.");
        return -1;
    }
    memset(buf, 0, size);
    vlib::File fp(fopen(HW_REVISION_FILE, "re"));
    if (!fp) {
        VLIB_LOG(LOG_ERR, "can't open %s.", HW_REVISION_FILE);
        return -1;
    }
    if (!VLIBCProcFgets(buf, size, fp.get()) || !buf[0]) {
        buf[0] = '\0';
        VLIB_LOG(LOG_ERR, "file is empty, assuming the first revision.");
        return 0;
    }
    if (VLIBCStrTrimSpace(buf, nullptr) < 0) {
        VLIB_LOG(LOG_ERR, "VLIBCStrTrimSpace() failed!");
        return -1;
    }
    return 0;
}
