// Boot partition 1, the factory partition: its EFI bootloader, startup script
// and SPI flash-image updater brought up to date from the patch directory
// (the current directory), and the group-update copy of kernel, RAM disk and
// GRUB configuration onto it.
#pragma once

// Bits of what one pass wrote.
#define UPDT_FACTORY_BOOTLOADER 1
#define UPDT_FACTORY_STARTUP 2
#define UPDT_FACTORY_FLASH_UPDATER 4

// A GRUB version outside 1 to 99, or one that cannot be read: of the
// factory partition, and of the patch.
#define UPDT_GRUB_UNREADABLE_OLD 9999
#define UPDT_GRUB_UNREADABLE_NEW (-1)
// Reads "GRUB_VERSION" of the key=value file at path into *version (bad
// when it is outside 1 to 99); false when it cannot be read.
bool UPDTReadGrubVersion(const char *path, long bad, long *version);

// What a pass goes by: the running build, which of the three files the
// patch holds, the GRUB versions of the factory partition (read only when
// the patch holds the bootloader) and of the patch, and the model name.
struct UPDT_FACTORY_FACTS {
    long build = 0;
    bool bootLoader = false, startup = false, flashUpdater = false;
    long oldGrub = UPDT_GRUB_UNREADABLE_OLD, newGrub = UPDT_GRUB_UNREADABLE_NEW;
    const char *model = "";
};
// The steps a pass takes: the bits of the files it replaces.
int UPDTFactorySteps(const UPDT_FACTORY_FACTS &facts);

// The flash stage's line when the factory partition fails the update.
#define UPDT_FACTORY_FAILED "fail to upgrade factory partition"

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
