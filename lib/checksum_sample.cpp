#include "vlib_internal.hpp"

#include <fcntl.h>

// The four-byte sample of the object at path, not following a link at its
// end (VLIBCChecksumSampleAt from the current directory).
int VLIBCChecksumSample(const char *path, long *position, long *sum, long *size)
{
    return VLIBCChecksumSampleAt(AT_FDCWD, path, position, sum, size);
}
