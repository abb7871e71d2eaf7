// Volume path classification against a model of the path forms: the input
// (up to its first NUL) is the path.
#include "fuzz_util.hpp"
#include "vlib.h"

#include <climits>
#include <cstring>
#include <string>

namespace {

struct Expect {
    int rc;
    VOL_PATH_INFO info;
};

// "/volumeX", "/volumeUSB", "/volumeSATA", "/volumeGluster" and "/volume"
// followed by a number; for "/volumeX" and "/volume" nothing but digits may
// follow up to the end or a "/". A number that does not fit an int is no
// volume number.
Expect model(const std::string &path)
{
    const struct {
        const char *prefix;
        int type;
        bool digitsOnly;
    } kinds[] = {
        {"/volumeX", VOL_TYPE_X, true},         {"/volumeUSB", VOL_TYPE_USB, false},
        {"/volumeSATA", VOL_TYPE_SATA, false},  {"/volumeGluster", VOL_TYPE_GLUSTER, false},
        {"/volume", VOL_TYPE_INTERNAL, true},
    };
    for (const auto &k : kinds) {
        if (path.rfind(k.prefix, 0) != 0)
            continue;
        const std::string rest = path.substr(strlen(k.prefix));
        const size_t digits = rest.find_first_not_of("0123456789");
        const size_t n = digits == std::string::npos ? rest.size() : digits;
        if (k.digitsOnly && n < rest.size() && rest[n] != '/')
            return {0, {}};
        long long number = 0;
        for (size_t i = 0; i < n; ++i) {
            number = number * 10 + (rest[i] - '0');
            if (number > INT_MAX)
                return {0, {}};
        }
        return {1, {static_cast<int32_t>(number), k.type}};
    }
    return {0, {}};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::EnterSandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    const Expect want = model(path);
    VOL_PATH_INFO got = {-7, -7};
    const int rc = VLIBCVolumePathParse(path.c_str(), &got);
    const std::string detail = fuzz::Show(path) + " gave " + std::to_string(rc) + " (" +
                               std::to_string(got.nVolume) + ", " + std::to_string(got.nType) + ")";
    FUZZ_CHECK(rc == want.rc, detail);
    if (rc == 1)
        FUZZ_CHECK(got.nVolume == want.info.nVolume && got.nType == want.info.nType, detail);
    else
        FUZZ_CHECK(got.nVolume == -7 && got.nType == -7, detail);
    return 0;
}
