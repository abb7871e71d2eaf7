#include "vlib_internal.hpp"

#include <climits>
#include <cstring>

namespace {

struct VolumeKind {
    const char *prefix;
    int type;
    bool digitsOnly; // the rest must be digits up to the end or a "/"
};

// "/volume" last: it is a prefix of all the others.
constexpr VolumeKind kKinds[] = {
    {"/volumeX", VOL_TYPE_X, true},
    {"/volumeUSB", VOL_TYPE_USB, false},
    {"/volumeSATA", VOL_TYPE_SATA, false},
    {"/volumeGluster", VOL_TYPE_GLUSTER, false},
    {"/volume", VOL_TYPE_INTERNAL, true},
};

// The leading decimal number of s (0 without digits); false when it does
// not fit an int.
bool leadingNumber(const char *s, int *out)
{
    long long n = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        n = n * 10 + (*s - '0');
        if (n > INT_MAX)
            return false;
    }
    *out = static_cast<int>(n);
    return true;
}

} // namespace

// Classifies a volume path: 1 with out filled, 0 when it is no volume path.
int VLIBCVolumePathParse(const char *path, VOL_PATH_INFO *out)
{
    if (!path || !out) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    for (const VolumeKind &k : kKinds) {
        size_t len = strlen(k.prefix);
        if (strncmp(path, k.prefix, len) != 0)
            continue;
        const char *rest = path + len;
        const char stop = rest[strspn(rest, "0123456789")];
        int number;
        if ((k.digitsOnly && stop != '\0' && stop != '/') || !leadingNumber(rest, &number))
            break;
        out->nVolume = number;
        out->nType = k.type;
        return 1;
    }
    VLIB_LOG(LOG_DEBUG, "NOT supported volume path: %s", path);
    return 0;
}
