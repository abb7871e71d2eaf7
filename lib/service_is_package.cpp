/*
 * Asks the service-record string getter for "is_package" into a 32-byte buffer; a null service is
 * logged and fails, and it reads as 0 rather than -1.
 */
#include "servicecfg_internal.hpp"
#include "vlib_internal.hpp"

#include <cstring>

// 1 when the record's "is_package" is exactly "yes".
int VLIBCServiceIsPackage(const char *service)
{
    if (!service) {
        VLIB_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return 0;
    }
    char value[32];
    return VLIBCServiceCfgStringValueGet(service, "is_package", value, sizeof value) == 1 &&
           strcmp(value, "yes") == 0;
}
