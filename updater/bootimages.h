// The boot images a patch carries, and their backup, install, verification
// and restore on boot partition 2 (mounted at VORN_BOOT_MOUNT_POINT, with the
// patch directory as the current directory).
#pragma once

#include <cstdint>

// One boot image of a patch.
struct PATCHINFO {
    const char *name;     // name on the partition, in the manifest and the backup
    const char *file;     // name in the patch directory
    uint32_t start;
    int64_t datalen;      // bytes allocated to the patch's file, else the partition's
    uint32_t size;
    int32_t balance;
    int32_t resize;
    uint32_t fneedupdate; // the patch carries the image
    uint32_t required;    // an update without the image is refused
};

#define UPDT_PATCH_ROWS 8
#define UPDT_BACKUP_DIR "vornb@ckup"
#define UPDT_MANIFEST "checksum.vorn"

// The template, never changed; the working table of boot partition 2 is a
// copy of it, and gPatchCount is its row count (0 until the copy is made).
extern const PATCHINFO gPatchTemplate[UPDT_PATCH_ROWS];
extern PATCHINFO gBoot2PatchInfo[UPDT_PATCH_ROWS];
extern int gPatchCount;
void UPDTLoadBoot2PatchInfo(void);

// Whether the install removes the row's image from the partition instead of
// copying it ("updater", "VERSION", and "hda1.tgz" unless the model boots
// from eMMC). The manifest's row is neither: the partition's is rebuilt.
bool UPDTBootImageIsRemoval(const PATCHINFO &row, int emmcBoot);

int VORNBootInitPatch(PATCHINFO *table, int count);
int UPDTBackupBootImages(const PATCHINFO *table, int count);
int UPDTInstallBootImages(const PATCHINFO *table, int count, int smallUpdate);
int VORNBootVerifyPatch(const char *dir);
int UPDTRestoreBootImages(const PATCHINFO *table, int count);
