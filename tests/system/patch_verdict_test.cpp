// A release engineer's patches, each checked with vorn-mkpatch --check
// against the facts of an appliance ("vornsim facts") and tried on that
// appliance with vornsim run: the check exits 0 exactly when the real updater
// installs the patch, names the status the updater ends with (null where
// that hangs on a fact it was not given), and its JSON report follows the
// schema of vorn-mkpatch(1).
#include "../check_report_schema.hpp"
#include "patch.hpp"
#include "system_test_util.hpp"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace fs = std::filesystem;
using namespace check_report;

namespace {

struct Ran {
    int status = -1;
    std::string out;
};

Ran run(const std::vector<std::string> &argv, bool withErr = true)
{
    std::string cmd;
    for (const std::string &a : argv)
        cmd += sim::shellQuoted(a) + " ";
    Ran r;
    FILE *p = popen((cmd + (withErr ? "2>&1" : "2>/dev/null")).c_str(), "r");
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
        r.out.append(buf, n);
    const int status = p ? pclose(p) : -1;
    r.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// ---- the appliances --------------------------------------------------------

void edit(const std::string &file, const std::string &from, const std::string &to)
{
    std::string text = slurp(file);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    std::ofstream(file) << text;
}

// The appliance file without the lines of these keys.
std::string without(const std::string &facts, const std::set<std::string> &keys)
{
    std::istringstream lines(facts);
    std::string out;
    for (std::string line; std::getline(lines, line);)
        if (!keys.count(line.substr(0, line.find('='))))
            out += line + "\n";
    return out;
}

// A number of the appliance file's boot2 line: the field at index.
uint64_t boot2Field(const std::string &facts, size_t index)
{
    const size_t at = facts.find("\nboot2=\"");
    std::istringstream words(facts.substr(at + 8, facts.find('"', at + 8) - at - 8));
    std::string word;
    for (size_t i = 0; i <= index; ++i)
        words >> word;
    return std::stoull(word.substr(word.find('=') + 1));
}

class PatchVerdict : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vorn-verdict.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        dir_ = top_ + "/patch";
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(top_, ec);
    }

    // The facts of the appliance these options of vornsim build (made once).
    std::string facts(const std::vector<std::string> &appliance)
    {
        std::string key;
        for (const std::string &a : appliance)
            key += a + " ";
        auto it = facts_.find(key);
        if (it == facts_.end()) {
            std::vector<std::string> argv = {VORNSIM_BINARY, "facts"};
            argv.insert(argv.end(), appliance.begin(), appliance.end());
            const Ran r = run(argv, false);
            EXPECT_EQ(r.status, 0) << r.out;
            it = facts_.emplace(key, r.out).first;
        }
        return it->second;
    }

    std::string top_, dir_;
    std::map<std::string, std::string> facts_;
};

constexpr uint64_t kMiB = 1 << 20;

TEST_F(PatchVerdict, CheckAgreesWithTheUpdaterInTheSimulator)
{
    VORNSIM_REQUIRE_ROOT();
    using Args = std::vector<std::string>;
    const Args appliance = {"--build", "7321", "--model", "vorn_x86_ds"};
    auto none = [](const std::string &) {};
    auto layout = [](std::function<void(sim::PatchLayout &)> change) {
        sim::PatchLayout l;
        change(l);
        return l;
    };
    auto extract = [](const char *kib) {
        return [kib](sim::PatchLayout &l) {
            for (auto &[k, v] : l.version)
                if (k == "extractsize")
                    v = kib;
        };
    };
    auto packageSize = [](sim::PatchLayout &l) {
        for (auto &[k, v] : l.version)
            if (k == "packageextractsize")
                v = "200000"; // twice that is more than the volume's 256 MiB
    };
    // A boot loader for the factory partition with a newer GRUB, which the
    // manifest leaves out.
    auto newerGrubUnlisted = [](sim::PatchLayout &l) {
        l.extra = {{"GRUB_VER", "GRUB_VERSION=\"4\"\n"}, {"VornBootLoader.efi", "boot loader\n"}};
        l.unlisted = {"VornBootLoader.efi"};
    };
    // The kernel that leaves boot partition 2 of 8 MiB (in the facts) this
    // many bytes short of the room for the new set (negative: to spare).
    auto kernelShort = [&](int64_t shortBy) {
        const std::string f = facts({"--boot-size", "8"});
        const uint64_t room = boot2Field(f, 2) * boot2Field(f, 1) + boot2Field(f, 3) + boot2Field(f, 4);
        const uint64_t others = 64 * 1024; // ramdisk, GRUB checksum and manifest, with their blocks
        return layout([=](sim::PatchLayout &l) {
            l.extra = {{"zImage", std::string(room - others + shortBy, 'k')}};
        });
    };
    const Args boot8 = {"--boot-size", "8"};
    const std::set<std::string> installedKeys = {"majorversion", "minorversion", "buildphase", "productversion",
                                                 "buildnumber"};
    const struct {
        const char *name;
        sim::PatchLayout layout;
        std::function<void(const std::string &dir)> spoil; // after the manifest
        Args appliance;                                   // vornsim's options
        std::set<std::string> missing;                    // keys left out of the facts
        int status;                                       // the updater's
        int predicted = status; // the check's prediction; -1: depends on the appliance
        bool throughLink = false; // the folder is named through a symbolic link
    } cases[] = {
        {"a good patch", {}, none, appliance, {}, 0},
        {"a gzip archive", {}, [](const std::string &dir) {
             ASSERT_EQ(std::system(("cd " + sim::shellQuoted(dir) + " && xz -dc hda1.tgz | gzip -c > a && "
                                    "mv a hda1.tgz").c_str()), 0);
         }, appliance, {}, 26},
        {"no bios.ROM on a first-revision board", {}, [](const std::string &dir) {
             fs::remove(dir + "/bios.ROM");
         }, appliance, {}, 21},
        {"no bios_r2.ROM on an r2 board", {}, none,
         {"--build", "7321", "--model", "vorn_x86_ds", "--revision", "r2"}, {}, 21},
        {"VERSION without extractsize", {}, [](const std::string &dir) {
             edit(dir + "/VERSION", "extractsize=\"1024\"\n", "");
         }, appliance, {}, 7},
        {"VERSION without unique", {}, [](const std::string &dir) {
             edit(dir + "/VERSION", "unique=\"vorn_x86_ds\"\n", "");
         }, appliance, {}, 9},
        {"an image-like extra name",
         layout([](sim::PatchLayout &l) { l.extra = {{"rd.gz.orig", "the ramdisk before signing\n"}}; }), none,
         appliance, {}, 21},
        // The updater follows the link; where it leads is the appliance's.
        {"a link in place of an image", {}, [](const std::string &dir) {
             fs::remove(dir + "/zImage");
             fs::create_symlink("/boot/vmlinuz-nonexistent", dir + "/zImage");
         }, appliance, {}, 19, -1},
        {"VERSION edited after the manifest", {}, [](const std::string &dir) {
             edit(dir + "/VERSION", "productversion=\"7.2\"", "productversion=\"7.2-hotfix\"");
         }, appliance, {}, 0},
        {"too old for the target", {}, none, {"--build", "7400", "--model", "vorn_x86_ds"}, {}, 10},
        {"too new for the target", {}, none, {"--build", "5000", "--model", "vorn_x86_ds"}, {}, 20},
        {"another model", {}, none, {"--build", "7321", "--model", "vorn_x86_rs"}, {}, 12},
        // Boot partition 2's room.
        {"a 40 MiB kernel", layout([](sim::PatchLayout &l) {
             l.extra = {{"zImage", std::string(40 * kMiB, 'k')}};
         }), none, appliance, {}, 16},
        {"a kernel one mebibyte over the room", kernelShort(kMiB), none, boot8, {}, 16},
        {"a kernel one mebibyte within the room", kernelShort(-int64_t(kMiB)), none, boot8, {}, 0},
        // The factory partition.
        {"an old build and no boot loader", {}, none, {"--build", "5598"}, {}, 21},
        {"an old build and a boot loader", layout([](sim::PatchLayout &l) {
             l.extra = {{"VornBootLoader.efi", "boot loader\n"}};
         }), none, {"--build", "5598"}, {}, 0},
        {"a newer GRUB and a boot loader without its line", layout(newerGrubUnlisted), none, appliance, {}, 21},
        // The folder named is the user's choice.
        {"a patch folder reached through a link", {}, none, appliance, {}, 0, 0, true},
        // Each fact missing in turn, with a patch that its rule refuses: the
        // check cannot say install, nor which status the updater ends with.
        {"a system partition too small", layout(extract("60000")), none, appliance, {}, 16},
        {"a system partition not given", layout(extract("60000")), none, appliance, {"system_size"}, 16, -1},
        {"boot partition 2 not given", layout([](sim::PatchLayout &l) {
             l.extra = {{"zImage", std::string(40 * kMiB, 'k')}};
         }), none, appliance, {"boot2"}, 16, -1},
        {"a volume too small", layout(packageSize), none, {"--build", "7000"}, {}, 16},
        {"a volume not given", layout(packageSize), none, {"--build", "7000"}, {"volume_free"}, 16, -1},
        {"a package the release drops", {}, none, {"--build", "7000", "--package", "Zarafa"}, {}, 20},
        {"the packages not given", {}, none, {"--build", "7000", "--package", "Zarafa"}, {"packages"}, 20, -1},
        {"the factory partition's GRUB not given", layout(newerGrubUnlisted), none, appliance,
         {"grub_version"}, 21, -1},
        {"the installed system not given", {}, none, {"--build", "7400"}, installedKeys, 10, -1},
        {"the model not given", {}, none, {"--model", "vorn_x86_rs"}, {"unique"}, 12, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        std::string err;
        ASSERT_TRUE(sim::writePatchFolder(dir_, c.layout, &err)) << err;
        c.spoil(dir_);
        std::string folder = dir_;
        if (c.throughLink) {
            folder = top_ + "/link";
            fs::remove(folder);
            fs::create_symlink(dir_, folder);
        }
        const std::string factsFile = top_ + "/appliance.facts";
        std::ofstream(factsFile) << without(facts(c.appliance), c.missing);

        const Ran checked = run({VORN_MKPATCH_BINARY, "--check", "--json", "--appliance", factsFile, folder}, false);
        std::vector<std::string> tryIt = {VORNSIM_BINARY, "run", "--quick"};
        tryIt.insert(tryIt.end(), c.appliance.begin(), c.appliance.end());
        tryIt.push_back(folder);
        const Ran tried = run(tryIt);

        EXPECT_EQ(tried.status, c.status) << tried.out;
        EXPECT_EQ(checked.status == 0, tried.status == 0) << checked.out;
        EXPECT_EQ(predicted(checked.out), c.predicted) << checked.out;
        for (const std::string &problem : schemaProblems(checked.out, checked.status))
            ADD_FAILURE() << problem << "\n" << checked.out;
    }
}

// The key=value lines of an appliance file, by key.
std::map<std::string, std::string> keyValues(const std::string &text)
{
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (const size_t eq = line.find('='); eq != std::string::npos)
            keys.emplace(line.substr(0, eq), line.substr(eq + 1));
    return keys;
}

// What vorn-mkpatch(1) tells to run on an appliance to gather its facts,
// run in the simulated one as its updater, gives what vornsim facts gives;
// the volume holds the one file of that patch besides.
TEST_F(PatchVerdict, TheManPagesWayOfGatheringFactsAgreesWithVornsim)
{
    VORNSIM_REQUIRE_ROOT();
    std::string page = slurp(VORN_MKPATCH_MAN);
    const size_t from = page.find(".nf\n{\n"), to = page.find("} > appliance.facts\n.fi");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
    std::string script = page.substr(from + 4, to - from - 4) + "}\n";
    for (const auto &[troff, text] : {std::pair<std::string, std::string>{"\\e", "\\"}, {"\\-", "-"},
                                      {"\\(aq", "'"}})
        for (size_t at; (at = script.find(troff)) != std::string::npos;)
            script.replace(at, troff.size(), text);
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/updater") << "#!/bin/sh\n" << script;
    fs::permissions(dir_ + "/updater", fs::perms::owner_all);
    const Ran ran = run({VORNSIM_BINARY, "run", "--quick", "--package", "Zarafa", dir_});
    const size_t out = ran.out.find("--- standard output ---\n");
    ASSERT_NE(out, std::string::npos) << ran.out;
    const std::string gathered = ran.out.substr(out + 24, ran.out.find("\n--- ", out + 1) - out - 23);
    EXPECT_EQ(ran.out.find("--- standard error ---"), std::string::npos) << ran.out;

    auto measured = keyValues(gathered), expected = keyValues(facts({"--package", "Zarafa"}));
    ASSERT_TRUE(measured.count("volume_free") && expected.count("volume_free")) << gathered;
    const uint64_t free = std::stoull(measured["volume_free"].substr(1)),
                   before = std::stoull(expected["volume_free"].substr(1));
    EXPECT_TRUE(free < before && free + 64 > before) << free << " of " << before;
    measured.erase("volume_free");
    expected.erase("volume_free");
    EXPECT_EQ(measured, expected) << gathered;
}

// The fields the schema test knows are the ones vorn-mkpatch(1) documents.
TEST(PatchVerdictSchema, EveryFieldIsDocumented)
{
    const std::string page = slurp(VORN_MKPATCH_MAN);
    const size_t from = page.find(".SH JSON OUTPUT"), to = page.find(".SH", from + 1);
    ASSERT_NE(from, std::string::npos);
    const std::string section = page.substr(from, to - from);
    auto documented = [&](const char *name) {
        return section.find(std::string(".B ") + name + "\n") != std::string::npos ||
               section.find(std::string(".BR ") + name + " ") != std::string::npos;
    };
    for (const Field &f : kTop)
        EXPECT_TRUE(documented(f.name)) << f.name;
    for (const Field &f : kFinding)
        EXPECT_TRUE(documented(f.name)) << f.name;
    for (const Field &f : kUnapplied)
        EXPECT_TRUE(documented(f.name)) << f.name;
    for (const Field &f : kAssumed)
        EXPECT_TRUE(documented(f.name)) << f.name;
}

} // namespace

namespace {

// vornsim's help and a command line it does not understand run nothing
// (and need no root).
TEST(Vornsim, HelpAndRefusedArgumentsRunNothing)
{
    const struct {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"--help"}, 0, "usage: vornsim run [OPTIONS] PATCH_DIR"},
        {{"--help"}, 0, "installed major.minor version [7.1]"},
        {{"sample", "--help"}, 0, "vornsim needs root"},
        {{"run", "--build", "7321", "-h", "/nonexistent"}, 0, "Exit status: the updater's"},
        {{"sample", "--bogus"}, 2, "unexpected argument '--bogus'"},
        {{"sample", "extra"}, 2, "unexpected argument 'extra'"},
        {{"facts", "/tmp"}, 2, "unexpected argument '/tmp'"},
        {{"facts", "--keep", "/tmp"}, 2, "unexpected argument '--keep'"},
        {{"run"}, 2, "expected PATCH_DIR"},
        {{"run", "--build", "x7", "/tmp"}, 2, "expected a valid value after --build"},
        {{}, 2, "expected run, sample, facts or --help"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {VORNSIM_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Ran r = run(argv);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("exit status:"), std::string::npos) << r.out;
    }
}

} // namespace
