// vorn-mkpatch: writes the checksum manifest "checksum.vorn" of a patch
// folder (or of named files of any folder of images), one entry per file in
// the form the appliance verifies:
//   <checksum> <size> <name> <size + sample position> <sample sum>
// optionally closed by "#Rorizudud <sizes> <position fields> <sample sums>".
// --check predicts the updater's verdict on a patch folder; --verify checks
// any folder against its manifest by the library's rules.
#include "appliance.hpp"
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

// The manifest's file name as the library defines it; it is used to skip the manifest when a patch
// is listed and to name the written file.
constexpr char kManifest[] = VLIB_CHECKSUM_MANIFEST;

int usage(FILE *to, int status)
{
    // The one %s shows vorn::kDefaultInstalledVersion as the default for --version.
    fprintf(to,
            "usage: vorn-mkpatch [--trailer] [TARGET...] DIR\n"
            "       vorn-mkpatch [--trailer] DIR FILE...\n"
            "       vorn-mkpatch --check [--json] [TARGET...] DIR\n"
            "       vorn-mkpatch --verify DIR\n"
            "Writes DIR/checksum.vorn. Given no FILE, DIR is a patch: every regular file but\n"
            "checksum.vorn is listed, and nothing is written when the check finds that the\n"
            "updater would refuse the patch or objects to it.\n"
            "Given FILEs (names in DIR), only they are listed, in any folder of images.\n"
            "  --trailer            close the manifest with the \"#Rorizudud\" sums line\n"
            "  --check              predict the updater's verdict on the patch DIR for TARGET:\n"
            "                       every finding with its file, rule, what was expected and\n"
            "                       what was found, the rules it could not apply, the verdict.\n"
            "                       It reads every file of DIR: VERSION, the manifest and the\n"
            "                       small files whole, each image the updater verifies (for\n"
            "                       its checksum), and hda1.tgz through /usr/bin/xz up to its\n"
            "                       extractsize, which takes longest (about as long as\n"
            "                       \"xz -t\"; progress on standard error). Exit 0: the updater\n"
            "                       would install it; 1: it would refuse it; 3: it would install\n"
            "                       it, but the check objects; 4: undecided, for lack of a fact\n"
            "  --json               --check's report as one JSON object (see vorn-mkpatch(1))\n"
            "  --verify             verify DIR against its checksum.vorn as the library does,\n"
            "                       printing what each entry expects and what was found\n"
            "TARGET, the appliance the patch is for; a rule whose fact is not given is not\n"
            "applied, and the check says which and what gives it:\n"
            "  --appliance FILE     its facts in one file (vorn-mkpatch(1) tells how to make it\n"
            "                       on an appliance; \"vornsim facts\" writes a simulated one's);\n"
            "                       each option below gives or overrides one fact\n"
            "  --installed FILE     its /etc.defaults/VERSION (the installed system)\n"
            "  --build N            or only its build number\n"
            "  --version M.m        its installed version, with --build [%s]\n"
            "  --model UNIQUE       its model identity, \"unique\" of /etc.defaults/vorninfo.conf\n"
            "  --platform FILE      its /etc.defaults/vorninfo.conf: the model and its kind\n"
            "  --revision REV       its board's hardware revision (r2 takes bios_r2.ROM)\n"
            "  --emmc, --dual-head, --usb-box\n"
            "                       the kind of model (over the platform file's keys)\n"
            "  --system-size KIB    capacity of its system partition\n"
            "  --volume-free KIB    KiB available on its data volume, before the patch is there\n"
            "  --packages LIST      its enabled add-on packages (directory names separated by\n"
            "                       commas), or none\n"
            "  --grub-version N     GRUB_VERSION of its factory partition's GRUB_VER, or none\n"
            "  --boot2 'TYPE BLOCK_SIZE FREE_BLOCKS NAME=BYTES...'\n"
            "                       its boot partition 2: file system type, block size, free\n"
            "                       blocks, and the bytes each file of its root takes\n"
            "See vorn-patch(5) for what a patch holds and vorn-mkpatch(1) for the rules.\n",
            vorn::kDefaultInstalledVersion);
    // Returns the status it is given, so a caller can return usage(...) directly: 0 for --help, 2
    // after a usage error.
    return status;
}

int fail(const std::string &what)
{
    fprintf(stderr, "vorn-mkpatch: %s\n", what.c_str());
    // Always 1, so a caller can return fail(...) as its exit status.
    return 1;
}

int usageError(const std::string &what)
{
    fail(what);
    // A usage error prints its reason, then the usage on standard error, and gives status 2.
    return usage(stderr, 2);
}

// Running totals for the trailer; each entry adds its size, its position field and its sample sum.
struct Sums {
    long sizes = 0, positions = 0, samples = 0;
};

// Appends the entry line of name to text.
int entry(const vorn::Folder &folder, const std::string &name, std::string *text, Sums *sums)
{
    const std::string shown = vorn::safeText(folder.path() + "/" + name);
    vorn::PosixCrc crc;
    std::string why;
    // The whole file is read for its cksum value and length before the sample is taken, and a read
    // failure stops the whole run.
    if (!folder.checksum(name, &crc, &why))
        return fail(shown + ": " + why);
    // pos starts at -1 and is passed by pointer; whatever sample leaves in it becomes the position
    // field once the size is added.
    long pos = -1, sum, size;
    if (int rc = folder.sample(name, &pos, &sum, &size); rc != 0) {
        char code[16];
        snprintf(code, sizeof code, "0x%04X", rc);
        return fail(shown + ": cannot take its sample (code " + code + ")");
    }
    // If the size the sample saw differs from the byte count the checksum read, the file changed
    // between the two passes, and no entry is written.
    if (static_cast<uint64_t>(size) != crc.length())
        return fail(shown + ": changed while it was read");
    char line[512];
    // The line holds the checksum, size, name, position field and sample sum. With size 100 and
    // pos 7, the fourth field is 107.
    snprintf(line, sizeof line, "%u %ld %s %ld %ld\n", crc.finish(), size, name.c_str(), size + pos,
             sum);
    *text += line;
    sums->sizes += size;
    // The positions sum adds the written field, size + pos, not pos alone, because verification
    // adds each entry's field as it stands.
    sums->positions += size + pos;
    sums->samples += sum;
    return 0;
}

// A name the manifest can hold, of a regular file directly in the folder.
int checkName(const vorn::Folder &folder, const std::string &name)
{
    const std::string shown = vorn::safeText(name), dir = vorn::safeText(folder.path());
    // Rejects an empty name, or one with a slash, because entries name files directly in the
    // folder.
    if (name.empty() || name.find('/') != std::string::npos)
        return fail("expected the name of a file inside " + dir + ", found '" + shown + "'");
    // A space, tab or newline would split the entry's fields or end its line.
    if (name.find_first_of(" \t\n") != std::string::npos)
        return fail("expected a file name without blanks (the manifest separates its fields by "
                    "blanks), found '" + shown + "'");
    // The manifest is never one of its own entries.
    if (name == kManifest)
        return fail("expected an image file to list, found the manifest " + name + " itself");
    std::string why;
    // Only a name whose mode is a regular file passes; a missing name or any other kind stops the
    // run with status 1.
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
    // The text goes to the descriptor that begin opened, with mode 0644, and commit runs only
    // after every byte is written. An error before that returns without a commit.
    if (!out.begin(path.c_str(), 0644))
        return fail(vorn::safeText(path) + ": cannot create it: " + strerror(errno));
    for (size_t at = 0; at < text.size();) {
        const ssize_t n = write(out.fd(), text.data() + at, text.size() - at);
        // An interrupted write is retried from the same offset. A zero return is treated as a
        // failure, so the loop cannot spin.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(vorn::safeText(path) + ": cannot write it: " + strerror(errno));
        // A partial write advances the offset, and the rest is written on the next pass.
        at += static_cast<size_t>(n);
    }
    if (!out.commit())
        return fail(vorn::safeText(path) + ": cannot write it: " + strerror(errno));
    return 0;
}

// ---- the patch check's report ----------------------------------------------

const char *severityName(vorn::Severity s)
{
    // Note, and any value outside the four named, falls through to "note".
    switch (s) {
    case vorn::Severity::Failure:
        return "failure";
    case vorn::Severity::Objection:
        return "objection";
    case vorn::Severity::Warning:
        return "warning";
    case vorn::Severity::Note:
        break;
    }
    return "note";
}

const char *verdictName(vorn::Verdict v)
{
    // Any verdict other than Install or Refuse is named undecided.
    return v == vorn::Verdict::Install ? "install" : v == vorn::Verdict::Refuse ? "refuse" : "undecided";
}

void printFinding(const vorn::Finding &f)
{
    std::string line = std::string(severityName(f.severity)) + ": ";
    // A finding with no file concerns the folder as a whole.
    line += (f.file.empty() ? std::string("(folder)") : f.file) + ": " + f.rule + ": ";
    // Without an expected value, only what was found is shown.
    if (f.expected.empty())
        line += f.found;
    else
        line += "expected " + f.expected + "; found " + f.found;
    // A failure shows the updater's exit and stage only when its exit code is positive; any other
    // failure says the status depends on what follows it.
    if (f.severity == vorn::Severity::Failure && f.exitCode > 0)
        line += " [updater: exit " + std::to_string(f.exitCode) + " in stage " + f.stage +
                (f.updaterLine.empty() ? "" : ", \"" + f.updaterLine + "\"") + "]";
    else if (f.severity == vorn::Severity::Failure)
        line += " [updater: fails, with a status that depends on what it leads to]";
    printf("%s\n", line.c_str());
}

// The verdict in a sentence.
std::string verdict(const vorn::Report &r)
{
    // first is dereferenced only on the refuse path; the Install and Undecided cases return before
    // it is used.
    const vorn::Finding *first = r.firstFailure();
    if (r.verdict() == vorn::Verdict::Install)
        return "the updater would install this patch";
    if (r.verdict() == vorn::Verdict::Undecided)
        return "undecided: no rule applied refuses the patch, but the updater may refuse it by a "
               "rule not applied (above)";
    // A negative exit code on the first failure means no fixed status can be named.
    if (first->exitCode < 0)
        return "the updater would refuse it at " + first->file +
               ", with a status that depends on what that object leads to";
    std::string says = "the updater would refuse it: exit " + std::to_string(first->exitCode) +
                       " in stage " + first->stage + " (" + vorn::updaterExitMeaning(first->exitCode) + ")";
    // A negative overall updater exit means a rule that was not applied could refuse the patch
    // earlier, so the sentence is hedged.
    if (r.updaterExit() < 0)
        says += ", unless a rule not applied (above) refuses it first";
    return says;
}

std::string givenBy(const std::string &option, const std::string &key)
{
    // For example, option "--model" with key "unique" gives "--model, or unique in --appliance".
    return option + ", or " + key + " in --appliance";
}

void printReport(const vorn::Report &r)
{
    // Findings come first, then the expected update-log line, the assumed facts and the rules not
    // applied, then the verdict. The objection count is printed only when nonzero, since
    // objections make the check refuse even an installable patch.
    for (const vorn::Finding &f : r.findings)
        printFinding(f);
    if (!r.updateLogLine.empty())
        printf("note: the update log would read \"%s\"\n", vorn::safeText(r.updateLogLine).c_str());
    for (const vorn::Assumed &a : r.assumed)
        printf("assumed: %s: %s (%s)\n", a.fact.c_str(), a.value.c_str(), givenBy(a.option, a.key).c_str());
    for (const vorn::Unapplied &u : r.unapplied)
        printf("not applied: %s: needs %s (%s)\n", u.rule.c_str(), u.needs.c_str(),
               givenBy(u.option, u.key).c_str());
    printf("verdict: %s\n", verdict(r).c_str());
    if (const int n = r.objections())
        printf("objections: %d: the check refuses the patch all the same (the objection lines above)\n", n);
}

void set(json_object *o, const char *key, const std::string &value)
{
    json_object_object_add(o, key, json_object_new_string(value.c_str()));
}

// value, or null when it is empty.
void setText(json_object *o, const char *key, const std::string &value)
{
    // An empty value is stored as JSON null rather than an empty string.
    json_object_object_add(o, key, value.empty() ? nullptr : json_object_new_string(value.c_str()));
}

void printJson(const std::string &dir, const vorn::Report &r)
{
    json_object *root = json_object_new_object();
    json_object_object_add(root, "schema", json_object_new_int(1));
    set(root, "folder", vorn::safeText(dir));
    set(root, "verdict", verdictName(r.verdict()));
    // code is the updater's exit for the whole patch. first is looked up only when code is
    // positive, so stage and updater_log are null otherwise.
    const int code = r.updaterExit();
    const vorn::Finding *first = code > 0 ? r.firstFailure() : nullptr;
    // A negative code becomes null, while zero is kept as 0.
    json_object_object_add(root, "updater_exit", code < 0 ? nullptr : json_object_new_int(code));
    // The stage is one character, written as a one-letter string.
    setText(root, "stage", first ? std::string(1, first->stage) : "");
    json_object_object_add(root, "updater_log", first ? json_object_new_string(first->updaterLine.c_str()) : nullptr);
    setText(root, "meaning", code < 0 ? "" : vorn::updaterExitMeaning(code));
    set(root, "summary", verdict(r));
    json_object_object_add(root, "objections", json_object_new_int(r.objections()));
    json_object_object_add(root, "check_exit", json_object_new_int(r.checkStatus()));
    json_object *list = json_object_new_array();
    for (const vorn::Unapplied &u : r.unapplied) {
        json_object *o = json_object_new_object();
        set(o, "rule", u.rule);
        set(o, "needs", u.needs);
        set(o, "option", u.option);
        set(o, "key", u.key);
        json_object_array_add(list, o);
    }
    json_object_object_add(root, "unapplied", list);
    list = json_object_new_array();
    for (const vorn::Assumed &a : r.assumed) {
        json_object *o = json_object_new_object();
        set(o, "fact", a.fact);
        set(o, "value", a.value);
        set(o, "option", a.option);
        set(o, "key", a.key);
        json_object_array_add(list, o);
    }
    json_object_object_add(root, "assumed", list);
    // Free-form texts pass through safeText and are null when that leaves them empty.
    setText(root, "extramsg", vorn::safeText(r.extraMessage));
    setText(root, "update_log", vorn::safeText(r.updateLogLine));
    list = json_object_new_array();
    for (const vorn::Finding &f : r.findings) {
        json_object *o = json_object_new_object();
        set(o, "severity", severityName(f.severity));
        set(o, "file", f.file);
        set(o, "rule", f.rule);
        set(o, "expected", f.expected);
        set(o, "found", f.found);
        const bool failure = f.severity == vorn::Severity::Failure;
        // Within a finding, updater_exit is a number only for a failure with a positive code;
        // stage and updater_log are strings for every failure and null for other severities.
        json_object_object_add(o, "updater_exit",
                               failure && f.exitCode > 0 ? json_object_new_int(f.exitCode) : nullptr);
        json_object_object_add(o, "stage", failure ? json_object_new_string(std::string(1, f.stage).c_str())
                                                   : nullptr);
        json_object_object_add(o, "updater_log", failure ? json_object_new_string(f.updaterLine.c_str()) : nullptr);
        json_object_array_add(list, o);
    }
    json_object_object_add(root, "findings", list);
    // Pretty-printed with slashes unescaped. The string belongs to root, so it is printed before
    // root is released.
    printf("%s\n", json_object_to_json_string_ext(root, JSON_C_TO_STRING_PRETTY |
                                                            JSON_C_TO_STRING_NOSLASHESCAPE));
    // Releasing root frees every object added under it.
    json_object_put(root);
}

// How far the unpacking has come, on standard error: redrawn in place on a
// terminal, else a line at every 64 MiB.
class ProgressLine {
public:
    void operator()(const std::string &what, uint64_t done, uint64_t total)
    {
        // Steps of 8 MiB on a terminal and 64 MiB otherwise.
        const uint64_t step = tty_ ? 8 << 20 : 64 << 20;
        // Draws only when done has crossed into a new multiple of the step since the last draw. On
        // a terminal, going from 7 to 9 MiB crosses 8 MiB and draws; going from 9 to 15 MiB does
        // not.
        if (done / step == shown_ / step)
            return;
        shown_ = done;
        // Amounts are whole MiB, rounded down, and the total is left out when it is zero.
        std::string text = "vorn-mkpatch: unpacking " + what + ": " + std::to_string(done >> 20);
        if (total > 0)
            text += " of " + std::to_string(total >> 20);
        text += " MiB";
        // On a terminal a carriage return redraws the same line; elsewhere each report is a line
        // of its own.
        fprintf(stderr, tty_ ? "\r%s" : "%s\n", text.c_str());
        drawn_ = true;
    }
    ~ProgressLine()
    {
        // Ends a redrawn line so that later output starts on a new line.
        if (tty_ && drawn_)
            fputc('\n', stderr);
    }

private:
    // Decided once, when the object is made.
    const bool tty_ = isatty(STDERR_FILENO) != 0;
    uint64_t shown_ = 0;
    bool drawn_ = false;
};

} // namespace

int main(int argc, char **argv)
{
    // The updater's routines log what they find; that is for the appliance's
    // log, not the build machine's.
    setlogmask(LOG_MASK(LOG_DEBUG));

    bool trailer = false, checking = false, verifying = false, json = false, targeted = false;
    vorn::Target target;
    // i is shared with the lambdas, which move it past a value taken from the next argument. The
    // loop ends at the first argument not starting with '-', which is DIR.
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string opt = argv[i], value;
        const size_t eq = opt.find('=');
        // "--opt=value" splits into option and value; without '=', a value comes from the next
        // argument.
        if (eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt.resize(eq);
        }
        auto take = [&](std::string *to) {
            // Without '=', a missing next argument fails the option; with '=', value already holds
            // the text after it.
            if (eq == std::string::npos) {
                if (i + 1 >= argc)
                    return false;
                value = argv[++i];
            }
            *to = value;
            // Every option that takes a value marks the run as targeted, --appliance included,
            // even when the value is then rejected.
            targeted = true;
            // The value is stored first; an empty value or one containing a newline then fails the
            // option.
            return !value.empty() && value.find('\n') == std::string::npos;
        };
        auto takeText = [&](std::optional<std::string> *to) {
            std::string text;
            if (!take(&text))
                return false;
            *to = text;
            return true;
        };
        auto takeKiB = [&](std::optional<uint64_t> *to) {
            std::string text;
            uint64_t v;
            // A KiB value must parse as a count, or the option fails.
            if (!take(&text) || !vorn::parseCount(text, &v))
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
        else if (opt == "--appliance")
            ok = take(&target.applianceFile);
        else if (opt == "--installed")
            ok = take(&target.installedFile);
        else if (opt == "--build") {
            uint64_t n;
            // A build must be a count from 1 to 99999999.
            ok = take(&target.build) && vorn::parseCount(target.build, &n) && n > 0 && n < 100000000;
        } else if (opt == "--version") {
            // A version only has to contain a dot, as M.m does.
            ok = take(&target.version) && target.version.find('.') != std::string::npos;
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
        else if (opt == "--packages")
            ok = takeText(&target.packages);
        else if (opt == "--grub-version")
            ok = takeText(&target.grubVersion);
        else if (opt == "--boot2")
            ok = takeText(&target.boot2);
        else
            return usageError("expected an option of the usage below or DIR, found the option '" +
                              vorn::safeText(argv[i]) + "'");
        // The kind flags above take no value but still count as target options. value holds
        // whatever was given, and is empty when the option came last without one.
        if (!ok)
            return usageError("expected a value for " + opt + ", found '" + vorn::safeText(value) +
                              "'");
    }
    if (i == argc)
        return usageError("expected a directory, found no arguments");
    // --check and --verify take DIR alone, with no FILE names.
    if ((checking || verifying) && i + 1 != argc)
        return usageError("expected --check or --verify with DIR alone, found more arguments");
    // checking + verifying adds two bools, giving 2 when both are set. The check also rejects
    // --trailer with either of them, --json without --check, and target options with --verify.
    if (checking + verifying > 1 || ((checking || verifying) && trailer) || (json && !checking) ||
        (verifying && targeted))
        return usageError("expected one of the forms below, found options that do not go together");
    if (!target.installedFile.empty() && !target.build.empty())
        return usageError("expected --installed or --build, found both");
    // With FILE names the run lists only those files, and no target applies.
    if (i + 1 != argc && targeted)
        return usageError("expected TARGET options only with a patch (DIR alone)");

    std::string dir = argv[i++];
    // Trailing slashes are dropped so that paths join with one slash; "//" becomes "/", and "/"
    // itself stays.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    vorn::Folder folder;
    std::string why;
    if (!folder.open(dir, &why)) {
        fail(vorn::safeText(dir) + ": " + why);
        // --check reports a folder it cannot open with 2; the other forms use 1.
        return checking ? 2 : 1;
    }
    if (verifying)
        return vorn::verifyFolder(folder);
    if (checking) {
        ProgressLine line;
        // No manifest text is passed here, unlike the write path below; unpacking progress goes to
        // line.
        const vorn::Report r = vorn::checkPatch(
            folder, target, nullptr,
            [&line](const std::string &what, uint64_t done, uint64_t total) { line(what, done, total); });
        // A target error exits 2 before any report is printed.
        if (!r.targetError.empty()) {
            fail(vorn::safeText(r.targetError));
            return 2;
        }
        if (json)
            printJson(dir, r);
        else
            printReport(r);
        // The exit status comes from the report, not from the printing.
        return r.checkStatus();
    }

    std::vector<std::string> names(argv + i, argv + argc);
    const bool patch = names.empty();
    if (patch) {
        // A patch lists every regular file except the manifest, in the order list gives them.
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
    // Every name is checked before any file is read, so a bad name stops the run before the slow
    // checksums.
    for (const std::string &name : names)
        if (checkName(folder, name) != 0)
            return 1;

    // random() is seeded from the time and the process id before any entry is sampled.
    srandom(static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
    std::string text;
    Sums sums;
    // The first entry that fails stops the run with 1, and nothing is written.
    for (const std::string &name : names)
        if (entry(folder, name, &text, &sums) != 0)
            return 1;
    // The trailer repeats the three sums gathered over all entries, in the order sizes, positions,
    // samples.
    if (trailer)
        text += "#Rorizudud " + std::to_string(sums.sizes) + " " + std::to_string(sums.positions) +
                " " + std::to_string(sums.samples) + "\n";
    if (patch) {
        // Never a manifest that the check refuses.
        ProgressLine line;
        // The check is given the manifest text about to be written, so its verdict covers that
        // text; its progress goes to standard error.
        const vorn::Report r = vorn::checkPatch(
            folder, target, &text,
            [&line](const std::string &what, uint64_t done, uint64_t total) { line(what, done, total); });
        if (!r.targetError.empty())
            return fail(vorn::safeText(r.targetError));
        // A refusal or any objection prints the report and writes nothing. An undecided verdict
        // without objections still writes.
        if (r.verdict() == vorn::Verdict::Refuse || r.objections() > 0) {
            printReport(r);
            return fail(vorn::safeText(dir) + ": " + kManifest +
                        " not written: the patch does not pass the check (above)");
        }
    }
    // Reached with named FILEs, where no check runs, or with a patch that passed the check.
    return writeManifest(folder, text);
}
