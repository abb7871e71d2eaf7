/*
 * Gathers the arguments after mode, up to a null pointer, into an argv whose first entry is path,
 * and runs it through VLIBCPopenv.
 */
#include "vlib_internal.hpp"

#include <cstdarg>
#include <vector>

FILE *VLIBCPopen(const char *path, const char *mode, ...)
{
    if (!path || !mode) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    std::vector<char *> argv{const_cast<char *>(path)};
    va_list ap;
    va_start(ap, mode);
    while (const char *arg = va_arg(ap, const char *))
        argv.push_back(const_cast<char *>(arg));
    va_end(ap);
    argv.push_back(nullptr);
    return VLIBCPopenv(path, mode, argv.data());
}
