#include "vlib_internal.hpp"

#include <cstring>

#define HW_VERSION_FILE "/proc/sys/kernel/vorn_hw_version"

// The first line of the kernel's hardware version, cut at the first "-j"
// (which takes the newline with it; without "-j" the newline stays).
int VLIBCHwVersionGet(char *buf, int size)
{
    if (!buf || size <= 0)
        return -1;
    memset(buf, 0, size);
    vlib::File fp(fopen(HW_VERSION_FILE, "re"));
    if (!fp || !VLIBCProcFgets(buf, size, fp.get()) || !buf[0])
        return -1;
    if (char *cut = strstr(buf, "-j"))
        *cut = '\0';
    return 0;
}
