#include "vlib_internal.hpp"

// The boot lock always keeps the kernel's install-flag count.
int VORNBootInstallFlagSupported(void)
{
    return 1;
}
