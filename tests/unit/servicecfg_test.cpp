// Service-record routines that do not depend on the fixed folders.
#include "unit_test_util.hpp"
#include "vlib.h"

#include <gtest/gtest.h>

#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(ServiceCfgPath, ArgumentsLayersAndFit)
{
    char small[8] = "keep";
    const struct {
        int layer;
        const char *service;
        char *buf;
        int size;
    } bad[] = {
        {0, nullptr, small, 8}, {0, "svc", nullptr, 8}, {0, "svc", small, 0},
        {0, "svc", small, -1},  {3, "svc", small, 8},   {-1, "svc", small, 8},
    };
    // Refused cases: a null service, a null buffer, a size of 0 or less, and layers 3 and -1,
    // which fall outside 0 to 2. Each must give -1 and BAD_PARAMETER.
    for (const auto &b : bad) {
        VLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCServiceCfgConfigPathGet(b.layer, b.service, b.buf, b.size), -1);
        EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    }

    char path[64];
    // Layers 0, 1 and 2 map to these three folders, each holding the service name with ".cfg"
    // appended.
    const char *want[] = {"/usr/vorn/etc/vornservice.d/svc.cfg",
                          "/usr/vorn/etc/vornservice.override/svc.cfg",
                          "/run/vornservice/service/svc.cfg"};
    for (int layer = 0; layer < 3; ++layer) {
        ASSERT_EQ(VLIBCServiceCfgConfigPathGet(layer, "svc", path, sizeof path), 0);
        EXPECT_STREQ(path, want[layer]);
    }
    // One byte short of the terminator: refused, not cut.
    const int exact = static_cast<int>(strlen(want[2])) + 1;
    EXPECT_EQ(VLIBCServiceCfgConfigPathGet(2, "svc", path, exact - 1), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(path, "");
    EXPECT_EQ(VLIBCServiceCfgConfigPathGet(2, "svc", path, exact), 0);
}

TEST(ServiceCfgList, ArrayStringsAppendedOnce)
{
    // The array mixes strings with a number, a repeated "a" and a null, and the list already holds
    // "c" before the call.
    json_object *obj = json_tokener_parse(
        R"({"custom":["a","b",1,"a",null,"c"],"text":"a","none":null})");
    ASSERT_NE(obj, nullptr);
    VLIBSZLIST *list = VLIBCListAlloc(0);
    VLIBCListPush(&list, "c");

    EXPECT_EQ(VLIBCServiceCfgListGetFromArray(obj, "custom", &list), 3);
    std::string items;
    for (int i = 0; i < list->nItem; ++i)
        items += VLIBCListGet(list, i);
    // The number and the null are skipped, the second "a" is not added, and neither is "c", which
    // was already present, so the list reads c, a, b.
    EXPECT_EQ(items, "cab");
    // A member that is a string, or is missing, adds nothing and gives 0 rather than an error.
    EXPECT_EQ(VLIBCServiceCfgListGetFromArray(obj, "text", &list), 0);
    EXPECT_EQ(VLIBCServiceCfgListGetFromArray(obj, "missing", &list), 0);
    EXPECT_EQ(list->nItem, 3);

    VLIBSZLIST *none = nullptr;
    // A null list is refused, not allocated.
    EXPECT_EQ(VLIBCServiceCfgListGetFromArray(obj, "custom", &none), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
    VLIBCListFree(list);
    json_object_put(obj);
}

// Every rule a base file is checked by: each member in its place with the
// right type passes, and fails with another type, as an empty array, or,
// when required, missing.
class ServiceCfgValidate : public TempDirTest {};

TEST_F(ServiceCfgValidate, EachMemberIsCheckedForItsTypeAndPresence)
{
    enum Type { Str, Arr, Obj };
    const struct {
        const char *member, *container; // nullptr: the root
        Type type;
        bool required;
    } rules[] = {
        {"service_name", nullptr, Str, false},       {"ip_sensitive", nullptr, Str, false},
        {"mtu_sensitive", nullptr, Str, false},      {"link_sensitive", nullptr, Str, false},
        {"hostname_sensitive", nullptr, Str, false}, {"user_controllable", nullptr, Str, false},
        {"support_one_click_enable", nullptr, Str, false},
        {"auto_start", nullptr, Str, true},
        {"volume", "required_resource", Arr, false}, {"share", "required_resource", Arr, false},
        {"custom", "required_resource", Arr, false}, {"init_job_map", nullptr, Obj, true},
        {"upstart", "init_job_map", Arr, true},      {"sysv", "init_job_map", Arr, false},
        {"required_vornservice", nullptr, Arr, false}, {"conflict_vornservice", nullptr, Arr, false},
        {"firewall_section_map", nullptr, Arr, false}, {"status_hook", nullptr, Str, false},
        {"start_hook", nullptr, Str, false},         {"stop_hook", nullptr, Str, false},
        {"restart_hook", nullptr, Str, false},       {"reload_hook", nullptr, Str, false},
        {"display_name", nullptr, Str, false},       {"skip_bootup_check", nullptr, Str, false},
        {"request_service", nullptr, Arr, false},    {"set_start_on_bootup", nullptr, Str, false},
        {"set_stop_on_bootup", nullptr, Str, false},
    };
    // Builds a valid value of type t. An object is an init_job_map with an upstart array, so the
    // required nested rule still holds; empty gives [] for arrays.
    const auto value = [](Type t, bool empty = false) {
        if (t == Str)
            return json_object_new_string("x");
        if (t == Obj)
            return json_tokener_parse(R"({"upstart":["job"]})");
        json_object *a = json_object_new_array();
        if (!empty)
            json_object_array_add(a, json_object_new_string("x"));
        return a;
    };
    // The file with the rule's member set to v (nullptr: removed).
    const auto check = [&](const auto &rule, json_object *v) {
        // The base file holds only the two required members, so a valid value for any one rule
        // passes on its own.
        json_object *root = json_tokener_parse(R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})");
        json_object *in = root;
        // A container missing from the base file, such as required_resource, is added as an empty
        // object.
        if (rule.container && !json_object_object_get_ex(root, rule.container, &in)) {
            in = json_object_new_object();
            json_object_object_add(root, rule.container, in);
        }
        if (v)
            json_object_object_add(in, rule.member, v);
        else
            json_object_object_del(in, rule.member);
        const std::string path = At("svc.cfg");
        EXPECT_EQ(json_object_to_file(path.c_str(), root), 0);
        json_object_put(root);
        VLIBCErrSet(0, nullptr, 0);
        const int rc = VLIBCServiceCfgValidate(path.c_str());
        return rc == 0 ? 0 : VLIBCErrGet();
    };
    for (const auto &rule : rules) {
        SCOPED_TRACE(rule.member);
        EXPECT_EQ(check(rule, value(rule.type)), 0);
        // A wrong type: strings are replaced by arrays, and arrays and objects by strings.
        EXPECT_EQ(check(rule, value(rule.type == Str ? Arr : Str)), VLIB_ERR_JSON);
        if (rule.type == Arr) {
            EXPECT_EQ(check(rule, value(Arr, true)), VLIB_ERR_JSON);
        }
        // Removing a member fails only when the rule marks it required.
        EXPECT_EQ(check(rule, nullptr), rule.required ? VLIB_ERR_JSON : 0);
    }
    // Other members are not looked at; a container that is not an object
    // fails even when all its rules are optional.
    const struct {
        const char *member, *container;
    } other = {"is_package", nullptr}, container = {"required_resource", nullptr};
    // A member with no rule passes even as an integer.
    EXPECT_EQ(check(other, json_object_new_int(1)), 0);
    EXPECT_EQ(check(container, json_object_new_string("none")), VLIB_ERR_JSON);
}

class ServiceCfgWrite : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        obj_ = json_tokener_parse(R"({"custom":["x"]})");
    }
    void TearDown() override
    {
        json_object_put(obj_);
        TempDirTest::TearDown();
    }
    // Counts the entries in dir, so a test can see whether a temporary file was left behind.
    size_t entries(const std::string &dir) const
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir))
            ++n;
        return n;
    }

    json_object *obj_ = nullptr;
};

TEST_F(ServiceCfgWrite, WritesThroughMissingFoldersWithFixedModes)
{
    // Neither a nor b exists before the call.
    const std::string path = dir_ + "/a/b/svc.cfg";
    ASSERT_EQ(VLIBCServiceCfgObjectWrite(path.c_str(), obj_), 0);
    json_object *back = json_object_from_file(path.c_str());
    EXPECT_TRUE(json_object_equal(back, obj_));
    json_object_put(back);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // A single entry means no temporary file is left beside svc.cfg.
    EXPECT_EQ(entries(dir_ + "/a/b"), 1u);
}

TEST_F(ServiceCfgWrite, FailedRenameLeavesNoTemporaryFile)
{
    // A non-empty directory where the file belongs: the rename must fail.
    const std::string path = dir_ + "/svc.cfg";
    // A rename cannot replace a directory that is not empty, so svc.cfg with inside/ in it makes
    // the write fail at the rename.
    ASSERT_TRUE(fs::create_directories(path + "/inside"));
    EXPECT_EQ(VLIBCServiceCfgObjectWrite(path.c_str(), obj_), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_RENAME);
    // Only the svc.cfg directory remains, so the temporary file written before the rename was
    // removed.
    EXPECT_EQ(entries(dir_), 1u);

    EXPECT_EQ(VLIBCServiceCfgObjectWrite(nullptr, obj_), -1);
    EXPECT_EQ(VLIBCServiceCfgObjectWrite(path.c_str(), nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIB_ERR_BAD_PARAMETER);
}

} // namespace
