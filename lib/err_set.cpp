#include "vlib_internal.hpp"

// The process-wide error record: last failure of any thread wins.
int g_vlib_err_code = 0;
int g_vlib_err_line = 0;
const char *g_vlib_err_file = nullptr;

void VLIBCErrSet(int code, const char *file, int line)
{
    g_vlib_err_code = code;
    g_vlib_err_file = file;
    g_vlib_err_line = line;
}
