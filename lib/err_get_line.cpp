/*
 * Returns the source line last stored by VLIBCErrSet, or 0 before any store.
 */
#include "err_record.hpp"
#include "vlib_internal.hpp"

int VLIBCErrGetLine(void)
{
    return g_vlib_err_line;
}
