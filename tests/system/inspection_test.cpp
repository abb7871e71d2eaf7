// The inspection of a full update run, seen from outside: a refusal ends the
// run before anything is written, with its error number, its record
// ('A', -number), its message for the user, and "/tmpRoot" left unmounted.
#include "update_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace updt;
using ::testing::HasSubstr;

// This is the patch's version file, which the spoiling rows damage after the patch is laid out.
constexpr char kVersion[] = "/volume1/upd@te/VERSION";

// The patch, then its VERSION replaced by what the row needs.
void spoiledVersion(Appliance &a, const std::function<void(const std::string &host)> &spoil)
{
    // The patch must exist first. The spoiler then works on the host path, from outside the
    // appliance.
    a.patch();
    spoil(a.s.hostPath(kVersion));
}

// Truncating the file to zero bytes leaves it present but empty.
const std::function<void(const std::string &)> kEmpty = [](const std::string &host) { truncate(host.c_str(), 0); };
// The file is replaced by a directory of the same name.
const std::function<void(const std::string &)> kDirectory = [](const std::string &host) {
    unlink(host.c_str());
    mkdir(host.c_str(), 0755);
};
const std::function<void(const std::string &)> kNotOwnerReadable = [](const std::string &host) {
    // With mode 0044 the group and others may read the file, but its owner may not.
    chmod(host.c_str(), 0044);
};

// What the user is told.
std::function<void(Appliance &, const sim::Result &)> told(const std::string &text)
{
    // `text` is captured by value because the returned checker runs after told() has returned. The
    // whole message file is compared, including the quoting and the final newline.
    return [text](Appliance &a, const sim::Result &) {
        EXPECT_EQ(a.s.read("/tmp/update.message"), "extramsg=\"" + text + "\"\n");
    };
}

// The inspection runs on both kinds of volume.
class Inspection : public ::testing::TestWithParam<unsigned> {};

// Each row runs once per volume kind in kVolumeKinds, with the test named by volumeKindName.
INSTANTIATE_TEST_SUITE_P(VolumeKinds, Inspection, kVolumeKinds, volumeKindName);

TEST_P(Inspection, RefusalsEndTheRunBeforeAnythingIsWritten)
{
    VORNSIM_REQUIRE_ROOT();
    // This is a regular expression: any line number of updater_util is accepted, and the brackets
    // and dot are escaped.
    const std::string badVersion = "updater_util:[0-9]+ the file \\[\\./VERSION\\]";
    const Row rows[] = {
        {"build 7277: the package set needs twice its size on the volume",
         [](Appliance &a) {
             // Build 7277 is refused with 16 over package size. The next row, on build 7278 with
             // the same patch, completes.
             a.installed("7277");
             a.patch(withKey(movedArchive(), "packageextractsize", "200000"));
         },
         {}, 16, {"A:-16:"}, {}, kUntouched, {}, 0, {}, {},
         {"updater:[0-9]+ CheckPackageSize, err=-1"}, false, kUpdater,
         told("Insufficient capacity for update. Please make sure the volume has at least 391.00 MB available.")},
        {"build 7278: the package set is not measured",
         [](Appliance &a) {
             a.installed("7278");
             a.patch(withKey(movedArchive(), "packageextractsize", "200000"));
         },
         {}, 0, kFlashed + kStaged + kCompleted, {}, kNew, kStagedFiles, 1, {5}, {}, {}, false, kUpdater,
         [](Appliance &a, const sim::Result &) { EXPECT_FALSE(a.s.read("/tmp/update.message").has_value()); }},
        {"patch VERSION empty", [](Appliance &a) { spoiledVersion(a, kEmpty); }, {}, 7, {"A:-7:"}, {}, kUntouched,
         {}, 0, {}, {}, {badVersion}},
        {"patch VERSION a directory", [](Appliance &a) { spoiledVersion(a, kDirectory); }, {}, 7, {"A:-7:"}, {},
         kUntouched, {}, 0, {}, {}, {badVersion}},
        {"patch VERSION not readable by its owner", [](Appliance &a) { spoiledVersion(a, kNotOwnerReadable); }, {},
         7, {"A:-7:"}, {}, kUntouched, {}, 0, {}, {}, {badVersion}},
        {"network installation: refused before the mount, /tmpRoot unmounted all the same",
         [](Appliance &a) {
             a.s.networkInstall(true);
             spoiledVersion(a, kEmpty);
         },
         {}, 7, {"A:-7:"}, {}, kUntouched, {}, 0, {}, {}, {badVersion}, false, kUpdater,
         [](Appliance &, const sim::Result &r) {
             // The forced unmount of /tmpRoot is the only shell line run.
             EXPECT_THAT(r.shellLines(), ::testing::ElementsAre("/bin/umount -f /tmpRoot"));
         }},
        {"no product version on either side: nothing logged about it",
         [](Appliance &a) {
             a.s.version({{"majorversion", "7"}, {"minorversion", "1"}, {"buildphase", "0"}, {"buildnumber", "7321"}});
             sim::PatchLayout layout = movedArchive();
             // The productversion entry is dropped from the patch's version list, so neither side
             // has one.
             std::erase_if(layout.version, [](const auto &kv) { return kv.first == "productversion"; });
             a.patch(layout);
         },
         {}, 0, kFlashed + kStaged + kCompleted, {}, kNew, kStagedFiles, 1, {5}, {}, {}, false, kUpdater,
         [](Appliance &a, const sim::Result &r) {
             for (const std::string &text : r.logTexts())
                 EXPECT_EQ(text.find("product version"), std::string::npos) << text;
             // With no product version on the patch side, nothing stands before ".7400" in the
             // upgrade line.
             EXPECT_THAT(a.s.read("/var/log/vornupdate.log").value_or(""),
                         HasSubstr("\tUpgrade from version 7.1.0.7321 to version .7400\n"));
         }},
    };
    // checkRow runs each row against the volume kind given by the test parameter.
    for (const Row &row : rows)
        checkRow(row, GetParam());
}

} // namespace
