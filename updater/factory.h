// Boot partition 1, the factory partition: its EFI bootloader, startup script
// and SPI flash-image updater brought up to date from the patch directory
// (the current directory), and the group-update copy of kernel, RAM disk and
// GRUB configuration onto it.
#pragma once

// Bits of what one pass wrote.
#define UPDT_FACTORY_BOOTLOADER 1
#define UPDT_FACTORY_STARTUP 2
#define UPDT_FACTORY_FLASH_UPDATER 4

// One pass: the bit mask of what was written (0: nothing), or -1.
int UPDTUpdateFactoryImages(void);
// Checks the manifests of what mask says was written; the factory partition
// must be mounted. 0 or -1.
int VORNFactoryVerifyPatch(int mask);
// Up to five passes, each verified: 0; 21 after a failed mount or
// verification; else the negative result of the last pass. *stop becomes 1
// when a verification failed in a group update.
int UPDTUpdateFactoryPartition(int *stop);
// Copies "rd.gz", "zImage" and "grub.conf" onto the factory partition, up to
// five attempts: 0, or -1 when every attempt failed.
int UPDTSpecialUpdateFactoryPartition(void);
