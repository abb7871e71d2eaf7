#include "vlib_internal.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

// Puts temp, an object this process made beside the fixed name path (see
// unguessable names), at path in one step, whatever stands there: the name
// is never free in between, so no one can take it meanwhile. What stood
// there is removed (a directory with its content). 0, or -1 with temp where
// it was.
int VLIBCFixedPlace(const char *temp, const char *path)
{
    if (!temp || !path) {
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    for (int tries = 0; tries < 8; tries++) {
        if (renameat2(AT_FDCWD, temp, AT_FDCWD, path, RENAME_NOREPLACE) == 0)
            return 0;
        if (errno == EEXIST && renameat2(AT_FDCWD, temp, AT_FDCWD, path, RENAME_EXCHANGE) == 0) {
            VLIBCFixedRemove(temp);
            return 0;
        }
        if (errno == ENOENT)
            continue;
        // A file system without these renames: what stands there goes first.
        if (errno != EINVAL || VLIBCFixedRemove(path) != 0 || rename(temp, path) != 0)
            break;
        return 0;
    }
    VLIB_FAIL(VLIB_ERR_RENAME);
    return -1;
}
