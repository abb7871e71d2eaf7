/*
 * Resets a list in place through ListReset; a null list is ignored.
 */
#include "list_internal.hpp"
#include "vlib_internal.hpp"

void VLIBCListClear(VLIBSZLIST *list)
{
    if (list)
        vlib::ListReset(list);
}
