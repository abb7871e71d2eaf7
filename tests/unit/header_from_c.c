/* The public header must compile as C: this unit is built by the C compiler. */
#include "vlib.h"

int vlib_header_from_c(void)
{
    /* The list header is 32 bytes; the element array follows it directly. */
    return (int)sizeof(VLIBSZLIST) == 32 ? VLIB_ERR_BAD_PARAMETER : -1;
}
