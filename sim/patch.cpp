/*
 * Builds update patch folders on the build machine and their checksum manifests. writePatchFolder
 * writes VERSION from the layout's keys, a fixed set of files, a copy of the updater, the layout's
 * extra files and optionally an xz-packed root archive. It then lists the folder's regular files,
 * drops the never-listed names and hands the rest to vorn-mkpatch through writeHostManifest.
 * writePatch and writeManifest first turn a scenario directory into its host path.
 */
#include "patch.hpp"
#include "sys.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

namespace sim {

namespace {

// Names a patch carries that its manifest never lists.
const char *const kUnlisted[] = {"hda1.tgz", "indexdb.txz", "vornhdpack_img.txz",
                                 "checksum.vorn", "RedBoot.msys"};

// The regular files of a folder of the build machine, by name.
std::vector<std::string> regularFiles(const std::string &hostDir)
{
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overload, a missing or unreadable folder gives an empty list instead of
    // throwing.
    for (const auto &entry : std::filesystem::directory_iterator(hostDir, ec))
        if (entry.is_regular_file() && !entry.is_symlink())
            names.push_back(entry.path().filename());
    // Sorted so that vorn-mkpatch gets the names in the same order whatever order the directory
    // returns.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

std::string shellQuoted(const std::string &value)
{
    std::string q = "'";
    // Each quote closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : value)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool writeHostManifest(const std::string &hostDir, std::vector<std::string> names, bool trailer)
{
    // Named files always: without names vorn-mkpatch takes the folder for a
    // whole patch and checks it as one.
    if (names.empty()) {
        names = regularFiles(hostDir);
        // The manifest itself is the file being written, so it cannot list itself.
        std::erase(names, "checksum.vorn");
    }
    std::vector<std::string> argv{VORN_MKPATCH_BINARY};
    if (trailer)
        argv.push_back("--trailer");
    argv.push_back(hostDir);
    argv.insert(argv.end(), names.begin(), names.end());
    return detail::runHost(argv) == 0;
}

bool writeManifest(Scenario &s, const std::string &dir, const std::vector<std::string> &names,
                   bool trailer)
{
    return writeHostManifest(s.hostPath(dir), names, trailer);
}

bool writePatchFolder(const std::string &host, const PatchLayout &layout, std::string *err)
{
    std::string version;
    // Each key becomes one line such as majorversion="7".
    for (const auto &[k, v] : layout.version)
        version += k + "=\"" + v + "\"\n";
    const KeyValues files = {
        {"VERSION", version},
        {"zImage", std::string(40000, 'k') + "new kernel\n"},
        {"rd.gz", std::string(30000, 'r') + "new ramdisk\n"},
        {"grub_cksum.vorn", "grub checksum of the new release\n"},
        {"bios.ROM", std::string(8192, '\xA5')},
        {"packages/base.spk", "package set\n"},
        {"indexdb.txz", "index database\n"},
        {"vornhdpack_img.txz", "hardware pack image\n"},
    };
    const std::string updater = layout.updater.empty() ? VORN_UPDATER_BINARY : layout.updater;
    auto content = detail::readFile("/", updater);
    // The && chain skips every later write after the first failure, so errno still names that
    // failure.
    bool ok = detail::makeDirs("/", host) && content &&
              detail::writeFile("/", host + "/updater", *content, 0755);
    // The extra files are written after the fixed ones, so an extra with a fixed name is written
    // last.
    for (const KeyValues *list : {&files, &layout.extra})
        for (const auto &[name, text] : *list)
            ok = ok && detail::writeFile("/", host + "/" + name, text);
    if (!ok) {
        *err = detail::errnoText("write the patch into " + host);
        return false;
    }
    // The tree is staged in .root and removed afterwards, so only hda1.tgz stays in the folder.
    if (layout.rootArchive &&
        detail::runHost({"/bin/sh", "-c",
                         "cd " + shellQuoted(host) +
                             " && mkdir -p .root/etc && echo 'new system' > .root/etc/issue"
                             " && tar -C .root -cf - . | xz -c > hda1.tgz && rm -rf .root"}) != 0) {
        *err = "cannot make the root archive in " + host;
        return false;
    }

    // Listed after every write, so the updater and any extra files are included.
    std::vector<std::string> names = regularFiles(host);
    std::erase_if(names, [&](const std::string &name) {
        const auto same = [&](const std::string &n) { return n == name; };
        return std::any_of(std::begin(kUnlisted), std::end(kUnlisted), same) ||
               std::any_of(layout.unlisted.begin(), layout.unlisted.end(), same);
    });
    if (!writeHostManifest(host, names)) {
        *err = "vorn-mkpatch failed on " + host;
        return false;
    }
    return true;
}

bool writePatch(Scenario &s, const std::string &dir, const PatchLayout &layout, std::string *err)
{
    // Any failure to make the directory is reported through the scenario's own error.
    s.directory(dir);
    if (!s.ok()) {
        *err = s.error();
        return false;
    }
    return writePatchFolder(s.hostPath(dir), layout, err);
}

} // namespace sim
