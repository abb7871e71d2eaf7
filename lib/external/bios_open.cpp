#include "vlib_internal.hpp"

#include <fcntl.h>

// The BIOS driver device, read-write; -1 when it cannot be opened.
int VLIBCBiosOpen(void)
{
    return open(VLIB_BIOS_DEVICE, O_RDWR | O_CLOEXEC);
}
