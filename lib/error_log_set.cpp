#include "vlib_internal.hpp"

// Appends text and a newline to the file at path, forced to disk.
int VLIBCErrorLogSet(const char *path, const char *text)
{
    if (!path || !text) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    vlib::File fp(fopen(path, "a+"));
    if (!fp) {
        VLIB_FAIL(VLIB_ERR_OPEN);
        return -1;
    }
    if (fprintf(fp.get(), "%s", text) < 0 || fprintf(fp.get(), "\n") < 0) {
        VLIB_FAIL(VLIB_ERR_WRITE);
        return -1;
    }
    fflush(fp.get());
    fsync(fileno(fp.get()));
    return 0;
}
