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

std::string quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

bool writeManifest(Scenario &s, const std::string &dir, const std::vector<std::string> &names,
                   bool trailer)
{
    std::vector<std::string> argv{VORN_MKPATCH_BINARY};
    if (trailer)
        argv.push_back("--trailer");
    argv.push_back(s.hostPath(dir));
    argv.insert(argv.end(), names.begin(), names.end());
    return detail::runHost(argv) == 0;
}

bool writePatch(Scenario &s, const std::string &dir, const PatchLayout &layout, std::string *err)
{
    std::string version;
    for (const auto &[k, v] : layout.version)
        version += k + "=\"" + v + "\"\n";
    s.directory(dir);
    s.file(dir + "/VERSION", version);
    s.file(dir + "/zImage", std::string(40000, 'k') + "new kernel\n");
    s.file(dir + "/rd.gz", std::string(30000, 'r') + "new ramdisk\n");
    s.file(dir + "/grub_cksum.vorn", "grub checksum of the new release\n");
    s.file(dir + "/bios.ROM", std::string(8192, '\xA5'));
    s.file(dir + "/packages/base.spk", "package set\n");
    s.file(dir + "/indexdb.txz", "index database\n");
    s.file(dir + "/vornhdpack_img.txz", "hardware pack image\n");
    for (const auto &[name, content] : layout.extra)
        s.file(dir + "/" + name, content);
    if (layout.updater.empty())
        s.updater(dir + "/updater");
    else
        s.install(layout.updater, dir + "/updater");
    if (!s.ok()) {
        *err = s.error();
        return false;
    }
    const std::string host = s.hostPath(dir);
    if (layout.rootArchive &&
        detail::runHost({"/bin/sh", "-c",
                         "cd " + quoted(host) +
                             " && mkdir -p .root/etc .root/etc.defaults && echo 'new system' > .root/etc/issue"
                             " && cp VERSION .root/etc.defaults/VERSION"
                             " && tar -C .root -cf - . | xz -c > hda1.tgz && rm -rf .root"}) != 0) {
        *err = "cannot make the root archive in " + host;
        return false;
    }

    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(host))
        if (entry.is_regular_file())
            names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    std::erase_if(names, [&](const std::string &name) {
        const auto same = [&](const std::string &n) { return n == name; };
        return std::any_of(std::begin(kUnlisted), std::end(kUnlisted), same) ||
               std::any_of(layout.unlisted.begin(), layout.unlisted.end(), same);
    });
    if (!writeManifest(s, dir, names)) {
        *err = "vorn-mkpatch failed on " + host;
        return false;
    }
    return true;
}

} // namespace sim
