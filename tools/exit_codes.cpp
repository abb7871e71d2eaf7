/*
 * Maps an updater exit status to a short meaning by a linear search of a fixed table. Statuses not
 * in the table, such as 4 or 11, get a default text.
 */
#include "exit_codes.hpp"

namespace vorn {

namespace {

struct ExitCode {
    int status;
    const char *meaning;
};

// The lookup returns the first match, so each status appears once. 255 also stands for an updater
// that returned -1, since the exit status keeps only the low eight bits.
constexpr ExitCode kExitCodes[] = {
    {0, "the update completed; the new system starts at the next boot"},
    {1, "the current directory could not be kept"},
    {2, "the run could not return to the directory it started in"},
    {3, "the patch directory could not be entered"},
    {5, "the system partition could not be mounted at /tmpRoot (network installation)"},
    {6, "the installed system's VERSION is unreadable, incomplete or invalid"},
    {7, "the patch's VERSION is missing, unreadable, incomplete or invalid"},
    {8, "the installed model's identity (\"unique\") cannot be read"},
    {9, "the patch's VERSION has no readable \"unique\""},
    {10, "the patch's build number is not above the installed one"},
    {12, "the patch is built for another model"},
    {13, "a major version below 2 (or out of memory)"},
    {15, "the old boot images could not be saved"},
    {16, "not enough space, or the boot images could not be installed (the log tells which)"},
    {19, "the patch lacks a required boot image, or its bootloader script could not run"},
    {20, "the installed system is too old, or add-on packages the new release drops are installed"},
    {21, "a boot partition could not be mounted, the installed images did not verify, or the "
         "factory partition or the BIOS image failed (the log tells which)"},
    {26, "the new root archive could not be staged on the volume"},
    {61, "the recovery copy of the patch failed on a dual-head model"},
    {62, "precheck: the user must be told something (see /tmp/customized_reason)"},
    {255, "refused command line (or an internal failure reported as -1)"},
};

} // namespace

const char *updaterExitMeaning(int status)
{
    for (const ExitCode &c : kExitCodes)
        if (c.status == status)
            return c.meaning;
    return "not an exit status of the updater";
}

} // namespace vorn
