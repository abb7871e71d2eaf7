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
    // The stream writes when it is flushed: only then is it known whether
    // the whole line went out.
    if (fprintf(fp.get(), "%s\n", text) < 0 || fflush(fp.get()) != 0 || fsync(fileno(fp.get())) != 0 ||
        fp.reset() != 0) {
        VLIB_FAIL(VLIB_ERR_WRITE);
        return -1;
    }
    return 0;
}
