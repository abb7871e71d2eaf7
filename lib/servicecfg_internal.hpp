// Private to the service-record units: folders, the rules a base file must
// pass, the config-info kinds, and owners for json-c references and lists.
#pragma once

#include "vlib.h"

#include <json-c/json.h>

#include <utility>

namespace vlib {

// VLIBCServiceCfgEnum enumerates base files from this folder.
inline constexpr const char *kServiceBaseDir = "/usr/vorn/etc/vornservice.d";
// Base files that fail validation are moved here, into a subfolder of the base folder.
inline constexpr const char *kServiceErrorDir = "/usr/vorn/etc/vornservice.d/error";

// One member a base file is checked for. container nullptr: the root.
struct ServiceCfgRule {
    const char *member;
    const char *container;
    json_type type;
    bool required;
};

// Only auto_start, init_job_map and init_job_map's upstart are required. init_job_map's own rule
// comes before the rules of its members, while required_resource has no rule of its own.
inline constexpr ServiceCfgRule kServiceCfgRules[] = {
    {"service_name", nullptr, json_type_string, false},
    {"ip_sensitive", nullptr, json_type_string, false},
    {"mtu_sensitive", nullptr, json_type_string, false},
    {"link_sensitive", nullptr, json_type_string, false},
    {"hostname_sensitive", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_vornservice", nullptr, json_type_array, false},
    {"conflict_vornservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// One string array of a record and the layer written when it changes.
struct ServiceCfgKind {
    // One of the CONFIG_INFO_ values, which ServiceCfgKindFind matches exactly.
    int kind;
    const char *member;
    // The object holding the array; nullptr means the record's root.
    const char *container;
    // The layer file that VLIBCServiceCfgConfigInfoSet edits; VLIBCServiceCfgConfigInfoGet reads
    // the merged record instead.
    int layer;
};

// Every kind except CONFIG_INFO_CUSTOM is written to the override layer; custom is written at the
// root of the run-time layer.
inline constexpr ServiceCfgKind kServiceCfgKinds[] = {
    {CONFIG_INFO_VOLUME, "volume", "required_resource", VLIB_SERVICECFG_OVERRIDE},
    {CONFIG_INFO_SHARE, "share", "required_resource", VLIB_SERVICECFG_OVERRIDE},
    {CONFIG_INFO_UPSTART, "upstart", "init_job_map", VLIB_SERVICECFG_OVERRIDE},
    {CONFIG_INFO_SYSV, "sysv", "init_job_map", VLIB_SERVICECFG_OVERRIDE},
    {CONFIG_INFO_REQUIRED_SERVICE, "required_vornservice", nullptr, VLIB_SERVICECFG_OVERRIDE},
    {CONFIG_INFO_CONFLICT_SERVICE, "conflict_vornservice", nullptr, VLIB_SERVICECFG_OVERRIDE},
    {CONFIG_INFO_FIREWALL, "firewall_section_map", nullptr, VLIB_SERVICECFG_OVERRIDE},
    {CONFIG_INFO_CUSTOM, "custom", nullptr, VLIB_SERVICECFG_RUNTIME},
    {CONFIG_INFO_REQUEST_SERVICE, "request_service", nullptr, VLIB_SERVICECFG_OVERRIDE},
};

// The row of a kind; nullptr unless kind is exactly one of them.
inline const ServiceCfgKind *ServiceCfgKindFind(int kind)
{
    // A linear scan of the nine rows; the first match wins.
    for (const ServiceCfgKind &k : kServiceCfgKinds)
        if (k.kind == kind)
            return &k;
    return nullptr;
}

// Owns one reference to a json-c object.
class JsonRef {
public:
    JsonRef() = default;
    // Takes over the caller's reference without calling json_object_get.
    explicit JsonRef(json_object *o) : o_(o) {}
    JsonRef(JsonRef &&o) noexcept : o_(std::exchange(o.o_, nullptr)) {}
    // Self-move does nothing; otherwise the old object is put and o is left empty.
    JsonRef &operator=(JsonRef &&o) noexcept
    {
        if (this != &o)
            reset(std::exchange(o.o_, nullptr));
        return *this;
    }
    // Copying is deleted because two owners would each put the same single reference.
    JsonRef(const JsonRef &) = delete;
    JsonRef &operator=(const JsonRef &) = delete;
    ~JsonRef() { reset(); }

    json_object *get() const { return o_; }
    explicit operator bool() const { return o_ != nullptr; }
    // Hands the reference to the caller without putting it.
    json_object *release() { return std::exchange(o_, nullptr); }
    // Stores o, then puts the reference held before, if there was one.
    void reset(json_object *o = nullptr)
    {
        json_object *old = std::exchange(o_, o);
        if (old)
            json_object_put(old);
    }

private:
    json_object *o_ = nullptr;
};

} // namespace vlib
