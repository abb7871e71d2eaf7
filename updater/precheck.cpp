// The precheck of the management interface (-p): whether an update must be
// blocked or only needs the user's confirmation, told in the user's language
// through the verdict file.
#include "analysis.h"
#include "updater.h"
#include "log.h"
#include "vlib.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>

namespace {

constexpr char kUnit[] = "updater_util";
constexpr char kVerdictFile[] = "/tmp/customized_reason";
constexpr int kReport = 62;

// Rows of the gate's package table: packages the new release cannot run,
// and packages it never supported.
constexpr int kIncompatible[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
constexpr int kNeverSupported[] = {11, 10};

class Strings {
public:
    explicit Strings(const char *path) : path_(path) {}

    // The text of key; empty (and logged) when the file does not have it.
    std::string get(const char *key) const
    {
        char text[512] = {};
        if (VLIBCFileGetKeyValue(path_, key, text, sizeof text, 0) <= 0) {
            UPDT_LOG("Failed to find key [0x%04X %s:%d]", VLIBCErrGet(), updt_err_file(), VLIBCErrGetLine());
            return {};
        }
        return text;
    }

private:
    const char *path_;
};

// At most max characters of text.
std::string cut(std::string text, size_t max)
{
    if (text.size() > max)
        text.resize(max);
    return text;
}

void setVerdict(const char *key, const std::string &value)
{
    if (VLIBCFileSetKeyValue(kVerdictFile, key, value.c_str(), nullptr) < 0)
        UPDT_LOG("Failed to set key value [0x%04X %s:%d]", VLIBCErrGet(), updt_err_file(), VLIBCErrGetLine());
}

// The template comes from a file: the target takes the place of its first
// "%s" and everything else is copied as it stands, never interpreted.
std::string fillTemplate(const std::string &text, const std::string &target)
{
    const size_t at = text.find("%s");
    if (at == std::string::npos)
        return text;
    return text.substr(0, at) + target + text.substr(at + 2);
}

// Step of a too-old system: true when the update must be blocked.
bool tooOld(const Strings &strings, const UPDT_SYSTEM_VERSION &sys)
{
    UPDT_LOG("orgOrvoVersion=%d", sys.version);
    const std::string text = strings.get("not_enough_version");
    const std::string target =
        cut(std::string(sys.os_name) + " " + UPDTAgeRow(sys.version)->target, 127);
    const std::string reason = cut(fillTemplate(text, target), 4095);
    VLIBCFileSetKeyValue(kVerdictFile, "can_continue", "no", nullptr);
    setVerdict("reason", reason);
    if (reason.empty())
        return false;
    UPDT_LOG("Version not enough");
    return true;
}

// Pushes the list item of each installed package of these rows.
void listInstalled(vlib::List &list, std::span<const int> rows)
{
    for (const int row : rows) {
        const UPDT_PACKAGE &package = gPackageTable[row];
        if (!UPDTPackageEnabled(package))
            continue;
        char item[1024];
        snprintf(item, sizeof item, "<li style=\"list-style-position: inside;\">%s</li>", package.name);
        if (VLIBCListPush(list.addr(), item) < 0)
            UPDT_LOG("Failed to append %s to list", item);
    }
}

std::string joined(vlib::List &list, const char *which)
{
    char text[2048];
    if (VLIBCListDumpToStr(list.get(), "", text, sizeof text) < 0)
        UPDT_LOG("Failed to dump %s list to string", which);
    return text;
}

// The paragraph about installed packages; empty when there are none.
std::string packageText(const Strings &strings, vlib::List &incompatible, vlib::List &never)
{
    if (incompatible.size() == 0 && never.size() == 0)
        return {};
    const std::string incompatibleHead = strings.get("incompatible_desc");
    const std::string neverHead = strings.get("never_support_desc");
    std::string text;
    if (incompatible.size() != 0)
        text = incompatibleHead + joined(incompatible, "incompatible") + "<br>";
    if (never.size() != 0)
        text += neverHead + joined(never, "never_support") + "<br>";
    return cut(text, 4095);
}

} // namespace

int CheckPackageSizeFullVolume(const UPDT_PATCH_VERSION *patch)
{
    if (!patch)
        return -1;
    bool shortage;
    return UPDTCheckVolumeSpace(kUnit, __func__, patch, &shortage);
}

int UPDTPrecheck(void)
{
    VLIBCFixedRemove(kVerdictFile);
    const std::unique_ptr<char, decltype(&free)> program(strdup(gSettings.programPath), free);
    if (!program) {
        UPDT_LOG("Failed to strdup, err=%m");
        return kReport;
    }
    // The updater's own directory holds the patch and its texts.
    char *slash = strrchr(program.get(), '/');
    const char *dir = ".";
    if (slash) {
        *slash = '\0';
        dir = program.get();
    }
    char path[1024];
    snprintf(path, sizeof path, "%s/texts/%s/strings", dir, gSettings.language);
    const Strings strings(path);
    if (!VLIBCFileExist(path)) {
        UPDT_LOG("Failed to get strings! %s[0x%04X %s:%d]", path, VLIBCErrGet(), updt_err_file(),
                 VLIBCErrGetLine());
        return kReport;
    }

    int err = -1;
    UPDT_SYSTEM_VERSION sys = {};
    if (UPDTGetSystemVersion("/", &sys, &err) != 0) {
        UPDT_LOG("Failed to get system info, errorNum = %d", err);
        UPDT_LOG("Failed to parse version to update");
        return kReport;
    }
    if (sys.buildnumber <= UPDT_LAST_TOO_OLD_BUILD && tooOld(strings, sys))
        return kReport;

    vlib::List incompatible(1024), never(1024);
    if (!incompatible || !never) {
        UPDT_LOG("Failed to allocate list");
        UPDT_LOG("soft check failed");
        return kReport;
    }
    listInstalled(incompatible, kIncompatible);
    listInstalled(never, kNeverSupported);
    const std::string packages = packageText(strings, incompatible, never);

    UPDT_PATCH_VERSION patch = {};
    if (UPDTGetPatchVersion(dir, &patch, &err) != 0) {
        UPDT_LOG("Failed to get patch info, errorNum = %d", err);
        UPDT_LOG("soft check failed");
        return kReport;
    }
    std::string volume;
    if (CheckPackageSizeFullVolume(&patch) != 0)
        volume = cut(strings.get("full_volume_desc") + "<br>", 4095);

    std::string reason;
    if (!packages.empty() || !volume.empty())
        reason = cut(packages + volume + "<br>" + strings.get("confirm_continue"), 4095);
    setVerdict("can_continue", "yes");
    setVerdict("reason", reason);
    if (reason.empty())
        return 0;
    UPDT_LOG("Inform user or block update flow");
    return kReport;
}
