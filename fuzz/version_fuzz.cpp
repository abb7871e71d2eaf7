// Version records of an installed system and of a patch. The result and
// error number are checked against the documented order of the reads (each
// key read through the key=value reader into a buffer of its capacity), and
// an accepted record against its invariants: build number not 0, combined
// version above 99, every text NUL-terminated inside its field and equal to
// the value in the file.
//
// Input: vorninfo.conf NUL system VERSION NUL patch VERSION; a file whose
// part is missing is not there.
#include "analysis.h"
#include "fuzz_util.hpp"
#include "vlib.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Set once in LLVMFuzzerInitialize: the scratch directory, the system root under it and the patch
// directory, which every run clears and fills again.
std::string dir, root, patch;

// A key as the records read it: > 0 found and fits cap (value set), 0
// absent or without value, < 0 unreadable or too long.
struct Read {
    // 1 when the value was read and fits, the reader's own result when that is 0 or below, and -1
    // when the value is longer than cap.
    int rc;
    std::string value;
};

Read read(const std::string &path, const char *key, size_t cap)
{
    // A call without a buffer only asks for the length; for majorversion with cap 5, a reported
    // length of 6 gives -1 although the key is there.
    const int len = VLIBCFileGetKeyValue(path.c_str(), key, nullptr, 0, 0);
    if (len <= 0)
        return {len, ""};
    if (static_cast<size_t>(len) > cap)
        return {-1, ""};
    std::vector<char> buf(len);
    // A second read into a buffer of exactly len must report the same len; the value then runs up
    // to the first NUL in the buffer.
    FUZZ_CHECK(VLIBCFileGetKeyValue(path.c_str(), key, buf.data(), len, 0) == len, key);
    return {1, buf.data()};
}

// The 0x55 fill that the records get before the call means a field with no NUL anywhere in its N
// bytes fails here.
template <size_t N> bool terminated(const char (&text)[N])
{
    return memchr(text, '\0', N) != nullptr;
}

// Reads leading decimal digits, giving 0 when there are none, and truncates the result to 32 bits.
int32_t num(const std::string &s)
{
    return static_cast<int32_t>(strtol(s.c_str(), nullptr, 10));
}

// Major 6 and minor 2 give version 602, which is valid with any nonzero build; major 0 and minor
// 99 give 99, which is rejected.
bool valid(int32_t build, int32_t version)
{
    return build != 0 && version > 99;
}

void checkSystem(const std::string &what)
{
    const std::string info = root + "/etc.defaults/vorninfo.conf";
    const std::string ver = root + "/etc.defaults/VERSION";
    // 0 means success is expected; otherwise the call must return -1 with err set to this number.
    int wantErr = 0;
    const Read unique = read(info, "unique", 129), os = read(info, "os_name", 9);
    const Read major = read(ver, "majorversion", 5), minor = read(ver, "minorversion", 5);
    const Read phase = read(ver, "buildphase", 17), product = read(ver, "productversion", 33);
    const Read build = read(ver, "buildnumber", 9);
    // The order decides the number: a file without unique and without majorversion expects 8, not
    // 6. Only minor % 100 counts, so a minor of 123 adds 23.
    if (unique.rc <= 0)
        wantErr = 8;
    else if (major.rc <= 0 || minor.rc <= 0 || phase.rc <= 0 || build.rc <= 0)
        wantErr = 6;
    else if (!valid(num(build.value), num(major.value) * 100 + num(minor.value) % 100))
        wantErr = 6;

    UPDT_SYSTEM_VERSION rec;
    memset(&rec, 0x55, sizeof rec);
    // On success err must still be -1 afterwards.
    int err = -1;
    const int rc = UPDTGetSystemVersion(root.c_str(), &rec, &err);
    const std::string detail = "system " + what + ": rc " + std::to_string(rc) + " err " +
                               std::to_string(err) + ", expected err " + std::to_string(wantErr);
    FUZZ_CHECK(rc == (wantErr ? -1 : 0) && err == (wantErr ? wantErr : -1), detail);
    if (rc != 0)
        return;
    FUZZ_CHECK(valid(rec.buildnumber, rec.version), detail);
    FUZZ_CHECK(terminated(rec.unique) && terminated(rec.os_name) && terminated(rec.productversion),
               detail);
    // When os_name is absent the record must hold "Orvo", and when productversion is absent it
    // must be empty; the char arrays compare as C strings.
    FUZZ_CHECK(rec.unique == unique.value && rec.os_name == (os.rc > 0 ? os.value : "Orvo") &&
                   rec.productversion == (product.rc > 0 ? product.value : ""),
               detail);
    FUZZ_CHECK(rec.major == num(major.value) && rec.minor == num(minor.value) &&
                   rec.buildphase == num(phase.value) && rec.buildnumber == num(build.value) &&
                   rec.version == rec.major * 100 + rec.minor % 100,
               detail);
}

// present tells whether the third input part exists, and bytes gives its size; an empty or missing
// patch file expects 7 before any key is looked at.
void checkPatch(bool present, size_t bytes, const std::string &what)
{
    const std::string ver = patch + "/VERSION";
    int wantErr = 0;
    const Read unique = read(ver, "unique", 129), product = read(ver, "productversion", 33);
    const Read major = read(ver, "majorversion", 5), minor = read(ver, "minorversion", 5);
    const Read phase = read(ver, "buildphase", 17), build = read(ver, "buildnumber", 9);
    // All four sizes must be present, or the expected error is 7.
    const Read sizes[] = {read(ver, "extractsize", 128), read(ver, "packageextractsize", 128),
                          read(ver, "indexdbextractsize", 128),
                          read(ver, "vornhdpackimgextractsize", 128)};
    if (!present || bytes == 0)
        wantErr = 7;
    else if (unique.rc <= 0)
        wantErr = 9;
    else if (major.rc <= 0 || minor.rc <= 0 || phase.rc <= 0 || build.rc <= 0 ||
             sizes[0].rc <= 0 || sizes[1].rc <= 0 || sizes[2].rc <= 0 || sizes[3].rc <= 0)
        wantErr = 7;
    else if (!valid(num(build.value), num(major.value) * 100 + num(minor.value) % 100))
        wantErr = 7;

    UPDT_PATCH_VERSION rec;
    memset(&rec, 0x55, sizeof rec);
    int err = -1;
    const int rc = UPDTGetPatchVersion(patch.c_str(), &rec, &err);
    const std::string detail = "patch " + what + ": rc " + std::to_string(rc) + " err " +
                               std::to_string(err) + ", expected err " + std::to_string(wantErr);
    FUZZ_CHECK(rc == (wantErr ? -1 : 0) && err == (wantErr ? wantErr : -1), detail);
    if (rc != 0)
        return;
    FUZZ_CHECK(valid(rec.buildnumber, rec.version), detail);
    FUZZ_CHECK(terminated(rec.unique) && terminated(rec.productversion), detail);
    FUZZ_CHECK(rec.unique == unique.value &&
                   rec.productversion == (product.rc > 0 ? product.value : ""),
               detail);
    FUZZ_CHECK(rec.major == num(major.value) && rec.minor == num(minor.value) &&
                   rec.buildphase == num(phase.value) && rec.buildnumber == num(build.value) &&
                   rec.version == rec.major * 100 + rec.minor % 100,
               detail);
    const int64_t got[] = {rec.extractsize, rec.packageextractsize, rec.indexdbextractsize,
                           rec.vornhdpackimgextractsize};
    // Each 64-bit size must equal its text read as a decimal number.
    for (int i = 0; i < 4; ++i)
        FUZZ_CHECK(got[i] == strtoll(sizes[i].value.c_str(), nullptr, 10), detail);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The sandbox comes first, then the scratch paths, which stay fixed for every run.
    fuzz::EnterSandbox();
    dir = fuzz::ScratchDir("version");
    root = dir + "/root";
    patch = dir + "/patch";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // At most three parts split at NULs; with fewer parts, the later files are not written at all.
    const std::vector<std::string> parts = fuzz::SplitNul(data, size, 3);
    // Clearing means no file from an earlier input survives, so only this input decides which
    // files exist.
    fuzz::ClearDir(dir);
    std::filesystem::create_directories(root + "/etc.defaults");
    std::filesystem::create_directories(patch);
    const char *names[] = {"/etc.defaults/vorninfo.conf", "/etc.defaults/VERSION"};
    for (size_t i = 0; i < 2 && i < parts.size(); ++i)
        fuzz::WriteFile(root + names[i], parts[i]);
    if (parts.size() > 2)
        fuzz::WriteFile(patch + "/VERSION", parts[2]);

    // The whole raw input goes into each failure message.
    const std::string what = fuzz::Show(std::string(reinterpret_cast<const char *>(data), size));
    checkSystem(what);
    checkPatch(parts.size() > 2, parts.size() > 2 ? parts[2].size() : 0, what);
    return 0;
}
