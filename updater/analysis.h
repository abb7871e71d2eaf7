// Patch inspection: the version records of an installed system and of a
// patch, the compatibility gate, the space checks and the precheck.
#pragma once

#include "vlib.h"

#include <cstdint>

// Version of an installed system ("/etc.defaults/VERSION" and
// "/etc.defaults/vorninfo.conf" below a root).
struct UPDT_SYSTEM_VERSION {
    int32_t major;
    int32_t minor;
    int32_t version;   // major * 100 + minor % 100
    int32_t buildnumber;
    int32_t buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];
};

// Version of a patch (its "VERSION" file); the sizes are KiB.
struct UPDT_PATCH_VERSION {
    char unique[129];
    char productversion[33];
    int32_t major;
    int32_t minor;
    int32_t buildphase;
    int32_t buildnumber;
    int32_t version;   // major * 100 + minor % 100
    int64_t extractsize;
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t vornhdpackimgextractsize;
};

// Both return 0, or -1 with an error number (6 to 9) stored through err.
int UPDTGetSystemVersion(const char *root, UPDT_SYSTEM_VERSION *rec, int *err);
int UPDTGetPatchVersion(const char *dir, UPDT_PATCH_VERSION *rec, int *err);

// ---- Compatibility gate ----


// Systems of this build or older must first install an intermediate release,
// chosen by the system's combined version.
#define UPDT_LAST_TOO_OLD_BUILD 5564
struct UPDT_AGE_ROW {
    int32_t maxVersion;  // highest system version of the row
    const char *message; // the update message of a refused run
    const char *target;  // the release to install first, as the precheck names it
};
const UPDT_AGE_ROW *UPDTAgeRow(int32_t version);

// Add-on packages that the new release no longer supports, and the marker
// of an installed, enabled one.
struct UPDT_PACKAGE {
    const char *dir;
    const char *name;
};
#define UPDT_PACKAGE_COUNT 12
extern const UPDT_PACKAGE gPackageTable[UPDT_PACKAGE_COUNT];
bool UPDTPackageEnabled(const UPDT_PACKAGE &package);

// Writes "extramsg" into the message file; a failure is only logged.
void UPDTWriteExtraMessage(const char *text);

// 0, or -1 with an error number (10, 13 or 20) stored through err.
int UPDTCheckUpgradeVersion(const UPDT_SYSTEM_VERSION *sys, const UPDT_PATCH_VERSION *patch,
                            int networkInstall, int allowSameBuild, int *err);
// The gate of an update run: 0, or the error number the run ends with.
int UPDTAnalyzePatch(int networkInstall, UPDT_PATCH_VERSION *patch);
// The system found on the disk against the patch unpacked in dir (option -d,
// network installation only): 0, 5 or an error number of the gate.
int UPDTCheckDiskVersion(const char *dir);

// ---- Space checks ----

// 1 when the system partition holds the root archive (KiB) with its margin.
int UPDTCheckSystemPartitionSize(int64_t extractKiB);
// factor × size + margin (KiB) in unsigned 64 bits, saturating: a size from a
// patch that cannot be represented never compares as small. A negative size
// counts as its unsigned value, as in the unsigned comparisons of the checks.
uint64_t UPDTSpaceNeeded(int64_t sizeKiB, unsigned factor, uint64_t marginKiB);
// 1 when a first partition of this many sectors is grown by the new system.
int UPDTIsSystemPartitionResizeable(int64_t sectors);
// 0 when an internal data volume has room for the package set, else -1.
int CheckPackageSize(const UPDT_PATCH_VERSION *patch);
int CheckPackageSizeFullVolume(const UPDT_PATCH_VERSION *patch);
// The volume check behind both, logging as unit and tag; *shortage is set
// when -1 comes from a measured shortage rather than a failure to measure.
int UPDTCheckVolumeSpace(const char *unit, const char *tag, const UPDT_PATCH_VERSION *patch,
                         bool *shortage);

// ---- Precheck ----

// 0 when there is nothing to tell the user, else 62.
int UPDTPrecheck(void);

// ---- Shared ----
