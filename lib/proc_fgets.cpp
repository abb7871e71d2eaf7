#include "vlib_internal.hpp"

#include <cerrno>

// fgets that tries again (up to three times in all) when a signal cut it
// short; errno is left as the caller had it.
char *VLIBCProcFgets(char *buf, int size, FILE *fp)
{
    if (!buf || !fp || size <= 0) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return nullptr;
    }
    const int saved = errno;
    char *line = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        line = fgets(buf, size, fp);
        if (line || errno != EINTR)
            break;
    }
    errno = saved;
    return line;
}
