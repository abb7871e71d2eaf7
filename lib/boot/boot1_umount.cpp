/*
 * Unmounts the boot mount point and gives the boot lock back.
 */
#include "vlib_internal.hpp"

int VORNBoot1Umount(void)
{
    return VORNBootMount(VORN_BOOT1_DEVICE, 0);
}
