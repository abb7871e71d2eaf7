#include "vlib_internal.hpp"

#include <cstring>

// 1 when the model settings give the key the value "yes".
int VLIBCConfKeyIsYes(const char *key)
{
    char buf[5];
    return key && VLIBCFileGetKeyValue(VLIB_PLATFORM_CONF, key, buf, sizeof buf, 0) > 0 &&
           strcmp(buf, "yes") == 0;
}
