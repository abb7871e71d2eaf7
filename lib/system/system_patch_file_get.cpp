#include "vlib_internal.hpp"

#include <cstring>

namespace {

bool excluded(const char *name)
{
    static const char *const names[] = {"hda1.tgz", "indexdb.txz", "vornhdpack_img.txz",
                                        "checksum.vorn", "RedBoot.msys"};
    for (const char *n : names)
        if (strcmp(name, n) == 0)
            return true;
    return false;
}

} // namespace

// Names of the patch's regular files, one per slot of names (capacity in
// bytes); a name too long for a slot is skipped. Records nothing in the error record.
int VLIBCSystemPatchFileGet(const char *dir, char names[][VLIB_PATCH_NAME_SLOT], int capacity,
                            int *count)
{
    if (!dir || !names || capacity == 0 || !count) {
        VLIB_LOG(LOG_ERR, "parameter cannot be NULL");
        return -1;
    }
    vlib::Dir d(opendir(dir));
    if (!d) {
        VLIB_LOG(LOG_ERR, "failed to open %s directory", dir);
        return -5;
    }
    *count = 0;
    while (const dirent *ent = readdir(d.get())) {
        if (ent->d_type != DT_REG || excluded(ent->d_name))
            continue;
        const size_t len = strlen(ent->d_name);
        if (len >= VLIB_PATCH_NAME_SLOT) {
            VLIB_LOG(LOG_ERR, "skip %s: name longer than 63 characters", ent->d_name);
            continue;
        }
        // Whole slots only, whatever the byte count.
        if (capacity / VLIB_PATCH_NAME_SLOT <= *count) {
            VLIB_LOG(LOG_ERR, "not enough space for rgszPathInfo[][]");
            return -7;
        }
        memcpy(names[*count], ent->d_name, len + 1);
        ++*count;
    }
    return 0;
}
