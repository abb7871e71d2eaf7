/*
 * Frees one FS_INFO record; free() does nothing for a null record.
 */
#include "vlib_internal.hpp"

#include <cstdlib>

void VLIBCFSInfoFree(FS_INFO *info)
{
    free(info);
}
