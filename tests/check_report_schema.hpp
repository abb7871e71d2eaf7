// The schema of vorn-mkpatch --check --json, as vorn-mkpatch(1) documents
// it: the fields of the report and of its lists, their kinds, and what ties
// them to one another and to the check's exit status.
#pragma once

#include <json-c/json.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace check_report {

using Json = std::unique_ptr<json_object, int (*)(json_object *)>;

// Holds null when the text is not JSON. The pointer owns the parsed tree's reference and drops it
// with json_object_put.
inline Json parse(const std::string &text)
{
    return Json(json_tokener_parse(text.c_str()), json_object_put);
}

// The status the check predicts (--json's "updater_exit"; -1 for null).
inline int predicted(const std::string &text)
{
    // A JSON null comes back from json-c as a null pointer, so -2 (no report, or no key) stays
    // apart from -1 (the key holds null).
    const Json root = parse(text);
    json_object *v = nullptr;
    if (!root || !json_object_object_get_ex(root.get(), "updater_exit", &v))
        return -2;
    return v ? json_object_get_int(v) : -1;
}

// Bit values, so a field that allows several kinds ORs them together (kInt | kNull).
enum Kind { kString = 1, kInt = 2, kNull = 4, kArray = 8 };

struct Field {
    const char *name;
    int kinds;
};

inline const Field kTop[] = {
    {"schema", kInt},          {"folder", kString},       {"verdict", kString},
    {"updater_exit", kInt | kNull}, {"stage", kString | kNull}, {"updater_log", kString | kNull},
    {"meaning", kString | kNull}, {"summary", kString},    {"objections", kInt},
    {"check_exit", kInt},      {"unapplied", kArray},     {"assumed", kArray},
    {"extramsg", kString | kNull}, {"update_log", kString | kNull}, {"findings", kArray},
};
inline const Field kFinding[] = {
    {"severity", kString}, {"file", kString}, {"rule", kString}, {"expected", kString}, {"found", kString},
    {"updater_exit", kInt | kNull}, {"stage", kString | kNull}, {"updater_log", kString | kNull},
};
inline const Field kUnapplied[] = {{"rule", kString}, {"needs", kString}, {"option", kString}, {"key", kString}};
inline const Field kAssumed[] = {{"fact", kString}, {"value", kString}, {"option", kString}, {"key", kString}};

// Booleans, doubles and objects give 0, which matches no field's kinds and so is always the wrong
// kind.
inline int kindOf(json_object *v)
{
    if (!v)
        return kNull;
    switch (json_object_get_type(v)) {
    case json_type_string:
        return kString;
    case json_type_int:
        return kInt;
    case json_type_array:
        return kArray;
    default:
        return 0;
    }
}

// Exactly these fields, each of its kinds; what is wrong goes to problems.
template <size_t N>
void fields(json_object *o, const Field (&list)[N], const std::string &where, std::vector<std::string> *problems)
{
    if (!json_object_is_type(o, json_type_object)) {
        problems->push_back(where + ": not an object");
        return;
    }
    std::set<std::string> known;
    for (const Field &f : list) {
        known.insert(f.name);
        json_object *v = nullptr;
        // A key present with a JSON null is found, gets kNull from kindOf, and passes only where
        // kNull is allowed.
        if (!json_object_object_get_ex(o, f.name, &v))
            problems->push_back(where + ": no \"" + f.name + "\"");
        else if (!(kindOf(v) & f.kinds))
            problems->push_back(where + ": \"" + f.name + "\" of the wrong kind");
    }
    // The reverse check: a key the list does not name is reported, so the schema admits no
    // additions.
    json_object_object_foreach(o, key, value)
    {
        (void)value;
        if (!known.count(key))
            problems->push_back(where + ": \"" + key + "\" is not in the schema");
    }
}

// Null both for a missing key and for a key holding JSON null; the checks below treat the two
// alike.
inline json_object *get(json_object *o, const char *key)
{
    json_object *v = nullptr;
    json_object_object_get_ex(o, key, &v);
    return v;
}

// Empty for a missing, null or non-string field.
inline std::string text(json_object *o, const char *key)
{
    json_object *v = get(o, key);
    return v && json_object_is_type(v, json_type_string) ? json_object_get_string(v) : "";
}

// What in the --check --json report breaks the schema, which also ties the
// fields to one another and to the check's exit status.
inline std::vector<std::string> schemaProblems(const std::string &report, int status)
{
    std::vector<std::string> problems;
    const Json root = parse(report);
    if (!root)
        return {"not JSON"};
    fields(root.get(), kTop, "report", &problems);
    // The checks below assume the top-level kinds are right, such as findings being an array, so
    // they stop here on any problem.
    if (!problems.empty())
        return problems;
    int failures = 0, objections = 0;
    json_object *list = get(root.get(), "findings");
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
        json_object *f = json_object_array_get_idx(list, i);
        const std::string where = "finding " + std::to_string(i);
        fields(f, kFinding, where, &problems);
        const std::string severity = text(f, "severity");
        const bool failure = severity == "failure";
        // The bool adds 1 for each failure; objections are counted the same way on the next line.
        failures += failure;
        objections += severity == "objection";
        if (!failure && severity != "objection" && severity != "warning" && severity != "note")
            problems.push_back(where + ": severity \"" + severity + "\"");
        // A failure must have a non-null stage and log line. Any other severity must have null
        // stage, log line and updater_exit.
        if (failure != (get(f, "stage") != nullptr) || failure != (get(f, "updater_log") != nullptr) ||
            (!failure && get(f, "updater_exit")))
            problems.push_back(where + ": a failure has a stage and a log line, nothing else has");
        // find_first_of gives 0 only when the first character is A, P or C; an empty stage gives
        // npos and is reported.
        if (failure && text(f, "stage").find_first_of("APC") != 0)
            problems.push_back(where + ": stage \"" + text(f, "stage") + "\"");
    }
    for (size_t i = 0; i < json_object_array_length(get(root.get(), "unapplied")); ++i)
        fields(json_object_array_get_idx(get(root.get(), "unapplied"), i), kUnapplied,
               "unapplied " + std::to_string(i), &problems);
    for (size_t i = 0; i < json_object_array_length(get(root.get(), "assumed")); ++i)
        fields(json_object_array_get_idx(get(root.get(), "assumed"), i), kAssumed,
               "assumed " + std::to_string(i), &problems);
    const std::string verdict = text(root.get(), "verdict");
    // Parses the report a second time for updater_exit; -1 stands for null.
    const int exit = predicted(report);
    const bool unapplied = json_object_array_length(get(root.get(), "unapplied")) > 0;
    if (json_object_get_int(get(root.get(), "schema")) != 1)
        problems.push_back("schema is not 1");
    // install needs exit 0, no failures and nothing unapplied. refuse needs a nonzero exit and a
    // failure. undecided needs a null exit, no failures and something unapplied. Any other verdict
    // is always reported.
    if (verdict == "install" ? exit != 0 || failures || unapplied
        : verdict == "refuse" ? exit == 0 || !failures
        : verdict == "undecided" ? exit != -1 || failures || !unapplied
                                 : true)
        problems.push_back("verdict \"" + verdict + "\" with updater_exit " + std::to_string(exit));
    // A positive exit goes with a stage and a log line, and an exit of 0 or more goes with a
    // meaning; a null exit has none of them.
    if ((exit > 0) != (get(root.get(), "stage") != nullptr) ||
        (exit > 0) != (get(root.get(), "updater_log") != nullptr) ||
        (exit >= 0) != (get(root.get(), "meaning") != nullptr))
        problems.push_back("stage, updater_log and meaning go with updater_exit");
    if (json_object_get_int(get(root.get(), "objections")) != objections)
        problems.push_back("objections does not count the objections");
    const int checkExit = json_object_get_int(get(root.get(), "check_exit"));
    // Failures take precedence over objections, and objections over unapplied rules: one objection
    // with two unapplied rules expects 3. The report's check_exit must also equal the status the
    // check actually exited with.
    const int expected = failures ? 1 : objections ? 3 : unapplied ? 4 : 0;
    if (checkExit != expected || checkExit != status)
        problems.push_back("check_exit " + std::to_string(checkExit) + ", exit status " +
                           std::to_string(status) + ", expected " + std::to_string(expected));
    return problems;
}

} // namespace check_report
