/*
 * Checks that a file is readable, parses as JSON, has an object at its root and satisfies each
 * rule of the fixed rule table, stopping at the first rule that fails. check_rule finds a member
 * either in the root or in one named nested object, and lets an optional member or container be
 * absent. VLIBCServiceCfgValidate logs every failure and records it in the error record before
 * returning -1.
 */
#include "servicecfg_internal.hpp"
#include "vlib_internal.hpp"

#include <cerrno>
#include <iterator>

// Checks one rule against the parsed root; logs and returns false when it
// fails.
static bool check_rule(json_object *root, const vlib::ServiceCfgRule &rule)
{
    // With no container name the member is looked up directly in the root.
    json_object *container = root;
    if (rule.container) {
        if (!json_object_object_get_ex(root, rule.container, &container)) {
            if (!rule.required)
                return true;
            VLIB_LOG(LOG_ERR, "required object [%s] is not exist", rule.container);
            return false;
        }
        if (!json_object_is_type(container, json_type_object)) {
            VLIB_LOG(LOG_ERR, "[%s] is not a json type object", rule.container);
            return false;
        }
    }
    json_object *member;
    if (!json_object_object_get_ex(container, rule.member, &member)) {
        if (!rule.required)
            return true;
        VLIB_LOG(LOG_ERR, "required key [%s] not exist", rule.member);
        return false;
    }
    if (!json_object_is_type(member, rule.type)) {
        VLIB_LOG(LOG_ERR, "[%s] json type is not correct", rule.member);
        return false;
    }
    // Any array member that is present must hold at least one element, whether or not the rule
    // requires it.
    if (rule.type == json_type_array && json_object_array_length(member) == 0) {
        VLIB_LOG(LOG_ERR, "[%s] json array is empty", rule.member);
        return false;
    }
    return true;
}

int VLIBCServiceCfgValidate(const char *path)
{
    if (!path) {
        VLIB_LOG(LOG_ERR, "Bad Parameters.");
        VLIB_FAIL(VLIB_ERR_BAD_PARAMETER);
        return -1;
    }
    // Only ENOENT is reported as not found; any other reason access fails is recorded as
    // VLIB_ERR_PIPE.
    if (access(path, R_OK) != 0) {
        VLIB_FAIL(errno == ENOENT ? VLIB_ERR_NOT_FOUND : VLIB_ERR_PIPE);
        return -1;
    }
    vlib::JsonRef root(json_object_from_file(path));
    if (!root) {
        VLIB_LOG(LOG_ERR, "[%s] is not a json format file.", path);
        VLIB_FAIL(VLIB_ERR_JSON);
        return -1;
    }
    bool ok = json_object_is_type(root.get(), json_type_object);
    if (!ok)
        VLIB_LOG(LOG_ERR, "[%s] is not a json type object", path);
    // ok gates the loop, so the first failing rule ends it, and a root that is not an object runs
    // no rule at all.
    for (size_t i = 0; ok && i < std::size(vlib::kServiceCfgRules); ++i)
        ok = check_rule(root.get(), vlib::kServiceCfgRules[i]);
    if (!ok) {
        VLIB_LOG(LOG_ERR, "[%s] CheckFromat failed", path);
        VLIB_FAIL(VLIB_ERR_JSON);
        return -1;
    }
    return 0;
}
