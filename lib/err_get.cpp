/*
 * Returns the error code last stored by VLIBCErrSet, or 0 before any store; reading never clears
 * it.
 */
#include "err_record.hpp"
#include "vlib_internal.hpp"

int VLIBCErrGet(void)
{
    return g_vlib_err_code;
}
