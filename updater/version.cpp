// Version records of an installed system and of a patch, read from their
// key=value files.
#include "analysis.h"
#include "log.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kUnit[] = "updater_util";

// A key=value file whose path was built into a fixed buffer; a path that did
// not fit is never opened (its reads fail), so a cut name cannot pick up
// another file.
struct KeyFile {
    char path[512];
    bool fits;

    KeyFile(size_t capacity, const char *dir, const char *name)
    {
        const int n = snprintf(path, capacity, "%s/%s", dir, name);
        // snprintf returns the length it would have written, so a cut path shows as n >= capacity:
        // with capacity 128, a 110-character root plus "/" and the 21-character
        // "/etc.defaults/VERSION" gives 132, and fits is false.
        fits = n >= 0 && static_cast<size_t>(n) < capacity;
    }

    // The value into a zero-filled buffer of capacity N: > 0 found, 0 absent
    // or empty, < 0 unreadable or longer than the buffer holds.
    template <size_t N> int get(const char *key, char (&buf)[N]) const
    {
        // The capacity comes from the array's own size, so a caller cannot pass a length that
        // disagrees with the buffer.
        return get(key, buf, N);
    }
    int get(const char *key, char *buf, size_t capacity) const
    {
        memset(buf, 0, capacity);
        // The buffer is cleared before the lookup, so it holds an empty string even when the path
        // did not fit or the read failed.
        return fits ? VLIBCFileGetKeyValue(path, key, buf, static_cast<int>(capacity), 0) : -1;
    }
};

// The rows of gPatchVersionKeys, in reading order.
enum PatchKey { kUnique, kMajor, kMinor, kPhase, kProduct, kBuild, kExtract, kPackage, kIndexdb, kHdpack };

int32_t toInt(const char *text)
{
    return static_cast<int32_t>(strtol(text, nullptr, 10));
}

int32_t combined(int32_t major, int32_t minor)
{
    // Only the last two digits of minor count: major 7 with minor 2 gives 702, and with minor 105
    // gives 705.
    return major * 100 + minor % 100;
}

bool valid(int32_t buildnumber, int32_t version)
{
    // A version of 99 or less means major was 0, as with major 0 and minor 99. A build number of 0
    // is also what strtol gives for text that is not a number.
    return buildnumber != 0 && version > 99;
}

// A read failure returns -1 with its code in err. A null parameter also returns -1, but leaves err
// unset.
int fail(int *err, int number)
{
    *err = number;
    return -1;
}

} // namespace

// Each row holds the key, the buffer capacity, the error code (0 marks the one optional key), the
// log message and a description. The rows must stay in PatchKey order, and no capacity may exceed
// the 129 bytes of a row in values.
const UPDT_VERSION_KEY gPatchVersionKeys[UPDT_PATCH_VERSION_KEYS] = {
    {"unique", 129, 9, nullptr, "model identity the patch is built for"},
    {"majorversion", 5, 7, "Fail to read new major version", "major version"},
    {"minorversion", 5, 7, "Fail to read new minor version", "minor version"},
    {"buildphase", 17, 7, "Fail to read new build phase", "build phase"},
    {"productversion", 33, 0, "Fail to read new product version", "product version text"},
    {"buildnumber", 9, 7, "Fail to read new build number", "build number"},
    {"extractsize", 128, 7, "Fail to get patch size", "KiB the root archive needs once extracted"},
    {"packageextractsize", 128, 7, "Fail to get package size", "KiB of the package set"},
    {"indexdbextractsize", 128, 7, "Fail to get indexdb size", "KiB of the index database"},
    {"vornhdpackimgextractsize", 128, 7, "Fail to get vornhdpack size",
     "KiB of the hardware pack image"},
};

int UPDTGetSystemVersion(const char *root, UPDT_SYSTEM_VERSION *rec, int *err)
{
    if (!root || !rec || !err) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    const KeyFile info(128, root, "/etc.defaults/vorninfo.conf");
    const KeyFile version(128, root, "/etc.defaults/VERSION");
    char unique[129], osName[9], major[5], minor[5], phase[17], product[33], build[9];

    if (info.get("unique", unique) <= 0) {
        UPDT_LOG("fail to read company in %s", info.path);
        return fail(err, 8);
    }
    // A missing or empty os_name falls back to the default name, which fits in osName's nine
    // bytes.
    if (info.get("os_name", osName) <= 0)
        snprintf(osName, sizeof osName, "%s", "Orvo");
    if (version.get("majorversion", major) <= 0) {
        UPDT_LOG("fail to read major version in %s", version.path);
        return fail(err, 6);
    }
    if (version.get("minorversion", minor) <= 0) {
        UPDT_LOG("fail to read minor version in %s", version.path);
        return fail(err, 6);
    }
    if (version.get("buildphase", phase) <= 0) {
        UPDT_LOG("fail to read buildphase in %s", version.path);
        return fail(err, 6);
    }
    // Only an unreadable or too-long product version is cleared. An absent one stays empty because
    // get zero-filled the buffer.
    if (version.get("productversion", product) < 0) {
        UPDT_LOG("fail to read porduct version in %s", version.path);
        memset(product, 0, sizeof product);
    }
    if (version.get("buildnumber", build) <= 0) {
        UPDT_LOG("fail to read buildnumber in %s", version.path);
        return fail(err, 6);
    }

    rec->major = toInt(major);
    rec->minor = toInt(minor);
    rec->buildnumber = toInt(build);
    rec->buildphase = toInt(phase);
    rec->version = combined(rec->major, rec->minor);
    memcpy(rec->unique, unique, sizeof rec->unique);
    memcpy(rec->os_name, osName, sizeof rec->os_name);
    memcpy(rec->productversion, product, sizeof rec->productversion);

    // The check runs after rec is filled, so a caller gets rec's fields written even when 6 is
    // returned.
    if (!valid(rec->buildnumber, rec->version)) {
        UPDT_LOG("bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major,
                 minor);
        return fail(err, 6);
    }
    return 0;
}

int UPDTGetPatchVersion(const char *dir, UPDT_PATCH_VERSION *rec, int *err)
{
    if (!dir || !rec || !err) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    const KeyFile file(512, dir, "VERSION");
    struct stat st;
    // The file must be a regular, owner-readable, non-empty file. A cut path, a missing file or a
    // directory all give error 7.
    if (!file.fits || stat(file.path, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IRUSR) ||
        st.st_size == 0) {
        UPDT_LOG("the file [%s]", file.path);
        return fail(err, 7);
    }
    char values[UPDT_PATCH_VERSION_KEYS][129];
    for (int i = 0; i < UPDT_PATCH_VERSION_KEYS; ++i) {
        const UPDT_VERSION_KEY &key = gPatchVersionKeys[i];
        const int rc = file.get(key.key, values[i], key.capacity);
        // A required key fails on an absent or empty value as well as an unreadable one. Only the
        // unique row has no message, and it fails with code 9.
        if (key.error != 0 && rc <= 0) {
            if (key.message)
                UPDT_LOG("%s", key.message);
            return fail(err, key.error);
        }
        // The optional row keeps an empty value. Only an unreadable one is logged and cleared.
        if (key.error == 0 && rc < 0) {
            UPDT_LOG("%s", key.message);
            memset(values[i], 0, sizeof values[i]);
        }
    }
    const char *const unique = values[kUnique], *const product = values[kProduct];
    const char *const major = values[kMajor], *const minor = values[kMinor];
    const char *const phase = values[kPhase], *const build = values[kBuild];
    const char *const extract = values[kExtract], *const package = values[kPackage];
    const char *const indexdb = values[kIndexdb], *const hdpack = values[kHdpack];

    memcpy(rec->unique, unique, sizeof rec->unique);
    memcpy(rec->productversion, product, sizeof rec->productversion);
    rec->major = toInt(major);
    rec->minor = toInt(minor);
    rec->buildphase = toInt(phase);
    rec->buildnumber = toInt(build);
    // The sizes are in KiB. Text that is not a number gives 0 rather than an error.
    rec->extractsize = strtoll(extract, nullptr, 10);
    rec->packageextractsize = strtoll(package, nullptr, 10);
    rec->indexdbextractsize = strtoll(indexdb, nullptr, 10);
    rec->vornhdpackimgextractsize = strtoll(hdpack, nullptr, 10);
    rec->version = combined(rec->major, rec->minor);

    // The same validity rule as for the installed system applies, with the patch's error code 7.
    if (!valid(rec->buildnumber, rec->version)) {
        UPDT_LOG("bad buildnumber or version of patch in [%s]: %s, %s, %s", file.path, build,
                 major, minor);
        return fail(err, 7);
    }
    return 0;
}
