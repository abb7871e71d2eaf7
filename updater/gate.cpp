// The compatibility gate: whether a patch may replace an installed system,
// and the explanation a refused user gets in the message file.
#include "analysis.h"
#include "updater.h"
#include "log.h"
#include "vlib.hpp"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace {

// Every check below accepts only a network install or a patch whose build is not lower than the
// installed one. On a refusal it stores an error number in *err: 10 for an older build, 12 for
// another model, 13 for bad input, 16 for too little space and 20 for a system too old or holding
// unsupported packages.
constexpr char kUnit[] = "updater";

// Builds from here on checked for unsupported packages, up to the last
// release that could still run them.
constexpr int32_t kFirstPackageCheckBuild = UPDT_LAST_TOO_OLD_BUILD + 1;
constexpr int32_t kLastPackageCheckBuild = UPDT_LAST_PACKAGE_CHECK_BUILD;

// The rows must stay in ascending maxVersion order, since UPDTAgeRow takes the first row whose
// maxVersion is at least the version. For example, version 450 passes 200 and 402 and gets the 499
// row. The INT32_MAX row catches every later version.
constexpr UPDT_AGE_ROW kAgeTable[] = {
    {200, "Please upgrade to Orvo 2.1 first.", "2.1"},
    {402, "Please upgrade to Orvo 4.3 first.", "4.3"},
    {499, "Please upgrade to Orvo 5.0 first.", "5.0"},
    {INT32_MAX, "Please upgrade to Orvo 5.2-5565 first.", "5.2-5565"},
};

constexpr char kPackageHeader[] =
    "<span style=\"color:red\">The following installed packages are not supported in Orvo 6.0. "
    "You must uninstall/disable the packages below before upgrading to Orvo 6.0.</span><br><br>";
// Compilation stops if the header text changes length without this count being changed to match.
static_assert(sizeof kPackageHeader - 1 == 178);

constexpr char kSystemTooSmall[] = "System volume is insufficient to extract upgrade patch, please "
                                   "backup all files and restore to factory default.";

// 0 when the root partition is mounted at UPDT_ROOT_MOUNT, else 5, which callers return as their
// error number.
int mountSystemPartition()
{
    char device[32];
    if (VLIBCDiskSysDevicePathGet(device, sizeof device) != 0 || UPDTMountRootPartition(device) != 0) {
        UPDT_LOG("fail to mount root partition at %s", UPDT_ROOT_MOUNT);
        return 5;
    }
    return 0;
}

// Pushes the display names of the installed unsupported packages; the
// update message when there are any.
std::string packageMessage(const UPDT_GATE_IO &io, vlib::List &names)
{
    // A package whose push fails is only logged and left out of the message; the scan goes on
    // through the whole table.
    for (const UPDT_PACKAGE &package : gPackageTable) {
        if (io.packageEnabled(package) && VLIBCListPush(names.addr(), package.name) < 0)
            UPDT_LOG("Failed to append %s to list", package.name);
    }
    if (names.size() == 0)
        return {};
    // The names are joined with "<br>" into this buffer, so a long list is cut to what fits.
    char joined[848];
    if (VLIBCListDumpToStr(names.get(), "<br>", joined, sizeof joined) < 0)
        UPDT_LOG("Failed to dump list to string");
    return std::string(kPackageHeader) + joined;
}

void logAcceptedUpgrade(const UPDT_GATE_IO &io, const UPDT_SYSTEM_VERSION &sys,
                        const UPDT_PATCH_VERSION &patch)
{
    char line[256];
    // A system without a product version string is named by its four numeric fields instead.
    if (sys.productversion[0] == '\0')
        snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d", sys.major,
                 sys.minor, sys.buildphase, sys.buildnumber, patch.productversion, patch.buildnumber);
    else
        snprintf(line, sizeof line, "Upgrade from version %s.%d to version %s.%d", sys.productversion,
                 sys.buildnumber, patch.productversion, patch.buildnumber);
    io.writeUpdateLog(line);
}

// Lets a refusal store its error number and return -1 in one statement.
int fail(int *err, int number)
{
    *err = number;
    return -1;
}

} // namespace

const UPDT_PACKAGE gPackageTable[UPDT_PACKAGE_COUNT] = {
    {"Symform", "Symform"},
    {"IDrive", "iDrive"},
    {"xCloud", "xCloud"},
    {"WonderBox", "WonderBox"},
    {"elephantdrive", "ElephantDrive"},
    {"XunleiYuanCheng", "Xunlei"},
    {"Zarafa", "Zarafa"},
    {"bittorrentsync", "BitTorrentSync"},
    {"CloudFleet", "CloudFleet"},
    {"MinimServer", "MinimServer"},
    {"LoadBalancer", "LoadBalancer"},
    {"Asterisk", "Asterisk"},
};

const UPDT_AGE_ROW *UPDTAgeRow(int32_t version)
{
    for (const UPDT_AGE_ROW &row : kAgeTable)
        if (version <= row.maxVersion)
            return &row;
    return &kAgeTable[std::size(kAgeTable) - 1];
}

bool UPDTPackageEnabled(const UPDT_PACKAGE &package)
{
    char marker[4096];
    // A package counts as enabled only while its "enabled" marker file exists.
    snprintf(marker, sizeof marker, "/var/packages/%s/enabled", package.dir);
    return VLIBCFileExist(marker);
}

void UPDTWriteExtraMessage(const char *text)
{
    if (VLIBCFileSetKeyValue(UPDT_MESSAGE_FILE, "extramsg", text, VLIB_KV_FORMAT_QUOTED) < 0)
        UPDT_LOG("Failed to VLIBCFileSetKeyValue[0x%04X %s:%d]", VLIBCErrGet(), updt_err_file(),
                 VLIBCErrGetLine());
}

// The real file and log operations; UPDTCheckUpgradeVersionWith can be given another table to run
// the same checks against other inputs.
const UPDT_GATE_IO gGateIO = {UPDTPackageEnabled, UPDTWriteExtraMessage, UPDTWriteUpdateLog};

bool UPDTSameModel(const char *systemUnique, const char *patchUnique)
{
    // Case-insensitive, and only the first 128 characters count.
    return strncasecmp(systemUnique, patchUnique, 128) == 0;
}

int UPDTCheckUpgradeVersion(const UPDT_SYSTEM_VERSION *sys, const UPDT_PATCH_VERSION *patch,
                            int networkInstall, int allowSameBuild, int *err)
{
    return UPDTCheckUpgradeVersionWith(&gGateIO, sys, patch, networkInstall, allowSameBuild, err);
}

int UPDTCheckUpgradeVersionWith(const UPDT_GATE_IO *io, const UPDT_SYSTEM_VERSION *sys,
                                const UPDT_PATCH_VERSION *patch, int networkInstall,
                                int allowSameBuild, int *err)
{
    // Missing arguments return -1 without touching *err.
    if (!io || !sys || !patch || !err) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    vlib::List names(1024);
    if (!names) {
        UPDT_LOG("Failed to allocate list");
        return fail(err, 13);
    }
    // A major version of 1 or below on either side is refused with 13.
    if (sys->major <= 1 || patch->major <= 1) {
        UPDT_LOG("orgMajorVersion=%d, patch version: %d", sys->major, patch->major);
        return fail(err, 13);
    }
    // Network installs skip both the age check and the package check.
    if (!networkInstall) {
        // The build number decides that the system is too old, but the advice row is chosen by
        // sys->version.
        if (sys->buildnumber <= UPDT_LAST_TOO_OLD_BUILD) {
            UPDT_LOG("orgOrvoVersion=%d", sys->version);
            io->writeExtraMessage(UPDTAgeRow(sys->version)->message);
            return fail(err, 20);
        }
        if (sys->buildnumber >= kFirstPackageCheckBuild && sys->buildnumber <= kLastPackageCheckBuild) {
            const std::string message = packageMessage(*io, names);
            if (!message.empty()) {
                io->writeExtraMessage(message.c_str());
                return fail(err, 20);
            }
        }
    }
    UPDT_LOG("orgBuildNumber = %d, newBuildNumber=%d", sys->buildnumber, patch->buildnumber);
    // The condition is (networkInstall || allowSameBuild). With system build 5000 and patch build
    // 5000, the patch passes when either flag is set and is refused with 10 otherwise.
    const bool newer = networkInstall || allowSameBuild ? patch->buildnumber >= sys->buildnumber
                                                        : patch->buildnumber > sys->buildnumber;
    if (!newer)
        return fail(err, 10);
    logAcceptedUpgrade(*io, *sys, *patch);
    return 0;
}

int UPDTAnalyzePatch(int networkInstall, UPDT_PATCH_VERSION *patch)
{
    const UPDTRootUnmount unmount(networkInstall != 0);
    int err = -1;
    // Zeroed first, so an early return leaves no stale fields in the caller's struct.
    memset(patch, 0, sizeof *patch);
    if (UPDTGetPatchVersion(".", patch, &err) != 0)
        return err;
    if (!UPDTCheckSystemPartitionSize(patch->extractsize)) {
        UPDTWriteExtraMessage(kSystemTooSmall);
        return 16;
    }
    UPDT_SYSTEM_VERSION sys = {};
    if (UPDTGetSystemVersion("/", &sys, &err) != 0)
        return err;
    // Against the running system the same build is refused unless this is a network install.
    if (UPDTCheckUpgradeVersion(&sys, patch, networkInstall, 0, &err) != 0)
        return err;
    // The model is compared only after the version check, so an older patch for another model
    // reports 10, not 12.
    if (!UPDTSameModel(sys.unique, patch->unique)) {
        UPDT_LOG("Org Unique = [%s], New Unique=[%s]", sys.unique, patch->unique);
        return 12;
    }
    // The package size check applies only to systems up to the last build that gets the package
    // check.
    if (sys.buildnumber <= kLastPackageCheckBuild && CheckPackageSize(patch) != 0)
        return 16;
    // Only a network install also checks the system installed on the disk.
    if (!networkInstall)
        return 0;

    if (const int rc = mountSystemPartition())
        return rc;
    UPDT_SYSTEM_VERSION disk = {};
    // A disk without an installed system takes any patch.
    if (UPDTGetSystemVersion(UPDT_ROOT_MOUNT, &disk, &err) != 0)
        return 0;
    if (UPDTCheckUpgradeVersion(&disk, patch, networkInstall, 1, &err) != 0)
        return err;
    return 0;
}

// Mounts the root partition and compares the disk's system with the patch in dir, allowing the
// same build. A disk with no readable system passes with 0, and a patch whose version cannot be
// read returns its error number.
int UPDTCheckDiskVersion(const char *dir)
{
    const UPDTRootUnmount unmount(true);
    if (const int rc = mountSystemPartition())
        return rc;
    int err = -1;
    UPDT_SYSTEM_VERSION disk = {};
    if (UPDTGetSystemVersion(UPDT_ROOT_MOUNT, &disk, &err) != 0)
        return 0;
    UPDT_PATCH_VERSION patch = {};
    if (UPDTGetPatchVersion(dir, &patch, &err) != 0)
        return err;
    if (UPDTCheckUpgradeVersion(&disk, &patch, 1, 1, &err) != 0)
        return err;
    return 0;
}
