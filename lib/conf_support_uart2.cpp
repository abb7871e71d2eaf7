#include "vlib_internal.hpp"

#include <cstring>

static int read_support_uart2()
{
    char buf[512];
    return VLIBCFileGetKeyValue(VLIB_PLATFORM_CONF, "supportuart2", buf, sizeof buf, 0) > 0 &&
           strcmp(buf, "yes") == 0;
}

// The first answer, a failed read included, holds for the life of the process.
int VLIBCConfSupportUart2(void)
{
    static const int answer = read_support_uart2();
    return answer;
}
