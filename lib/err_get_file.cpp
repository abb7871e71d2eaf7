/*
 * Returns the source file name last stored by VLIBCErrSet, or null before any store.
 */
#include "err_record.hpp"
#include "vlib_internal.hpp"

const char *VLIBCErrGetFile(void)
{
    return g_vlib_err_file;
}
