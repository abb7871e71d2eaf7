// The updater's verdict on a patch folder for an appliance, predicted with
// the updater's own inspection code and rules (version records, gate, space
// rules, image table, room on boot partition 2, factory partition steps,
// BIOS image name) and the platform library, on a folder read as someone
// else's input (folder.hpp).
#pragma once

#include "folder.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

// What a finding is: a failure of the updater's run (it stops there when it
// gets that far), an objection of the check's own (the updater would go on,
// but a release build never looks so), a warning, or a note.
enum class Severity { Failure, Objection, Warning, Note };

// One thing found, in the words of a message: which file, which rule, what
// was expected and what was found, and what the updater does about it.
struct Finding {
    Severity severity = Severity::Objection;
    std::string file; // the name in the folder (safe to print), "" for the folder
    std::string rule;
    std::string expected;
    std::string found;
    // A failure's exit status of the updater; -1: it fails, with a status
    // that depends on what a link or special file leads to on the appliance.
    int exitCode = 0;
    char stage = 0;          // the stage letter of that failure
    std::string updaterLine; // what the updater logs then
    int order = 0;           // where in the run the updater meets it
};

// The appliance the patch is meant for: an appliance file (appliance.hpp),
// and options that give or override one fact each. A rule whose fact is
// given by neither is not applied (Report::unapplied); the kind of model and
// the board's revision are otherwise taken to be the common ones
// (Report::assumed).
struct Target {
    std::string applianceFile; // its facts
    std::string installedFile; // its "/etc.defaults/VERSION"
    std::string build;         // or only its build number
    std::string version;       // with build: its major.minor version
    std::string platformFile;  // its "/etc.defaults/vorninfo.conf"
    std::string model;         // its "unique" (over the platform file's)
    std::string revision;      // its hardware revision ("r2" takes "bios_r2.ROM")
    // Model kinds; -1: from the platform or appliance file, else no.
    int emmcBoot = -1, dualHead = -1, usbBox = -1;
    std::optional<uint64_t> systemKiB;      // capacity of its system partition
    std::optional<uint64_t> volumeFreeKiB;  // available space of its data volume
    std::optional<std::string> packages;    // its enabled add-on packages
    std::optional<std::string> grubVersion; // GRUB_VERSION of its factory partition
    std::optional<std::string> boot2;       // its boot partition 2 (Boot2Facts)
};

// A rule the check could not apply for lack of a fact of the appliance.
struct Unapplied {
    std::string rule, needs;
    std::string option, key; // the option and the appliance file's key that give the fact
    int order = 0;           // where in the run the updater applies it
};

// A fact the check took for granted, since nothing gave it.
struct Assumed {
    std::string fact, value, option, key;
};

enum class Verdict { Install, Refuse, Undecided };

struct Report {
    std::vector<Finding> findings;
    std::vector<Unapplied> unapplied;
    std::vector<Assumed> assumed;
    std::string extraMessage;  // what a refusing gate tells the user
    std::string updateLogLine; // what an accepting gate adds to the update log
    std::string targetError;   // the folder or the target could not be read

    // The first failure of the updater's run, nullptr when there is none.
    const Finding *firstFailure() const;
    // The updater's verdict: it refuses the patch at its first failure;
    // without one it installs it, unless a rule was not applied.
    Verdict verdict() const;
    // The updater's exit status: 0 when it installs the patch, the first
    // failure's when it refuses it; -1 when that depends on something the
    // check does not know (a rule not applied before it, what a link leads
    // to, or anything when undecided).
    int updaterExit() const;
    int objections() const;
    // The check's own exit status: 1 refuse, else 3 with objections, else 4
    // undecided, else 0.
    int checkStatus() const;
};

// How far a long piece of work has come (what, done and total bytes).
using Progress = std::function<void(const std::string &what, uint64_t done, uint64_t total)>;

// Checks the patch in folder for target. manifest, when given, stands for
// the folder's "checksum.vorn" (a manifest about to be written).
Report checkPatch(const Folder &folder, const Target &target, const std::string *manifest = nullptr,
                  const Progress &progress = {});

} // namespace vorn
