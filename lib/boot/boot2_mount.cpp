/*
 * Mounts boot partition 2 at the boot mount point, taking the lock.
 */
#include "vlib_internal.hpp"

int VORNBoot2Mount(void)
{
    return VORNBootMount(VORN_BOOT2_DEVICE, 1);
}
