// The post-action of an update run: the recovery copy of the patch's small
// files on the system partition, and the staging of the new system on the
// data volume for the next boot to install.
#pragma once

#include "analysis.h"

// Names the staging gives the patch's items on the volume.
#define UPDT_STAGED_TAR "VornUpgrade.tar"
#define UPDT_STAGED_TGZ "VornUpgrade.tar.gz"
#define UPDT_STAGED_PACKAGES "VornUpgradePackages"
#define UPDT_STAGED_INDEXDB "VornUpgradeIndexdb.txz"
#define UPDT_STAGED_HDPACK "VornUpgradeVornhdpackImg.txz"

// Copies the patch files of the current directory (the patch directory) but
// the root archive, index database, hardware pack image, manifest and MSys
// boot loader into "/.vorn/patch" of the system partition, with a manifest
// of their lines from the patch's "checksum.vorn". The system partition is
// mounted at "/tmpRoot" for the copy and unmounted on every path.
// 0, or -1 on failure. A failure is logged here but not judged: the caller
// logs "Failed to backup image" and decides whether it ends the run (on
// dual-head models it does).
int UPDTBackupImagesForMigration(void);

// What an interrupted run set aside of the system an earlier update staged
// on volumeDir (the one the backup's set goes with, known by the identities
// the backup's mark gives its items) comes back under its own names, its
// manifest last; what that run placed in its stead is taken back first (its
// items moved out of patchDir back into it). True when nothing of it was
// aside or all of it is back.
bool UPDTBringBackSetAside(const char *volumeDir, const char *patchDir);

// Removes what interrupted runs left beside the staged names on volumeDir
// (their temporary, kept and set-aside forms), only the program's own.
void UPDTClearStagedLeftovers(const char *volumeDir);

// Stages the patch's root archive ("hda1.tgz", decompressed or moved), its
// manifest, package set, index database and hardware pack image of patchDir
// on volumeDir. forceDecompress (option -x) decompresses whatever the space.
// 0, or 26 when any of them could not be staged (or the volume root is one
// where others may rename root's entries); what the stage moved is then
// already back in patchDir, and what it made removed.
int UPDTPostAction(const char *patchDir, const char *volumeDir, const UPDT_PATCH_VERSION *patch,
                   int forceDecompress);

// Writes "checksum.vorn" beside the staged file with its one manifest line.
// 1 when written (and the working directory is back where it was), else 0.
int UPDTWriteStagedChecksum(const char *path);

// Takes back every name the staging may have placed on volumeDir (the
// manifest stays), and what interrupted runs left at its temporary names
// there. An item moved out of patchDir that patchDir no longer holds is
// moved back into it, never removed: it is the patch's only copy (a root
// archive only when it is this patch's own: its move recorded by this
// patch's run, or listed in the patch's manifest). Failures are logged and
// do not stop the others.
void UPDTRemoveStagedFiles(const char *volumeDir, const char *patchDir);

// Forgets, durably, the move of the root archive out of patchDir that the
// staging records before it moves it (the record by which a later run
// takes back this patch's archive only): once the archive is back, or the
// run that staged it completes.
void UPDTForgetMovedArchive(const char *patchDir);

// On a model that boots from eMMC, boot partition 2 holds the root archive
// too: when patchDir no longer holds "hda1.tgz" (a run cut off after the
// staging moved it), a copy of the moved archive staged on volumeDir takes
// its place in patchDir, if it is root's and of the size the patch's
// manifest gives "hda1.tgz" (the partition's verification checks the rest).
// False when the patch still lacks it.
bool UPDTCopyStagedArchive(const char *patchDir, const char *volumeDir);

// Whether the next boot would install a system staged on volumeDir: a
// staged root archive stands there with the staged manifest beside it.
bool UPDTStagedInstallable(const char *volumeDir);
// Makes a system staged on volumeDir that could not be taken back no
// longer installable: its manifest is removed, durably. True when nothing
// installable is left there.
bool UPDTWithdrawStaged(const char *volumeDir);
