// vorn-mkpatch: writes the checksum manifest "checksum.vorn" of a patch
// folder (or of named files of any folder of images), one entry per file in
// the form the appliance verifies:
//   <checksum> <size> <name> <size + sample position> <sample sum>
// optionally closed by "#Rorizudud <sizes> <position fields> <sample sums>".
// --check predicts the updater's verdict on a patch folder; --verify checks
// any folder against its manifest by the library's rules.
#include "exit_codes.hpp"
#include "folder.hpp"
#include "manifest.hpp"
#include "patch_check.hpp"

#include <json-c/json.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr char kManifest[] = VLIB_CHECKSUM_MANIFEST;

int usage(FILE *to, int status)
{
    fputs("usage: vorn-mkpatch [--trailer] [TARGET...] DIR\n"
          "       vorn-mkpatch [--trailer] DIR FILE...\n"
          "       vorn-mkpatch --check [--json] [TARGET...] DIR\n"
          "       vorn-mkpatch --verify DIR\n"
          "Writes DIR/checksum.vorn. Given no FILE, DIR is a patch: every regular file but\n"
          "checksum.vorn is listed, and nothing is written unless the patch passes --check.\n"
          "Given FILEs (names in DIR), only they are listed, in any folder of images.\n"
          "  --trailer            close the manifest with the \"#Rorizudud\" sums line\n"
          "  --check              predict the updater's verdict on the patch DIR: every finding\n"
          "                       with its file, rule, what was expected and what was found;\n"
          "                       exit 0 only when the updater would install it\n"
          "  --json               --check's report as one JSON object on standard output\n"
          "  --verify             verify DIR against its checksum.vorn as the library does,\n"
          "                       printing what each entry expects and what was found\n"
          "TARGET, the appliance the patch is for (without one, the version gate and the\n"
          "model rule are not applied):\n"
          "  --installed FILE     its /etc.defaults/VERSION (the installed system)\n"
          "  --build N            or only its build number (version 7.0)\n"
          "  --model UNIQUE       its model identity, \"unique\" of /etc.defaults/vorninfo.conf\n"
          "  --platform FILE      its /etc.defaults/vorninfo.conf: the model and its kind\n"
          "  --revision REV       its board's hardware revision (r2 takes bios_r2.ROM)\n"
          "  --emmc, --dual-head, --usb-box\n"
          "                       the kind of model (over the platform file's keys)\n"
          "  --system-size KIB    capacity of its system partition\n"
          "  --volume-free KIB    free space of its data volume\n"
          "See vorn-patch(5) for what a patch holds and vorn-mkpatch(1) for the rules.\n",
          to);
    return status;
}

int fail(const std::string &what)
{
    fprintf(stderr, "vorn-mkpatch: %s\n", what.c_str());
    return 1;
}

int usageError(const std::string &what)
{
    fail(what);
    return usage(stderr, 2);
}

struct Sums {
    long sizes = 0, positions = 0, samples = 0;
};

// Appends the entry line of name to text.
int entry(const vorn::Folder &folder, const std::string &name, std::string *text, Sums *sums)
{
    const std::string shown = vorn::safeText(folder.path() + "/" + name);
    vorn::PosixCrc crc;
    std::string why;
    if (!folder.checksum(name, &crc, &why))
        return fail(shown + ": " + why);
    long pos = -1, sum, size;
    if (int rc = folder.sample(name, &pos, &sum, &size); rc != 0) {
        char code[16];
        snprintf(code, sizeof code, "0x%04X", rc);
        return fail(shown + ": cannot take its sample (code " + code + ")");
    }
    if (static_cast<uint64_t>(size) != crc.length())
        return fail(shown + ": changed while it was read");
    char line[512];
    snprintf(line, sizeof line, "%u %ld %s %ld %ld\n", crc.finish(), size, name.c_str(), size + pos,
             sum);
    *text += line;
    sums->sizes += size;
    sums->positions += size + pos;
    sums->samples += sum;
    return 0;
}

// A name the manifest can hold, of a regular file directly in the folder.
int checkName(const vorn::Folder &folder, const std::string &name)
{
    const std::string shown = vorn::safeText(name), dir = vorn::safeText(folder.path());
    if (name.empty() || name.find('/') != std::string::npos)
        return fail("expected the name of a file inside " + dir + ", found '" + shown + "'");
    if (name.find_first_of(" \t\n") != std::string::npos)
        return fail("expected a file name without blanks (the manifest separates its fields by "
                    "blanks), found '" + shown + "'");
    if (name == kManifest)
        return fail("expected an image file to list, found the manifest " + name + " itself");
    std::string why;
    const std::optional<struct stat> st = folder.look(name, &why);
    if (!st)
        return fail(dir + "/" + shown + ": expected a regular file, found nothing (" + why + ")");
    if (!S_ISREG(st->st_mode))
        return fail(dir + "/" + shown + ": expected a regular file, found " +
                    vorn::kindOf(st->st_mode));
    return 0;
}

int writeManifest(const vorn::Folder &folder, const std::string &text)
{
    const std::string path = folder.path() + "/" + kManifest;
    vlib::Replacement out;
    if (!out.begin(path.c_str(), 0644))
        return fail(vorn::safeText(path) + ": cannot create it: " + strerror(errno));
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = write(out.fd(), text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(vorn::safeText(path) + ": cannot write it: " + strerror(errno));
        at += static_cast<size_t>(n);
    }
    if (!out.commit())
        return fail(vorn::safeText(path) + ": cannot write it: " + strerror(errno));
    return 0;
}

// ---- the patch check's report ----------------------------------------------

const char *severityName(vorn::Severity s)
{
    return s == vorn::Severity::Error ? "error" : s == vorn::Severity::Warning ? "warning" : "note";
}

void printFinding(const vorn::Finding &f)
{
    std::string line = std::string(severityName(f.severity)) + ": ";
    line += (f.file.empty() ? std::string("(folder)") : f.file) + ": " + f.rule + ": ";
    if (f.expected.empty())
        line += f.found;
    else
        line += "expected " + f.expected + "; found " + f.found;
    if (f.exitCode > 0)
        line += " [updater: exit " + std::to_string(f.exitCode) + " in stage " + f.stage +
                (f.updaterLine.empty() ? "" : ", \"" + f.updaterLine + "\"") + "]";
    else if (f.exitCode < 0)
        line += " [updater: fails, with a status that depends on what it leads to]";
    printf("%s\n", line.c_str());
}

// The verdict in a sentence; *exitCode the updater's predicted status (-1
// unknown).
std::string verdict(const vorn::Report &r, int *exitCode)
{
    const vorn::Finding *first = r.firstFailure();
    *exitCode = first ? first->exitCode : 0;
    if (!first && !r.hasErrors())
        return "the updater would install this patch";
    if (!first)
        return "refused: the updater itself would install it, but the errors above make a patch "
               "that is not what a release build gives";
    if (first->exitCode < 0)
        return "the updater would refuse it at " + first->file +
               ", with a status that depends on what that object leads to";
    return "the updater would refuse it: exit " + std::to_string(first->exitCode) + " in stage " +
           first->stage + " (" + vorn::updaterExitMeaning(first->exitCode) + ")";
}

void printReport(const vorn::Report &r)
{
    for (const vorn::Finding &f : r.findings)
        printFinding(f);
    if (!r.updateLogLine.empty())
        printf("note: the update log would read \"%s\"\n", vorn::safeText(r.updateLogLine).c_str());
    if (!r.gateApplied)
        printf("note: the version gate, the model rule and the space rules were not applied: they "
               "need a readable VERSION and a target (--installed or --build)\n");
    else if (!r.modelApplied)
        printf("note: without --model or --platform the model rule was not applied\n");
    int code;
    printf("verdict: %s\n", verdict(r, &code).c_str());
}

void set(json_object *o, const char *key, const std::string &value)
{
    json_object_object_add(o, key, json_object_new_string(value.c_str()));
}

void printJson(const std::string &dir, const vorn::Report &r)
{
    json_object *root = json_object_new_object();
    set(root, "folder", vorn::safeText(dir));
    int code;
    const std::string says = verdict(r, &code);
    set(root, "verdict", r.hasErrors() ? "refuse" : "install");
    json_object_object_add(root, "updater_exit", code < 0 ? nullptr : json_object_new_int(code));
    set(root, "summary", says);
    json_object_object_add(root, "gate_applied", json_object_new_boolean(r.gateApplied));
    json_object_object_add(root, "model_applied", json_object_new_boolean(r.modelApplied));
    if (!r.extraMessage.empty())
        set(root, "extramsg", vorn::safeText(r.extraMessage));
    if (!r.updateLogLine.empty())
        set(root, "update_log", vorn::safeText(r.updateLogLine));
    json_object *list = json_object_new_array();
    for (const vorn::Finding &f : r.findings) {
        json_object *o = json_object_new_object();
        set(o, "severity", severityName(f.severity));
        set(o, "file", f.file);
        set(o, "rule", f.rule);
        set(o, "expected", f.expected);
        set(o, "found", f.found);
        if (f.exitCode != 0) {
            json_object_object_add(o, "updater_exit",
                                   f.exitCode < 0 ? nullptr : json_object_new_int(f.exitCode));
            set(o, "stage", std::string(1, f.stage));
            set(o, "updater_log", f.updaterLine);
        }
        json_object_array_add(list, o);
    }
    json_object_object_add(root, "findings", list);
    printf("%s\n", json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY |
                                                            JSON_C_TO_STRING_NOSLASHESCAPE));
    json_object_put(root);
}

// ---- the command line ------------------------------------------------------

bool number(const std::string &text, uint64_t *out)
{
    char *end;
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || text[0] == '-')
        return false;
    *out = v;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // The updater's routines log what they find; that is for the appliance's
    // log, not the build machine's.
    setlogmask(LOG_MASK(LOG_DEBUG));

    bool trailer = false, checking = false, verifying = false, json = false, targeted = false;
    vorn::Target target;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string opt = argv[i], value;
        const size_t eq = opt.find('=');
        if (eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt.resize(eq);
        }
        auto take = [&](std::string *to) {
            if (eq == std::string::npos) {
                if (i + 1 >= argc)
                    return false;
                value = argv[++i];
            }
            *to = value;
            targeted = true;
            return !value.empty() && value.find('\n') == std::string::npos;
        };
        auto takeKiB = [&](std::optional<uint64_t> *to) {
            std::string text;
            uint64_t v;
            if (!take(&text) || !number(text, &v))
                return false;
            *to = v;
            return true;
        };
        bool ok = true;
        if (opt == "--trailer")
            trailer = true;
        else if (opt == "--check")
            checking = true;
        else if (opt == "--verify")
            verifying = true;
        else if (opt == "--json")
            json = true;
        else if (opt == "-h" || opt == "--help")
            return usage(stdout, 0);
        else if (opt == "--installed")
            ok = take(&target.installedFile);
        else if (opt == "--build") {
            uint64_t n;
            ok = take(&target.build) && number(target.build, &n) && n > 0 && n < 100000000;
        } else if (opt == "--model")
            ok = take(&target.model);
        else if (opt == "--platform")
            ok = take(&target.platformFile);
        else if (opt == "--revision")
            ok = take(&target.revision);
        else if (opt == "--emmc")
            target.emmcBoot = 1, targeted = true;
        else if (opt == "--dual-head")
            target.dualHead = 1, targeted = true;
        else if (opt == "--usb-box")
            target.usbBox = 1, targeted = true;
        else if (opt == "--system-size")
            ok = takeKiB(&target.systemKiB);
        else if (opt == "--volume-free")
            ok = takeKiB(&target.volumeFreeKiB);
        else
            return usageError("expected an option of the usage below or DIR, found the option '" +
                              vorn::safeText(argv[i]) + "'");
        if (!ok)
            return usageError("expected a value for " + opt + ", found '" + vorn::safeText(value) +
                              "'");
    }
    if (i == argc)
        return usageError("expected a directory, found no arguments");
    if ((checking || verifying) && i + 1 != argc)
        return usageError("expected --check or --verify with DIR alone, found more arguments");
    if (checking + verifying > 1 || ((checking || verifying) && trailer) || (json && !checking) ||
        (verifying && targeted))
        return usageError("expected one of the forms below, found options that do not go together");
    if (!target.installedFile.empty() && !target.build.empty())
        return usageError("expected --installed or --build, found both");
    if (i + 1 != argc && targeted)
        return usageError("expected TARGET options only with a patch (DIR alone)");

    std::string dir = argv[i++];
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    vorn::Folder folder;
    std::string why;
    if (!folder.open(dir, &why)) {
        fail(vorn::safeText(dir) + ": " + why);
        return checking ? 2 : 1;
    }
    if (verifying)
        return vorn::verifyFolder(folder);
    if (checking) {
        const vorn::Report r = vorn::checkPatch(folder, target);
        if (!r.targetError.empty()) {
            fail(vorn::safeText(r.targetError));
            return 2;
        }
        if (json)
            printJson(dir, r);
        else
            printReport(r);
        return r.hasErrors() ? 1 : 0;
    }

    std::vector<std::string> names(argv + i, argv + argc);
    const bool patch = names.empty();
    if (patch) {
        std::vector<vorn::FolderEntry> entries;
        if (!folder.list(&entries, &why))
            return fail(vorn::safeText(dir) + ": " + why);
        for (const vorn::FolderEntry &e : entries)
            if (S_ISREG(e.st.st_mode) && e.name != kManifest)
                names.push_back(e.name);
        if (names.empty())
            return fail(vorn::safeText(dir) + ": expected at least one regular file besides " +
                        kManifest + ", found none");
    }
    for (const std::string &name : names)
        if (checkName(folder, name) != 0)
            return 1;

    srandom(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
    std::string text;
    Sums sums;
    for (const std::string &name : names)
        if (entry(folder, name, &text, &sums) != 0)
            return 1;
    if (trailer)
        text += "#Rorizudud " + std::to_string(sums.sizes) + " " + std::to_string(sums.positions) +
                " " + std::to_string(sums.samples) + "\n";
    if (patch) {
        // Never a manifest that the check refuses.
        const vorn::Report r = vorn::checkPatch(folder, target, &text);
        if (!r.targetError.empty())
            return fail(vorn::safeText(r.targetError));
        if (r.hasErrors()) {
            printReport(r);
            return fail(vorn::safeText(dir) + ": " + kManifest +
                        " not written: the patch does not pass the check (above)");
        }
    }
    return writeManifest(folder, text);
}
