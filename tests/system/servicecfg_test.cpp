// Service configuration records in their fixed folders inside the appliance:
// enumeration with its error folder, the layered record, and the lists the
// updater reads and rewrites.
#include "scenario.hpp"
#include "system_test_util.hpp"
#include "vlib.h"

#include <gtest/gtest.h>

#include <json-c/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Checks the service configuration library inside a simulated appliance. Each test plants JSON
// records in the base, override and run-time folders, runs library calls inside the scenario with
// runBody, and compares what the calls printed, the log lines, and the files left behind. After a
// run, the fixture's member, folder and mode helpers read results from the host side of the
// scenario. The List guard and the outcome, infoGet and infoSet wrappers turn each list call into
// a single "rc:items" or "rc:0xCODE" string that one EXPECT_EQ can compare. Every test gets a
// fresh Scenario through the fixture, so no state carries over between cases.
const std::string kBase = "/usr/vorn/etc/vornservice.d";
const std::string kError = "/usr/vorn/etc/vornservice.d/error";
const std::string kOverride = "/usr/vorn/etc/vornservice.override";
const std::string kRun = "/run/vornservice/service";

// The least a base file must hold, with extra members spliced in front.
std::string record(const std::string &extra = "")
{
    // The comma is added only when extra is non-empty, so the result stays valid JSON. For
    // example, record(R"("a":1)") gives {"a":1,"auto_start":"yes",...}, and record() gives the
    // bare two-member object.
    return "{" + extra + (extra.empty() ? "" : ",") +
           R"("auto_start":"yes","init_job_map":{"upstart":["job"]}})";
}

struct List {
    // The push and info-get routines take the address of l, so the destructor frees whichever list
    // l holds when the guard goes out of scope.
    VLIBSZLIST *l = VLIBCListAlloc(0);
    ~List() { VLIBCListFree(l); }
};

// "rc:item item" of a list routine, or "rc:0xCODE" when it failed.
std::string outcome(int rc, VLIBSZLIST *l)
{
    // Room for a negative rc, a colon and a four-digit hex code such as "-1:0x0D00".
    char text[32];
    if (rc < 0) {
        // The code comes from VLIBCErrGet, read right after the failing call so no later library
        // call can change it.
        snprintf(text, sizeof text, "%d:0x%04X", rc, VLIBCErrGet());
        return text;
    }
    // Items are joined by single spaces after the count, so an empty list prints as "0:" and two
    // items as "0:x y".
    std::string s = std::to_string(rc) + ":";
    for (int i = 0; i < l->nItem; ++i) {
        if (i)
            s += ' ';
        s += VLIBCListGet(l, i);
    }
    return s;
}

std::string infoGet(const char *service, int kind)
{
    List l;
    // Each call gets its own empty list, so items from an earlier call never show up in the
    // output.
    return outcome(VLIBCServiceCfgConfigInfoGet(service, kind, &l.l), l.l);
}

int infoSet(const char *service, int kind, const std::vector<const char *> &items)
{
    List l;
    // Items are pushed in order. An empty vector passes an empty list, which the custom test shows
    // removes the member from its layer.
    for (const char *s : items)
        VLIBCListPush(&l.l, s);
    return VLIBCServiceCfgConfigInfoSet(service, kind, l.l);
}

class ServiceCfg : public ::testing::Test {
protected:
    void SetUp() override { VORNSIM_REQUIRE_ROOT(); }

    // A top-level member of a JSON file of the appliance in plain form,
    // "absent" without it, "unreadable" when the file is no JSON object.
    std::string member(const std::string &path, const char *key) const
    {
        // A missing file reads as an empty string, which json-c does not parse as an object, so
        // the result is "unreadable" instead of "absent".
        json_object *root = json_tokener_parse(s.read(path).value_or("").c_str());
        json_object *value;
        std::string text = !json_object_is_type(root, json_type_object) ? "unreadable"
                           : !json_object_object_get_ex(root, key, &value)
                               ? "absent"
                               : json_object_to_json_string_ext(value, JSON_C_TO_STRING_PLAIN);
        json_object_put(root);
        return text;
    }

    std::vector<std::string> folder(const std::string &dir) const
    {
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code form makes a missing folder give an empty list instead of throwing.
        for (const auto &e : std::filesystem::directory_iterator(s.hostPath(dir), ec))
            names.push_back(e.path().filename());
        // Sorted, because directory order is unspecified and the tests compare against sorted
        // literals.
        std::sort(names.begin(), names.end());
        return names;
    }

    unsigned mode(const std::string &path) const
    {
        struct stat st;
        // Keeps the permission, setuid, setgid and sticky bits. A failed stat gives 0, which the
        // tests use to mean the path does not exist.
        return stat(s.hostPath(path).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    sim::Scenario s;
};

TEST_F(ServiceCfg, EnumerationMovesInvalidBaseFilesAside)
{
    const struct {
        const char *name;
        std::string content;
        std::string reason;
    } bad[] = {
        {"noauto.cfg", R"({"init_job_map":{"upstart":["job"]}})",
         "required key [auto_start] not exist"},
        {"nomap.cfg", R"({"auto_start":"yes"})", "required key [init_job_map] not exist"},
        {"noupstart.cfg", R"({"auto_start":"yes","init_job_map":{"sysv":["s"]}})",
         "required key [upstart] not exist"},
        {"emptyupstart.cfg", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})",
         "[upstart] json array is empty"},
        {"badres.cfg", record(R"("required_resource":"none")"),
         "[required_resource] is not a json type object"},
        {"wrongtype.cfg", record(R"("stop_hook":["x"])"), "[stop_hook] json type is not correct"},
        {"array.cfg", "[1]", "[" + kBase + "/array.cfg] is not a json type object"},
        {"a.cfg", "not json {", "[" + kBase + "/a.cfg] is not a json format file."},
    };
    // Every bad record sits beside two valid ones, so the enumeration must both skip and move each
    // bad one.
    for (const auto &b : bad)
        s.file(kBase + "/" + b.name, b.content);
    s.file(kBase + "/good.cfg", record());
    s.file(kBase + "/full.cfg",
           record(R"("required_resource":{"volume":["v"],"custom":["c"]},"is_package":"yes",)"
                  R"("other":1,"required_vornservice":["good"],"display_name":"Full")"));
    // The name does not end in .cfg, so the enumeration must neither list this file nor move it,
    // even though its content is not JSON.
    s.file(kBase + "/x.cfg.bak", "not json either");
    ASSERT_TRUE(s.ok()) << s.error();

    sim::Result r = s.runBody([] {
        List names;
        const int rc = VLIBCServiceEnum(&names.l);
        std::vector<std::string> sorted;
        for (int i = 0; i < names.l->nItem; ++i)
            sorted.emplace_back(VLIBCListGet(names.l, i));
        // Sorted, because the enumeration's order is not what the test checks.
        std::sort(sorted.begin(), sorted.end());
        printf("%d:", rc);
        for (const std::string &n : sorted)
            printf(" %s", n.c_str());
        printf("\n");
        return 0;
    });
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "0: full good\n");
    for (const auto &b : bad) {
        EXPECT_EQ(s.read(kError + "/" + b.name), b.content) << b.name;
        EXPECT_FALSE(s.read(kBase + "/" + b.name)) << b.name;
        EXPECT_TRUE(logged(r, "servicecfg_validate", b.reason)) << b.name << "\n" << describe(r);
    }
    // noauto.cfg also logs this summary line, spelled as the library logs it.
    EXPECT_TRUE(logged(r, "servicecfg_validate", "[" + kBase + "/noauto.cfg] CheckFromat failed"));
    // The error folder must be created with mode 0755.
    EXPECT_EQ(mode(kError), 0755u);
    EXPECT_EQ(s.read(kBase + "/x.cfg.bak"), "not json either");
    EXPECT_EQ(folder(kBase),
              (std::vector<std::string>{"error", "full.cfg", "good.cfg", "x.cfg.bak"}));
}

TEST_F(ServiceCfg, LayersMergeMemberByMemberAndKindsPickOneList)
{
    s.file(kBase + "/svc.cfg",
           record(R"("custom":["a"],"required_resource":{"volume":["v1"],"share":["s1"]})"));
    s.file(kOverride + "/svc.cfg", R"({"required_resource":{"share":["s2","s2","s3"]}})");
    s.file(kRun + "/svc.cfg", R"({"custom":["b"],"keep":"me"})");
    ASSERT_TRUE(s.ok()) << s.error();

    sim::Result r = s.runBody([] {
        // Expected results: 0x080 reads custom, where the run file's "b" wins over the base's "a".
        // 0x001 and 0x002 read volume and share from the override's object. 0x004 and 0x008 read
        // upstart and sysv. The two-bit 0x003 and the zero kind are rejected with 0x0D00.
        for (int kind : {0x080, 0x001, 0x002, 0x004, 0x008, 0x003, 0x000})
            printf("%#x=%s\n", kind, infoGet("svc", kind).c_str());
        // An unknown service fails with its own code, 0x0700.
        printf("missing=%s\n", infoGet("nosuch", 0x080).c_str());
        return 0;
    });
    ASSERT_EQ(r.status, 0) << describe(r);
    // The override's "required_resource" replaces the base's whole object.
    EXPECT_EQ(r.out, "0x80=0:b\n0x1=0:\n0x2=0:s2 s3\n0x4=0:job\n0x8=0:\n"
                     "0x3=-1:0x0D00\n0=-1:0x0D00\nmissing=-1:0x0700\n");
}

// Each layer wins where it should: the override over the base, the
// run-time file over both, whichever layers below it hold the member.
TEST_F(ServiceCfg, EachLayerWinsOverTheOnesBelowIt)
{
    s.file(kBase + "/svc.cfg", record(R"("a":"base","b":"base","c":"base")"));
    s.file(kOverride + "/svc.cfg", R"({"b":"override","c":"override","d":"override"})");
    s.file(kRun + "/svc.cfg", R"({"c":"run","d":"run","e":"run"})");
    ASSERT_TRUE(s.ok()) << s.error();

    sim::Result r = s.runBody([] {
        for (const char *m : {"a", "b", "c", "d", "e", "f"}) {
            char buf[16] = "-";
            // The buffer starts as "-", so a member found in no layer shows rc 0 with the buffer
            // untouched, as "f=0:-".
            printf("%s=%d:%s ", m, VLIBCServiceCfgStringValueGet("svc", m, buf, sizeof buf), buf);
        }
        return 0;
    });
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "a=1:base b=1:override c=1:run d=1:run e=1:run f=0:- ");
}

// Each kind is one list in its place in the record, and changes in its own
// layer: "custom" in the run-time file, every other kind in the override.
TEST_F(ServiceCfg, EachKindIsWrittenToItsLayerAndReadBackMerged)
{
    s.file(kBase + "/svc.cfg", record());
    ASSERT_TRUE(s.ok()) << s.error();
    sim::Result r = s.runBody([] {
        // Each kind writes a one-item list named after its value. For example, 0x100 gives "k100",
        // which fits in item[8].
        for (int kind : {0x001, 0x002, 0x004, 0x008, 0x010, 0x020, 0x040, 0x080, 0x100}) {
            char item[8];
            snprintf(item, sizeof item, "k%x", kind);
            printf("%d ", infoSet("svc", kind, {item}));
        }
        printf("\n");
        for (int kind : {0x001, 0x002, 0x004, 0x008, 0x010, 0x020, 0x040, 0x080, 0x100})
            printf("%s ", infoGet("svc", kind).c_str());
        return 0;
    });
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "0 0 0 0 0 0 0 0 0 \n0:k1 0:k2 0:k4 0:k8 0:k10 0:k20 0:k40 0:k80 0:k100 ");
    const std::string override = kOverride + "/svc.cfg", run = kRun + "/svc.cfg";
    // volume and share share one required_resource object, and upstart and sysv share
    // init_job_map. Each remaining kind is its own top-level array.
    EXPECT_EQ(member(override, "required_resource"), R"({"volume":["k1"],"share":["k2"]})");
    EXPECT_EQ(member(override, "init_job_map"), R"({"upstart":["k4"],"sysv":["k8"]})");
    EXPECT_EQ(member(override, "required_vornservice"), R"(["k10"])");
    EXPECT_EQ(member(override, "conflict_vornservice"), R"(["k20"])");
    EXPECT_EQ(member(override, "firewall_section_map"), R"(["k40"])");
    EXPECT_EQ(member(override, "request_service"), R"(["k100"])");
    EXPECT_EQ(member(override, "custom"), "absent");
    EXPECT_EQ(member(run, "custom"), R"(["k80"])");
    // Only the custom kind creates a run-time file, and only the one for svc.
    EXPECT_EQ(folder(kRun), std::vector<std::string>{"svc.cfg"});
    std::string runFile = s.read(run).value_or("");
    // Whitespace is stripped so the check does not depend on how the library lays out the JSON it
    // writes.
    runFile.erase(std::remove_if(runFile.begin(), runFile.end(), ::isspace), runFile.end());
    EXPECT_EQ(runFile, R"({"custom":["k80"]})");
    // Writing never touches the base record.
    EXPECT_EQ(s.read(kBase + "/svc.cfg"), record());
}

TEST_F(ServiceCfg, SettingCustomRewritesOnlyThatMemberOfTheRunTimeFile)
{
    s.file(kBase + "/svc.cfg", record(R"("custom":["a"])"));
    s.file(kRun + "/svc.cfg", R"({"custom":["b"],"keep":"me","more":{"n":1}})");
    ASSERT_TRUE(s.ok()) << s.error();
    const std::string file = kRun + "/svc.cfg";

    sim::Result cleared = s.runBody([] {
        // An empty list removes only custom from the run-time file. The keep and more members must
        // survive.
        const int rc = infoSet("svc", 0x080, {});
        printf("%d %s\n", rc, infoGet("svc", 0x080).c_str());
        return 0;
    });
    ASSERT_EQ(cleared.status, 0) << describe(cleared);
    // With the run-time list gone, the base file's list shows through.
    EXPECT_EQ(cleared.out, "0 0:a\n");
    EXPECT_EQ(member(file, "custom"), "absent");
    EXPECT_EQ(member(file, "keep"), "\"me\"");
    EXPECT_EQ(member(file, "more"), "{\"n\":1}");

    sim::Result set = s.runBody([] {
        // Setting again re-creates the member with the new items in the order given.
        const int rc = infoSet("svc", 0x080, {"x", "y"});
        printf("%d %s\n", rc, infoGet("svc", 0x080).c_str());
        return 0;
    });
    ASSERT_EQ(set.status, 0) << describe(set);
    EXPECT_EQ(set.out, "0 0:x y\n");
    EXPECT_EQ(member(file, "custom"), "[\"x\",\"y\"]");
    EXPECT_EQ(member(file, "keep"), "\"me\"");
    EXPECT_EQ(folder(kRun), std::vector<std::string>{"svc.cfg"});
}

TEST_F(ServiceCfg, SettingWithoutLayerFilesCreatesThem)
{
    s.file(kBase + "/svc.cfg", record());
    // Something other than an object where the kind's container belongs.
    s.file(kOverride + "/svc.cfg", R"({"required_resource":"none","keep":1})");
    ASSERT_TRUE(s.ok()) << s.error();
    // The run-time root must be absent beforehand, so the later mode checks prove the set call
    // created it.
    ASSERT_EQ(mode("/run/vornservice"), 0u);

    sim::Result r = s.runBody([] {
        const int custom = infoSet("svc", 0x080, {"orvo-upgrade"});
        printf("%d %d\n", custom, infoSet("svc", 0x001, {"v9"}));
        return 0;
    });
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "0 0\n");
    EXPECT_EQ(mode(kRun), 0755u);
    EXPECT_EQ(mode(kRun + "/svc.cfg"), 0644u);
    EXPECT_EQ(folder(kRun), std::vector<std::string>{"svc.cfg"});
    EXPECT_EQ(member(kRun + "/svc.cfg", "custom"), "[\"orvo-upgrade\"]");
    // The non-object "none" is replaced by a fresh object holding just the written kind, while the
    // sibling member keep stays.
    EXPECT_EQ(member(kOverride + "/svc.cfg", "required_resource"), "{\"volume\":[\"v9\"]}");
    EXPECT_EQ(member(kOverride + "/svc.cfg", "keep"), "1");
    EXPECT_EQ(mode(kOverride + "/svc.cfg"), 0644u);
}

TEST_F(ServiceCfg, OverrideThatIsNoObjectIsRemovedOnRead)
{
    s.file(kBase + "/svc.cfg", record(R"("display_name":"Base")"));
    s.file(kOverride + "/svc.cfg", "[1,2]");
    ASSERT_TRUE(s.ok()) << s.error();

    sim::Result r = s.runBody([] {
        // Layer 1 is the override, as the logged "type [1]" and the removed path show.
        json_object *o = VLIBCServiceCfgLayerObjectGet("svc", 1);
        printf("%s 0x%04X\n", o ? "object" : "null", VLIBCErrGet());
        // o is null on this path. json_object_put accepts null.
        json_object_put(o);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << describe(r);
    // The read fails with 0x4000 and also deletes the malformed override file.
    EXPECT_EQ(r.out, "null 0x4000\n");
    EXPECT_FALSE(s.read(kOverride + "/svc.cfg"));
    EXPECT_TRUE(logged(r, "servicecfg_layer_object_get",
                       "Incorrect object format on service [svc] type [1] config, remove file [" +
                           kOverride + "/svc.cfg]"))
        << describe(r);
}

TEST_F(ServiceCfg, StringValuesAndPackageFlag)
{
    s.file(kBase + "/pkg.cfg", record(R"("is_package":"yes","display_name":"abcdef")"));
    // capital=0 shows the flag is matched case-sensitively, so "Yes" does not count.
    s.file(kBase + "/capital.cfg", record(R"("is_package":"Yes")"));
    s.file(kBase + "/plain.cfg", record());
    s.file(kBase + "/late.cfg", record(R"("is_package":"no")"));
    // The run-time layer overrides the base's "no", so late reads as a package.
    s.file(kRun + "/late.cfg", R"({"is_package":"yes"})");
    ASSERT_TRUE(s.ok()) << s.error();

    sim::Result r = s.runBody([] {
        for (const char *svc : {"pkg", "capital", "plain", "late", "nosuch"})
            printf("%s=%d ", svc, VLIBCServiceIsPackage(svc));
        printf("\n");
        const struct {
            const char *member;
            int size;
        } reads[] = {{"display_name", 4}, {"display_name", 7}, {"display_name", 1},
                     {"absent", 8},       {"init_job_map", 8}, {"display_name", 0}};
        for (const auto &q : reads) {
            // Seven dashes plus the terminator fill the eight bytes, so any byte the call leaves
            // unwritten stays visible.
            char buf[8] = "-------";
            const int rc = VLIBCServiceCfgStringValueGet("pkg", q.member, buf, q.size);
            printf("%s/%d=%d:%s\n", q.member, q.size, rc,
                   rc < 0 ? (VLIBCErrGet() == VLIB_ERR_JSON ? "json" : "param") : buf);
        }
        return 0;
    });
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "pkg=1 capital=0 plain=0 late=1 nosuch=0 \n"
                     "display_name/4=1:abc\n"
                     "display_name/7=1:abcdef\n"
                     "display_name/1=1:\n"
                     "absent/8=0:-------\n"
                     "init_job_map/8=-1:json\n"
                     "display_name/0=-1:param\n");
}

} // namespace
