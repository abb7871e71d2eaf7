// "updater -p" in a simulated appliance: the verdict the management
// interface reads from "/tmp/customized_reason", in the user's language.
#include "scenario.hpp"
#include "system_test_util.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The updater installed in the patch directory; each test runs it with "-p".
constexpr char kUpdater[] = "/volume1/upd@te/updater";
// The verdict file read back after each run; cases without a verdict expect it gone.
constexpr char kVerdict[] = "/tmp/customized_reason";

// The expected verdicts keep the later "%d", "%n" and "%s" as they are, so only the first "%s" is
// filled with the target version.
const std::string kStrings = "not_enough_version=\"Please install %s first; 100%d done %n %s.\"\n"
                             "incompatible_desc=\"Incompatible:\"\n"
                             "never_support_desc=\"Never supported:\"\n"
                             "full_volume_desc=\"The volume is full.\"\n"
                             "confirm_continue=\"Continue?\"\n";

// One list item as the verdict's reason shows it.
std::string item(const std::string &name)
{
    return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// The whole verdict file: can_continue, then the reason, one line each.
std::string verdict(const std::string &canContinue, const std::string &reason)
{
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

struct Appliance {
    const char *major = "7", *minor = "1", *build = "7321";
    // Written as the patch's packageextractsize; "40000" yields the full-volume finding on the 64
    // MiB volume.
    const char *packageKiB = "1000";
    // Each name gets an "enabled" file under "/var/packages".
    std::vector<const char *> packages = {};
    // Language code and strings-file text; each is written under the patch's "texts" directory.
    std::vector<std::pair<const char *, std::string>> strings = {{"enu", kStrings}};
    const char *osName = nullptr;    // the system's "os_name"; none: "Orvo"
    bool systemVersion = true;       // the running system has its VERSION
    bool patchVersion = true;        // the patch has its VERSION
};

std::unique_ptr<sim::Scenario> appliance(const Appliance &a)
{
    auto s = std::make_unique<sim::Scenario>();
    // os_name is added only when set, so the default "Orvo" applies otherwise.
    sim::KeyValues platform = {{"unique", "vorn_x86_ds"}};
    if (a.osName)
        platform.emplace_back("os_name", a.osName);
    s->platform(platform);
    // Without the system record no version file is written.
    if (a.systemVersion)
        s->version({{"majorversion", a.major}, {"minorversion", a.minor}, {"buildphase", "0"},
                    {"buildnumber", a.build}});
    s->volume("/volume1", 64 * sim::MiB);
    s->updater(kUpdater);
    if (a.patchVersion)
        s->file("/volume1/upd@te/VERSION",
                "unique=\"vorn_x86_ds\"\nmajorversion=\"7\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                "buildnumber=\"7400\"\nextractsize=\"100\"\npackageextractsize=\"" +
                    std::string(a.packageKiB) + "\"\nindexdbextractsize=\"1\"\nvornhdpackimgextractsize=\"1\"\n");
    for (const auto &[language, text] : a.strings)
        s->file(std::string("/volume1/upd@te/texts/") + language + "/strings", text);
    for (const char *package : a.packages)
        s->file(std::string("/var/packages/") + package + "/enabled", "");
    // Left by an earlier precheck: never part of this one's verdict.
    s->file(kVerdict, "can_continue=no\nreason=stale\n");
    return s;
}

TEST(Precheck, TellsWhetherTheUpdateMayGoAhead)
{
    VORNSIM_REQUIRE_ROOT();
    const struct {
        const char *what;
        Appliance appliance;
        int status;
        std::optional<std::string> verdict;
    } cases[] = {
        {"too old", {.major = "5", .minor = "2", .build = "5564"}, 62,
         verdict("no", "Please install Orvo 5.2-5565 first; 100%d done %n %s.")},
        {"too old, the system's own name in the target",
         {.major = "5", .minor = "2", .build = "5564", .osName = "Vorn"}, 62,
         verdict("no", "Please install Vorn 5.2-5565 first; 100%d done %n %s.")},
        {"too old, template without a place for the target",
         {.major = "4", .minor = "3", .build = "5000", .strings = {{"enu", "not_enough_version=\"Too old.\"\n"}}},
         62, verdict("no", "Too old.")},
        {"too old without the template",
         {.major = "5", .minor = "2", .build = "5564",
          .strings = {{"enu", kStrings.substr(kStrings.find('\n') + 1)}}},
         0, verdict("yes", "")},
        {"nothing to report", {}, 0, verdict("yes", "")},
        {"only Asterisk", {.packages = {"Asterisk"}}, 62,
         verdict("yes", "Never supported:" + item("Asterisk") + "<br><br>Continue?")},
        {"a package the update run no longer checks", {.build = "8000", .packages = {"IDrive"}}, 62,
         verdict("yes", "Incompatible:" + item("iDrive") + "<br><br>Continue?")},
        {"both kinds, in table order",
         {.packages = {"Asterisk", "IDrive", "LoadBalancer", "Symform"}}, 62,
         verdict("yes", "Incompatible:" + item("Symform") + item("iDrive") + "<br>Never supported:" +
                            item("Asterisk") + item("LoadBalancer") + "<br><br>Continue?")},
        {"volume too small", {.packageKiB = "40000"}, 62,
         verdict("yes", "The volume is full.<br><br>Continue?")},
        {"packages and volume, texts missing",
         {.packageKiB = "40000", .packages = {"Zarafa"}, .strings = {{"enu", "other=\"x\"\n"}}}, 62,
         verdict("yes", item("Zarafa") + "<br><br><br>")},
        {"no strings file", {.strings = {}}, 62, std::nullopt},
        {"no system record", {.systemVersion = false}, 62, std::nullopt},
        {"no patch record", {.patchVersion = false}, 62, std::nullopt},
        {"no patch record after a finding", {.packages = {"Asterisk"}, .patchVersion = false}, 62, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto s = appliance(c.appliance);
        ASSERT_TRUE(s->ok()) << s->error();
        sim::Result r = s->run({kUpdater, "-p"});
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(s->read(kVerdict), c.verdict);
    }
}

TEST(Precheck, LogsItsFindings)
{
    VORNSIM_REQUIRE_ROOT();
    auto s = appliance({.major = "5", .minor = "2", .build = "5564"});
    sim::Result r = s->run({kUpdater, "-p"});
    // For 5.2 the log shows the value 502.
    EXPECT_TRUE(logged(r, "updater_util", "orgOrvoVersion=502")) << describe(r);
    EXPECT_TRUE(logged(r, "updater_util", "Version not enough")) << describe(r);

    s = appliance({.packages = {"Asterisk"}});
    r = s->run({kUpdater, "-p"});
    EXPECT_TRUE(logged(r, "updater_util", "Inform user or block update flow")) << describe(r);

    s = appliance({.strings = {}});
    r = s->run({kUpdater, "-p"});
    bool named = false;
    for (const std::string &text : r.logTexts())
        named |= text.find(" Failed to get strings! /volume1/upd@te/texts/enu/strings[0x") != std::string::npos;
    EXPECT_TRUE(named) << describe(r);
}

TEST(Precheck, TheLanguageOptionChoosesTheStringsFile)
{
    VORNSIM_REQUIRE_ROOT();
    auto s = appliance({.packages = {"Asterisk"},
                        .strings = {{"enu", kStrings},
                                    {"ger", "never_support_desc=\"Nie:\"\nconfirm_continue=\"Weiter?\"\n"}}});
    ASSERT_TRUE(s->ok()) << s->error();
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"-p", "-l", "ger"}, "Nie:" + item("Asterisk") + "<br><br>Weiter?"},
        {{"-l", "ger", "-p", "-l", ""}, "Nie:" + item("Asterisk") + "<br><br>Weiter?"},
        {{"-p", "-l", ""}, "Never supported:" + item("Asterisk") + "<br><br>Continue?"},
        {{"-l", "fre", "-p"}, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{kUpdater};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        sim::Result r = s->run(argv);
        EXPECT_EQ(r.status, 62) << describe(r);
        EXPECT_EQ(s->read(kVerdict), c.reason.empty() ? std::nullopt : std::optional(verdict("yes", c.reason)))
            << c.reason;
    }
}

} // namespace
