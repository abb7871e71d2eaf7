// The boot images a patch carries, and their backup, install, verification
// and restore on boot partition 2 (mounted at VORN_BOOT_MOUNT_POINT, with the
// patch directory as the current directory).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

// ---- Room on boot partition 2 ----
// What the partition offers an install and how it allots space to a file.
struct UPDT_BOOT_ROOM {
    uint64_t block = 1024;
    bool ext2 = true;  // ext2/3/4: indirect blocks are allotted besides the data
    uint64_t all = 0;  // bytes root may still use
    uint64_t free = 0; // of them, what files written beside the old ones may take
};
// The room of a partition with this block size and this many free blocks
// (statfs's f_bsize and f_bfree; ext2 for the ext2/3/4 magic).
UPDT_BOOT_ROOM UPDTBootRoom(uint64_t blockSize, uint64_t freeBlocks, bool ext2);
// What a file of size bytes takes on the partition.
uint64_t UPDTBootFootprint(const UPDT_BOOT_ROOM &room, uint64_t size);
// One image the install copies: what the new file takes and what the
// partition's present copy of that name gives back.
struct UPDT_BOOT_WRITE {
    const PATCHINFO *row;
    uint64_t need, freed;
};
// The size of the manifest an install collects for the named images from
// the patch's manifest (its text): the lines "grep -i NAME" picks.
uint64_t UPDTBootCollectedSize(const std::string &manifest, const std::vector<const char *> &names);
// The new set of the carried rows of table against the old one, in bytes,
// with the partition's manifest collected from the patch's (its text);
// patchSize gives the size of a patch file by its name, taken what the
// partition's file of a name takes now (0 when there is none).
struct UPDT_BOOT_SET_SPACE {
    std::vector<UPDT_BOOT_WRITE> writes; // in table order
    uint64_t need = 0, freed = 0;
};
UPDT_BOOT_SET_SPACE UPDTBootSetSpace(const PATCHINFO *table, int count, int smallUpdate, int emmcBoot,
                                     const UPDT_BOOT_ROOM &room, const std::string &manifest,
                                     const std::function<uint64_t(const char *file)> &patchSize,
                                     const std::function<uint64_t(const char *name)> &taken);
// Whether the new set fits where the old one is, one image at a time; an
// install that does not fit is refused, logging UPDT_BOOT_ROOM_SHORTAGE with
// the mount point, the free bytes and what the new set needs beyond what
// the old one gives back.
bool UPDTBootSetFits(const UPDT_BOOT_ROOM &room, const UPDT_BOOT_SET_SPACE &space);
#define UPDT_BOOT_ROOM_SHORTAGE "%s has %llu bytes free, and the new set needs %llu more than the old one gives back"

int VORNBootInitPatch(PATCHINFO *table, int count);
int UPDTBackupBootImages(const PATCHINFO *table, int count);
int UPDTInstallBootImages(const PATCHINFO *table, int count, int smallUpdate);
int VORNBootVerifyPatch(const char *dir);
int UPDTRestoreBootImages(const PATCHINFO *table, int count);

// Removes what interrupted runs left under the temporary names of the
// mounted boot partition 2.
void UPDTClearBoot2Temporaries(void);
// Whose set the backup holds: the running system's, or that of an earlier
// update whose system the volume held staged when the backup was made
// (the appliance not booted since), still as it was found or changed since.
enum UPDT_BACKUP_SET {
    UPDT_BACKUP_RUNNING_SET,
    UPDT_BACKUP_STAGED_SET,
    UPDT_BACKUP_STAGED_SET_CHANGED,
};
UPDT_BACKUP_SET UPDTBackupSetOwner(void);
// A staged item's identity in dirfd (inode, size, time of the last write),
// which a rename keeps and any replacement changes; "" when there is none.
std::string UPDTStagedItemIdentity(int dirfd, const char *name);
// The staged system the backup's set goes with, by name and identity, when
// the backup is the running system's and holds an earlier update's set.
bool UPDTEarlierStagedItems(std::map<std::string, std::string> *items);
// Takes the mark of a whole backup away, durably: the backup no longer
// counts as the running system's set (before a run reports success).
void UPDTDropBackupMark(void);
// Removes the backup folder with "/bin/rm -rf" (not where others may rename
// root's entries in the volume root: no backup is made there).
void UPDTRemoveBackupFolder(void);
