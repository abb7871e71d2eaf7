#include "checksum_internal.hpp"
#include "vlib_internal.hpp"

#include <cstdlib>
#include <cstring>

// Reads the trailer line of a manifest, "#Rorizudud <sizes> <position
// fields> <sample sums>" (blanks allowed after the "#"), into its three
// numbers. Returns 0, or VLIB_ERR_CHECKSUM_MISMATCH for any other "#" line.
// Records nothing.
int VLIBCChecksumTrailerParse(const char *line, VLIB_CHECKSUM_TRAILER *trailer)
{
    if (!line || !trailer)
        return VLIB_ERR_BAD_PARAMETER;
    if (line[0] != '#')
        return VLIB_ERR_CHECKSUM_MISMATCH;
    const char *p = line + 1;
    char word[16], sizes[16], positions[16], samples[16];
    if (!vlib::checksumField(&p, word, 15) || strcmp(word, "Rorizudud") != 0 ||
        !vlib::checksumField(&p, sizes, 15) || !vlib::checksumField(&p, positions, 15) ||
        !vlib::checksumField(&p, samples, 15))
        return VLIB_ERR_CHECKSUM_MISMATCH;
    trailer->nSizes = strtol(sizes, nullptr, 10);
    trailer->nPositions = strtol(positions, nullptr, 10);
    trailer->nSamples = strtol(samples, nullptr, 10);
    return 0;
}
