// Service records of one service "svc": validation of the base file, the
// merged read over the three layers, the list of one kind read from the
// merged record and written into the kind's layer, the package flag and the
// enumeration. Each result is checked against what json-c itself makes of
// the files: the merged record is the base with each top-level member of
// the override and then of the run-time object put in its place; a list
// read holds the kind's strings once each, after what the list held; a
// list written reads back in order from its layer, whose other members stay
// as they were.
//
// Input: base NUL override NUL run-time NUL control; a layer whose part is
// missing has no file. The control's first byte picks the kind ('0' to '8'
// the nine kinds in the order of their values, '9' the mask 0x003, which is
// no kind), the rest is the list to write, one string a line.
#include "fuzz_util.hpp"
#include "servicecfg_internal.hpp"
#include "vlib_internal.hpp"

#include <json-c/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr char kService[] = "svc";
const char *const kPath[] = {"/usr/vorn/etc/vornservice.d/svc.cfg",
                             "/usr/vorn/etc/vornservice.override/svc.cfg",
                             "/run/vornservice/service/svc.cfg"};

struct Kind {
    int kind;
    const char *member, *container;
    int layer;
};
// The kinds as the record format lists them, and one value that is none.
const Kind kKinds[] = {
    {0x001, "volume", "required_resource", 1}, {0x002, "share", "required_resource", 1},
    {0x004, "upstart", "init_job_map", 1},     {0x008, "sysv", "init_job_map", 1},
    {0x010, "required_vornservice", nullptr, 1}, {0x020, "conflict_vornservice", nullptr, 1},
    {0x040, "firewall_section_map", nullptr, 1}, {0x080, "custom", nullptr, 2},
    {0x100, "request_service", nullptr, 1},    {0x003, nullptr, nullptr, -1},
};

bool isObject(json_object *o)
{
    return json_object_is_type(o, json_type_object);
}

json_object *member(json_object *o, const char *name)
{
    json_object *m = nullptr;
    return isObject(o) && json_object_object_get_ex(o, name, &m) ? m : nullptr;
}

// json_object_equal, but a NaN (which json-c reads from "NaN") equals
// itself, as it does in the file.
bool same(json_object *a, json_object *b)
{
    const json_type t = json_object_get_type(a);
    if (!a || !b || t != json_object_get_type(b))
        return a == b;
    if (t == json_type_double && std::isnan(json_object_get_double(a)))
        return std::isnan(json_object_get_double(b));
    if (t == json_type_array) {
        const size_t n = json_object_array_length(a);
        if (n != json_object_array_length(b))
            return false;
        for (size_t i = 0; i < n; ++i)
            if (!same(json_object_array_get_idx(a, i), json_object_array_get_idx(b, i)))
                return false;
        return true;
    }
    if (t == json_type_object) {
        if (json_object_object_length(a) != json_object_object_length(b))
            return false;
        json_object_object_foreach(a, key, value)
        {
            json_object *other;
            if (!json_object_object_get_ex(b, key, &other) || !same(value, other))
                return false;
        }
        return true;
    }
    return json_object_equal(a, b);
}

std::string text(json_object *o)
{
    return o ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN) : "(none)";
}

// The strings of a list, in order.
std::vector<std::string> strings(const vlib::List &list)
{
    std::vector<std::string> v;
    for (int i = 0; i < list.size(); ++i)
        v.push_back(VLIBCListGet(list.get(), i));
    return v;
}

// One layer file as json-c reads it.
enum class Layer { Absent, Unparsable, NotObject, Object };

Layer state(int layer)
{
    if (!VLIBCFileExist(kPath[layer]))
        return Layer::Absent;
    vlib::JsonRef o(json_object_from_file(kPath[layer]));
    return !o.get() ? Layer::Unparsable : isObject(o.get()) ? Layer::Object : Layer::NotObject;
}

// The layer's object as a rewrite starts from it: the file's, or empty.
json_object *startObject(int layer)
{
    return state(layer) == Layer::Object ? json_object_from_file(kPath[layer]) : json_object_new_object();
}

// The merged record the files give: nullptr when the base is not valid.
json_object *expectedMerge(bool baseValid)
{
    if (!baseValid)
        return nullptr;
    json_object *merged = json_object_from_file(kPath[0]);
    for (int layer : {1, 2}) {
        if (state(layer) != Layer::Object)
            continue;
        vlib::JsonRef upper(json_object_from_file(kPath[layer]));
        json_object_object_foreach(upper.get(), key, value)
        {
            json_object_object_del(merged, key);
            json_object_object_add(merged, key, json_object_get(value));
        }
    }
    return merged;
}

void checkMerge(json_object *want, const std::string &what)
{
    vlib::JsonRef got(VLIBCServiceCfgRootObjectGet(kService));
    const std::string detail = what + ": merged " + text(got.get()) + ", expected " + text(want);
    FUZZ_CHECK((got.get() != nullptr) == (want != nullptr), detail);
    if (want)
        FUZZ_CHECK(same(got.get(), want), detail);
}

void checkListGet(const Kind &k, json_object *merged, const std::string &what)
{
    vlib::List list(0);
    VLIBCListPush(list.addr(), "preset");
    VLIBCErrSet(0, nullptr, 0);
    const int rc = VLIBCServiceCfgConfigInfoGet(kService, k.kind, list.addr());
    const std::string detail = what + ": list get rc " + std::to_string(rc);
    if (!k.member) {
        FUZZ_CHECK(rc == -1 && VLIBCErrGet() == VLIB_ERR_BAD_PARAMETER, detail);
        return;
    }
    if (!merged) {
        FUZZ_CHECK(rc == -1, detail);
        return;
    }
    std::vector<std::string> want = {"preset"};
    json_object *container = k.container ? member(merged, k.container) : merged;
    if (k.container && container && !isObject(container)) {
        FUZZ_CHECK(rc == -1 && VLIBCErrGet() == VLIB_ERR_JSON, detail);
        return;
    }
    json_object *array = container ? member(container, k.member) : nullptr;
    if (json_object_is_type(array, json_type_array))
        for (size_t i = 0; i < json_object_array_length(array); ++i) {
            json_object *s = json_object_array_get_idx(array, i);
            if (!json_object_is_type(s, json_type_string))
                continue;
            const std::string v = json_object_get_string(s);
            if (std::find(want.begin(), want.end(), v) == want.end())
                want.push_back(v);
        }
    FUZZ_CHECK(rc == 0, detail);
    FUZZ_CHECK(strings(list) == want, detail + ", " + std::to_string(strings(list).size()) +
                                         " items, expected " + std::to_string(want.size()));
}

void checkListSet(const Kind &k, const std::vector<std::string> &items, const std::string &what)
{
    vlib::List list(0);
    for (const std::string &s : items)
        VLIBCListPush(list.addr(), s.c_str());
    if (!k.member) {
        VLIBCErrSet(0, nullptr, 0);
        FUZZ_CHECK(VLIBCServiceCfgConfigInfoSet(kService, k.kind, list.get()) == -1 &&
                       VLIBCErrGet() == VLIB_ERR_BAD_PARAMETER,
                   what);
        return;
    }
    const Layer before = state(k.layer);
    vlib::JsonRef want(startObject(k.layer));
    const int rc = VLIBCServiceCfgConfigInfoSet(kService, k.kind, list.get());
    const std::string detail = what + ": list set rc " + std::to_string(rc);
    if (before == Layer::NotObject) {
        // Such a file is removed when read; the write does not happen.
        FUZZ_CHECK(rc == -1 && state(k.layer) == Layer::Absent, detail);
        return;
    }
    FUZZ_CHECK(rc == 0, detail);
    json_object *container = want.get();
    if (k.container) {
        container = member(want.get(), k.container);
        if (!isObject(container)) {
            container = json_object_new_object();
            json_object_object_add(want.get(), k.container, container);
        }
    }
    json_object_object_del(container, k.member);
    if (!items.empty()) {
        json_object *array = json_object_new_array();
        for (const std::string &s : items)
            json_object_array_add(array, json_object_new_string(s.c_str()));
        json_object_object_add(container, k.member, array);
    }
    vlib::JsonRef got(json_object_from_file(kPath[k.layer]));
    FUZZ_CHECK(same(got.get(), want.get()), detail + ": layer " + text(got.get()) + ", expected " + text(want.get()));
    struct stat st;
    FUZZ_CHECK(stat(kPath[k.layer], &st) == 0 && (st.st_mode & 07777) == 0644, detail);
}

void write(int layer, const std::string &bytes)
{
    std::filesystem::create_directories(std::filesystem::path(kPath[layer]).parent_path());
    fuzz::WriteFile(kPath[layer], bytes);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::EnterSandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::vector<std::string> parts = fuzz::SplitNul(data, size, 4);
    fuzz::ClearDir("/usr/vorn/etc/vornservice.d");
    fuzz::ClearDir("/usr/vorn/etc/vornservice.override");
    std::error_code ec;
    std::filesystem::remove_all("/run/vornservice", ec);
    for (size_t layer = 0; layer < 3 && layer < parts.size(); ++layer)
        write(static_cast<int>(layer), parts[layer]);
    const std::string control = parts.size() > 3 ? parts[3] : "";
    // '0' to '9' pick the rows in order; any other byte wraps around.
    const Kind &kind = kKinds[control.empty() ? 0 : static_cast<unsigned char>(control[0] - '0') % std::size(kKinds)];
    std::vector<std::string> items;
    for (size_t at = 1; at < control.size();) {
        size_t nl = control.find('\n', at);
        if (nl == std::string::npos)
            nl = control.size();
        items.push_back(control.substr(at, nl - at));
        at = nl + 1;
    }
    const std::string what = fuzz::Show(std::string(reinterpret_cast<const char *>(data), size));

    // Validation: a base file that passes has the members every record needs.
    const bool hasBase = !parts.empty();
    VLIBCErrSet(0, nullptr, 0);
    const bool valid = VLIBCServiceCfgValidate(kPath[0]) == 0;
    if (valid) {
        vlib::JsonRef base(json_object_from_file(kPath[0]));
        json_object *upstart = member(member(base.get(), "init_job_map"), "upstart");
        FUZZ_CHECK(json_object_is_type(member(base.get(), "auto_start"), json_type_string) &&
                       json_object_is_type(upstart, json_type_array) &&
                       json_object_array_length(upstart) > 0,
                   what);
    } else {
        FUZZ_CHECK(VLIBCErrGet() == (hasBase ? VLIB_ERR_JSON : VLIB_ERR_NOT_FOUND), what);
    }

    // The merged read, and the package flag from it.
    {
        const Layer over = state(1), run = state(2);
        vlib::JsonRef want(expectedMerge(valid));
        checkMerge(want.get(), what);
        // A layer that holds no object is removed by a read that gets to it.
        if (valid)
            FUZZ_CHECK((over != Layer::NotObject || state(1) == Layer::Absent) &&
                           (run != Layer::NotObject || state(2) == Layer::Absent),
                       what);
        json_object *flag = member(want.get(), "is_package");
        const bool package = json_object_is_type(flag, json_type_string) &&
                             strcmp(json_object_get_string(flag), "yes") == 0;
        FUZZ_CHECK(VLIBCServiceIsPackage(kService) == package, what);
        checkListGet(kind, want.get(), what);
    }

    checkListSet(kind, items, what);

    // Enumeration lists the service when its base file is valid and moves
    // an invalid one aside.
    vlib::List services(0);
    FUZZ_CHECK(VLIBCServiceEnum(services.addr()) == 0, what);
    FUZZ_CHECK(strings(services) == (valid ? std::vector<std::string>{kService} : std::vector<std::string>{}),
               what);
    if (hasBase && !valid)
        FUZZ_CHECK(!VLIBCFileExist(kPath[0]) &&
                       VLIBCFileExist("/usr/vorn/etc/vornservice.d/error/svc.cfg"),
                   what);
    return 0;
}
