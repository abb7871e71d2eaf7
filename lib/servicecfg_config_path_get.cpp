#include "servicecfg_internal.hpp"
#include "vlib_internal.hpp"

// The file of each layer of a service's record.
static constexpr const char *kLayerFormat[] = {
    "/usr/vorn/etc/vornservice.d/%s.cfg",
    "/usr/vorn/etc/vornservice.override/%s.cfg",
    "/run/vornservice/service/%s.cfg",
};

// A path that does not fit is refused (path left empty), never cut short.
int VLIBCServiceCfgConfigPathGet(int layer, const char *service, char *path, int size)
{
    const char *bad = !service ? "((void *)0) != szServ"
                      : !path  ? "((void *)0) != szPath"
                      : size <= 0 ? "0 < cbPath"
                                  : nullptr;
    if (bad) {
        VLIB_LOG(LOG_ERR, "Invaild Argument (%s)=[%d]\n", bad, 0);
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (layer < VLIB_SERVICECFG_BASE || layer > VLIB_SERVICECFG_RUNTIME) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    if (snprintf(path, size, kLayerFormat[layer], service) >= size) {
        path[0] = '\0';
        VLIB_FAIL(VLIB_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}
