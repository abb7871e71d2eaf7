// The updater's verdict on a patch folder, predicted with the updater's own
// inspection code (version records, gate, space rules, image table, BIOS
// image name) and the platform library, on a folder read as someone else's
// input (folder.hpp).
#pragma once

#include "folder.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

enum class Severity { Error, Warning, Note };

// One thing found, in the words of a message: which file, which rule, what
// was expected and what was found, and what the updater does about it.
struct Finding {
    Severity severity = Severity::Error;
    std::string file; // the name in the folder (safe to print), "" for the folder
    std::string rule;
    std::string expected;
    std::string found;
    // The updater's exit status when this is the first failure of its run;
    // 0: the updater itself goes on; -1: it fails, with a status that
    // depends on what a link or special file leads to on the appliance.
    int exitCode = 0;
    char stage = 0;          // the stage letter of that failure
    std::string updaterLine; // what the updater logs then
    int order = 0;           // where in the run the updater meets it
};

// The appliance the patch is meant for. Without an installed system the
// version gate is not applied, without a model the model rule.
struct Target {
    std::string installedFile; // its "/etc.defaults/VERSION"
    std::string build;         // or only its build number
    std::string platformFile;  // its "/etc.defaults/vorninfo.conf"
    std::string model;         // its "unique" (over the platform file's)
    std::string revision;      // its hardware revision ("r2" takes "bios_r2.ROM")
    // Model kinds; -1: from the platform file, else no.
    int emmcBoot = -1, dualHead = -1, usbBox = -1;
    std::optional<uint64_t> systemKiB;     // capacity of its system partition
    std::optional<uint64_t> volumeFreeKiB; // free space of its data volume
};

struct Report {
    std::vector<Finding> findings;
    bool gateApplied = false;  // the version gate was applied
    bool modelApplied = false; // the model rule was applied
    std::string extraMessage;  // what a refusing gate tells the user
    std::string updateLogLine; // what an accepting gate adds to the update log
    std::string targetError;   // the target itself could not be read

    bool hasErrors() const;
    // The first failure of the updater's run among the errors: its finding,
    // or nullptr when the updater would not refuse over any of them.
    const Finding *firstFailure() const;
};

// Checks the patch in folder for target. manifest, when given, stands for
// the folder's "checksum.vorn" (a manifest about to be written).
Report checkPatch(const Folder &folder, const Target &target, const std::string *manifest = nullptr);

} // namespace vorn
