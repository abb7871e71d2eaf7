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

// The keys of a patch's "VERSION", in the order UPDTGetPatchVersion reads
// them. A required key (error 7 or 9) that is absent, empty, longer than
// its buffer or unreadable ends the reading with its error number after
// its message is logged (when it has one); an optional key (error 0) may be
// absent, and only an unreadable value is logged.
struct UPDT_VERSION_KEY {
    const char *key;
    int capacity;        // bytes of its buffer, terminator included
    int error;           // 7, 9, or 0 for an optional key
    const char *message; // logged when it cannot be read; NULL: nothing
    const char *meaning; // what the value is
};
#define UPDT_PATCH_VERSION_KEYS 10
extern const UPDT_VERSION_KEY gPatchVersionKeys[UPDT_PATCH_VERSION_KEYS];

// Whether a system and a patch are the same model: their "unique" strings
// equal ignoring case over at most 128 characters.
bool UPDTSameModel(const char *systemUnique, const char *patchUnique);

// ---- Compatibility gate ----


// Systems of this build or older must first install an intermediate release,
// chosen by the system's combined version.
#define UPDT_LAST_TOO_OLD_BUILD 5564
// Systems of builds up to this one are checked for unsupported packages and
// for room on a data volume.
#define UPDT_LAST_PACKAGE_CHECK_BUILD 7277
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
// What the version rules read and write besides the two records: the
// installed system's package markers, the message file and the update log.
struct UPDT_GATE_IO {
    bool (*packageEnabled)(const UPDT_PACKAGE &package);
    void (*writeExtraMessage)(const char *text);
    void (*writeUpdateLog)(const char *line);
};
// This machine's own: UPDTPackageEnabled, UPDTWriteExtraMessage and
// UPDTWriteUpdateLog.
extern const UPDT_GATE_IO gGateIO;
// UPDTCheckUpgradeVersion with io in place of this machine's.
int UPDTCheckUpgradeVersionWith(const UPDT_GATE_IO *io, const UPDT_SYSTEM_VERSION *sys,
                                const UPDT_PATCH_VERSION *patch, int networkInstall,
                                int allowSameBuild, int *err);
// The gate of an update run: 0, or the error number the run ends with.
int UPDTAnalyzePatch(int networkInstall, UPDT_PATCH_VERSION *patch);
// The system found on the disk against the patch unpacked in dir (option -d,
// network installation only): 0, 5 or an error number of the gate.
int UPDTCheckDiskVersion(const char *dir);

// ---- Space checks ----

// 1 when the system partition holds the root archive (KiB) with its margin.
int UPDTCheckSystemPartitionSize(int64_t extractKiB);
// The rules behind the two space checks, given the measured KiB: a system
// partition of capacityKiB holds a root archive of extractKiB with its
// margin; a data volume with freeKiB has room for the package set.
bool UPDTSystemPartitionHolds(uint64_t capacityKiB, int64_t extractKiB);
bool UPDTVolumeHolds(uint64_t freeKiB, int64_t packageKiB);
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
