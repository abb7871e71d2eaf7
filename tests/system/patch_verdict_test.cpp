// A release engineer's patches, each checked with vorn-mkpatch --check for
// a target and tried on that target with vornsim run: the check says 0
// exactly when the real updater installs the patch, and names the status
// the updater ends with.
#include "patch.hpp"
#include "system_test_util.hpp"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

namespace fs = std::filesystem;

namespace {

struct Ran {
    int status = -1;
    std::string out;
};

Ran run(const std::vector<std::string> &argv)
{
    std::string cmd;
    for (const std::string &a : argv)
        cmd += sim::shellQuoted(a) + " ";
    Ran r;
    FILE *p = popen((cmd + "2>&1").c_str(), "r");
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
        r.out.append(buf, n);
    const int status = p ? pclose(p) : -1;
    r.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The status the check predicts (--json's "updater_exit"; -1 for null).
int predicted(const std::string &json)
{
    std::unique_ptr<json_object, int (*)(json_object *)> root(json_tokener_parse(json.c_str()),
                                                              json_object_put);
    json_object *v = nullptr;
    if (!root || !json_object_object_get_ex(root.get(), "updater_exit", &v))
        return -2;
    return v ? json_object_get_int(v) : -1;
}

void edit(const std::string &file, const std::string &from, const std::string &to)
{
    std::string text = slurp(file);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    std::ofstream(file) << text;
}

class PatchVerdict : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vorn-verdict.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/patch";
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(fs::path(dir_).parent_path(), ec);
    }
    std::string dir_;
};

TEST_F(PatchVerdict, CheckAgreesWithTheUpdaterInTheSimulator)
{
    VORNSIM_REQUIRE_ROOT();
    using Target = std::vector<std::string>;
    const Target appliance = {"--build", "7321", "--model", "vorn_x86_ds"};
    auto none = [](const std::string &) {};
    const struct {
        const char *name;
        sim::PatchLayout layout;
        std::function<void(const std::string &dir)> spoil; // after the manifest
        Target target;
        int status;        // the updater's
        int predicted = status; // the check's prediction; -1: depends on the appliance
    } cases[] = {
        {"a good patch", {}, none, appliance, 0},
        {"a gzip archive", {}, [](const std::string &dir) {
             ASSERT_EQ(std::system(("cd " + sim::shellQuoted(dir) + " && xz -dc hda1.tgz | gzip -c > a && "
                                    "mv a hda1.tgz").c_str()), 0);
         }, appliance, 26},
        {"no bios.ROM on a first-revision board", {}, [](const std::string &dir) {
             fs::remove(dir + "/bios.ROM");
         }, appliance, 21},
        {"no bios_r2.ROM on an r2 board", {}, none,
         {"--build", "7321", "--model", "vorn_x86_ds", "--revision", "r2"}, 21},
        {"VERSION without extractsize", {}, [](const std::string &dir) {
             edit(dir + "/VERSION", "extractsize=\"1024\"\n", "");
         }, appliance, 7},
        {"VERSION without unique", {}, [](const std::string &dir) {
             edit(dir + "/VERSION", "unique=\"vorn_x86_ds\"\n", "");
         }, appliance, 9},
        {"an image-like extra name", [] {
             sim::PatchLayout l;
             l.extra = {{"rd.gz.orig", "the ramdisk before signing\n"}};
             return l;
         }(), none, appliance, 21},
        // The updater follows the link; where it leads is the appliance's.
        {"a link in place of an image", {}, [](const std::string &dir) {
             fs::remove(dir + "/zImage");
             fs::create_symlink("/boot/vmlinuz-nonexistent", dir + "/zImage");
         }, appliance, 19, -1},
        {"VERSION edited after the manifest", {}, [](const std::string &dir) {
             edit(dir + "/VERSION", "productversion=\"7.2\"", "productversion=\"7.2-hotfix\"");
         }, appliance, 0},
        {"too old for the target", {}, none, {"--build", "7400", "--model", "vorn_x86_ds"}, 10},
        {"too new for the target", {}, none, {"--build", "5000", "--model", "vorn_x86_ds"}, 20},
        {"another model", {}, none, {"--build", "7321", "--model", "vorn_x86_rs"}, 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        std::string err;
        ASSERT_TRUE(sim::writePatchFolder(dir_, c.layout, &err)) << err;
        c.spoil(dir_);

        std::vector<std::string> check = {VORN_MKPATCH_BINARY, "--check", "--json"};
        check.insert(check.end(), c.target.begin(), c.target.end());
        check.push_back(dir_);
        const Ran checked = run(check);
        std::vector<std::string> tryIt = {VORNSIM_BINARY, "run", "--quick"};
        tryIt.insert(tryIt.end(), c.target.begin(), c.target.end());
        tryIt.push_back(dir_);
        const Ran tried = run(tryIt);

        EXPECT_EQ(tried.status, c.status) << tried.out;
        EXPECT_EQ(checked.status == 0, tried.status == 0) << checked.out;
        EXPECT_EQ(predicted(checked.out), c.predicted) << checked.out;
    }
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
        {{"sample", "--help"}, 0, "vornsim needs root"},
        {{"run", "--build", "7321", "-h", "/nonexistent"}, 0, "Exit status: the updater's"},
        {{"sample", "--bogus"}, 2, "unexpected argument '--bogus'"},
        {{"sample", "extra"}, 2, "unexpected argument 'extra'"},
        {{"run"}, 2, "expected PATCH_DIR"},
        {{"run", "--build", "x7", "/tmp"}, 2, "expected a valid value after --build"},
        {{}, 2, "expected run, sample or --help"},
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
