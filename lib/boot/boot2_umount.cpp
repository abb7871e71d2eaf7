/*
 * Unmounts the boot mount point and gives the boot lock back.
 */
#include "vlib_internal.hpp"

int VORNBoot2Umount(void)
{
    return VORNBootMount(VORN_BOOT2_DEVICE, 0);
}
