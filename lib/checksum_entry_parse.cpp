#include "checksum_internal.hpp"
#include "vlib_internal.hpp"

#include <cstring>

namespace {

// A name that stays inside the manifest's directory: relative, and no
// component "..".
bool inside(const char *name)
{
    if (name[0] == '/')
        return false;
    for (const char *c = name;; ++c) { // c: the start of a component
        if (c[0] == '.' && c[1] == '.' && (c[2] == '/' || c[2] == '\0'))
            return false;
        c = strchr(c, '/');
        if (!c)
            return true;
    }
}

} // namespace

// Splits an entry line of a manifest into its five fields, each cut to its
// width; anything after the fifth is ignored. Returns 0, or
// VLIB_ERR_CHECKSUM_MISMATCH for a missing field or a name outside the
// manifest's directory. Records nothing.
int VLIBCChecksumEntryParse(const char *line, VLIB_CHECKSUM_ENTRY *e)
{
    if (!line || !e)
        return VLIB_ERR_BAD_PARAMETER;
    const bool whole = vlib::checksumField(&line, e->szSum, sizeof e->szSum - 1) &&
                       vlib::checksumField(&line, e->szSize, sizeof e->szSize - 1) &&
                       vlib::checksumField(&line, e->szName, sizeof e->szName - 1) &&
                       vlib::checksumField(&line, e->szPosition, sizeof e->szPosition - 1) &&
                       vlib::checksumField(&line, e->szSample, sizeof e->szSample - 1);
    return whole && inside(e->szName) ? 0 : VLIB_ERR_CHECKSUM_MISMATCH;
}
