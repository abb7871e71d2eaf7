/*
 * Mounts boot partition 1 at the boot mount point, taking the lock.
 */
#include "vlib_internal.hpp"

int VORNBoot1Mount(void)
{
    return VORNBootMount(VORN_BOOT1_DEVICE, 1);
}
