/*
 * Frees the whole list in one call, since header, slots and strings share one block.
 */
#include "vlib_internal.hpp"

#include <cstdlib>

void VLIBCListFree(VLIBSZLIST *list)
{
    free(list);
}
