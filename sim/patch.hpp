// A complete update patch as a release build makes one, written into a
// scenario: boot images, BIOS image, VERSION, root archive, package set,
// index database, hardware pack image, the updater itself, and the checksum
// manifest made by vorn-mkpatch.
#pragma once

#include "scenario.hpp"

#include <string>
#include <vector>

namespace sim {

struct PatchLayout {
    // The patch's VERSION keys.
    KeyValues version = {{"unique", "vorn_x86_ds"},   {"majorversion", "7"},
                         {"minorversion", "2"},        {"buildphase", "1"},
                         {"productversion", "7.2"},    {"buildnumber", "7400"},
                         {"extractsize", "1024"},      {"packageextractsize", "64"},
                         {"indexdbextractsize", "16"}, {"vornhdpackimgextractsize", "16"}};
    bool rootArchive = true;
    // More files of the patch (name, content), listed in the manifest.
    KeyValues extra;
    // Names left out of the manifest.
    std::vector<std::string> unlisted;
    // The updater program the patch carries, a file of the build machine;
    // empty: the one built with the tests.
    std::string updater;
};

// value single-quoted for the shell.
std::string shellQuoted(const std::string &value);

// Writes dir's "checksum.vorn" over the named files of dir (every regular
// file but the manifest when none are named) with vorn-mkpatch, the release
// engineers' tool; with trailer, the sum line closes it.
bool writeManifest(Scenario &s, const std::string &dir, const std::vector<std::string> &names,
                   bool trailer = false);
// The same for a folder of the build machine.
bool writeHostManifest(const std::string &hostDir, std::vector<std::string> names,
                       bool trailer = false);

// Writes the patch into dir (a directory of the root, such as
// "/volume1/upd@te"); false with the reason in *err.
bool writePatch(Scenario &s, const std::string &dir, const PatchLayout &layout, std::string *err);
// Writes the patch into a folder of the build machine (made when missing).
bool writePatchFolder(const std::string &hostDir, const PatchLayout &layout, std::string *err);

} // namespace sim
