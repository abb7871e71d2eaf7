// vorn-mkpatch on patch folders: the manifest of a whole patch, the
// prediction of the updater's verdict (--check), and folders that are
// someone else's input.
#include "../check_report_schema.hpp"
#include "unit_test_util.hpp"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char kVersion[] = "unique=\"vorn_x86_ds\"\nmajorversion=\"7\"\nminorversion=\"2\"\n"
                        "buildphase=\"1\"\nproductversion=\"7.2\"\nbuildnumber=\"7400\"\n"
                        "extractsize=\"1024\"\npackageextractsize=\"64\"\n"
                        "indexdbextractsize=\"16\"\nvornhdpackimgextractsize=\"16\"\n";

ProgramRun Tool(const std::vector<std::string> &args)
{
    return run_program(VORN_MKPATCH_BINARY, args, 30);
}

// An appliance of build 7321 whose every fact is known to the check: its
// system partition, factory partition and boot partition 2 (with room).
const std::vector<std::string> kAppliance = {"--build", "7321", "--model", "vorn_x86_ds",
                                             "--system-size", "65536", "--grub-version", "3",
                                             "--boot2", "ext2 1024 30000 zImage=2048 rd.gz=2048"};

std::vector<std::string> Appliance(std::vector<std::string> more = {})
{
    std::vector<std::string> args = kAppliance;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The value of "updater_exit" in --check --json's report (-1: null), and
// its verdict.
struct Prediction {
    int status = -2;
    int updaterExit = -2;
    std::string verdict, out, json;
};

class PatchTool : public TempDirTest {
public:
    using TempDirTest::At;

    // A minimal patch that the updater installs: the three required boot
    // images, the BIOS image, VERSION, an updater and an xz-compressed tar.
    void MakePatch()
    {
        spit(At("VERSION"), kVersion);
        spit(At("zImage"), std::string(5000, 'k') + "kernel\n");
        spit(At("rd.gz"), std::string(3000, 'r') + "ramdisk\n");
        spit(At("grub_cksum.vorn"), "grub checksum\n");
        spit(At("bios.ROM"), std::string(4096, '\xA5'));
        spit(At("updater"), "#!/bin/sh\n");
        ASSERT_EQ(chmod(At("updater").c_str(), 0755), 0);
        Archive("xz -c");
    }
    // hda1.tgz: a small tar through the given compressor.
    void Archive(const std::string &compress)
    {
        const std::string cmd = "cd '" + dir_ + "' && mkdir -p .root/etc && echo new > .root/etc/issue"
                                " && tar -C .root -cf - . | " + compress + " > hda1.tgz && rm -rf .root";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // The whole patch's manifest, which its check must pass.
    void Manifest() { ASSERT_EQ(Tool({dir_}).status, 0) << Tool({"--check", dir_}).out; }
    // A manifest of every regular file, whatever the patch: named files are
    // listed without the check.
    void ManifestAnyway()
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir_))
            if (e.is_regular_file() && !e.is_symlink() && e.path().filename() != "checksum.vorn")
                names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        ManifestOf(names);
    }
    // The manifest over the named files only.
    void ManifestOf(std::vector<std::string> names)
    {
        names.insert(names.begin(), dir_);
        ASSERT_EQ(Tool(names).status, 0);
    }

    Prediction Check(std::vector<std::string> target = {})
    {
        std::vector<std::string> args = {"--check", "--json"};
        args.insert(args.end(), target.begin(), target.end());
        args.push_back(dir_);
        const ProgramRun r = Tool(args);
        Prediction p;
        p.status = r.status;
        p.out = r.out + r.err;
        p.json = r.out;
        json_object *root = json_tokener_parse(r.out.c_str());
        json_object *v;
        if (root && json_object_object_get_ex(root, "updater_exit", &v))
            p.updaterExit = v ? json_object_get_int(v) : -1;
        if (root && json_object_object_get_ex(root, "verdict", &v))
            p.verdict = json_object_get_string(v);
        json_object_put(root);
        return p;
    }
};

TEST_F(PatchTool, WholePatchIsListedAndPassesItsCheck)
{
    MakePatch();
    spit(At("checksum.vorn"), "stale\n");
    Manifest();
    std::istringstream manifest(slurp(At("checksum.vorn")));
    std::vector<std::string> names;
    for (std::string line; std::getline(manifest, line);) {
        std::istringstream words(line);
        std::string w[3];
        words >> w[0] >> w[1] >> w[2];
        names.push_back(w[2]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"VERSION", "bios.ROM", "grub_cksum.vorn", "hda1.tgz",
                                               "rd.gz", "updater", "zImage"}));
    std::vector<std::string> args = Appliance({"--model", "VORN_X86_DS", dir_});
    args.insert(args.begin(), "--check");
    const ProgramRun r = Tool(args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("verdict: the updater would install this patch"), std::string::npos) << r.out;
    // The installed version vornsim's appliance has by default, printed as
    // its updater prints it.
    EXPECT_NE(r.out.find("Upgrade from version 7.1.7321 to version 7.2.7400"), std::string::npos)
        << r.out;
    // The folder named may be a link to it; only links inside it are refused.
    const std::string link = dir_ + ".link";
    ASSERT_EQ(symlink(dir_.c_str(), link.c_str()), 0);
    args.back() = link;
    const ProgramRun viaLink = Tool(args);
    unlink(link.c_str());
    EXPECT_EQ(viaLink.status, 0) << viaLink.out << viaLink.err;
}

// A patch that its own check refuses gets no manifest, and the reason.
TEST_F(PatchTool, WholePatchThatFailsItsCheckGetsNoManifest)
{
    const struct {
        const char *name;
        std::function<void(PatchTool &)> spoil;
        const char *says;
    } cases[] = {
        {"link", [](PatchTool &t) { symlink("zImage", t.At("kernel").c_str()); },
         "kernel: kind: expected regular files only; found a symbolic link to \"zImage\""},
        {"no kernel", [](PatchTool &t) { unlink(t.At("zImage").c_str()); },
         "zImage: boot image: expected the image (every patch carries it); found nothing"},
        {"gzip", [](PatchTool &t) { t.Archive("gzip -c"); }, "found a gzip file"},
        {"no updater", [](PatchTool &t) { unlink(t.At("updater").c_str()); }, "updater: updater:"},
        {"vender", [](PatchTool &t) { spit(t.At("vender"), "vendor image\n"); },
         "vender: manifest line: expected a manifest line naming \"vendor\""},
    };
    for (const auto &c : cases) {
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        MakePatch();
        c.spoil(*this);
        const ProgramRun r = Tool({dir_});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.name << "\n" << r.out;
        EXPECT_NE(r.err.find("checksum.vorn not written"), std::string::npos) << c.name << r.err;
        EXPECT_FALSE(fs::exists(At("checksum.vorn"))) << c.name;
    }
}

// What the updater would answer, by the first failure of its run; the
// check's status is 0 exactly when it would install the patch.
TEST_F(PatchTool, CheckPredictsTheUpdatersStatus)
{
    auto keyless = [](const char *key) {
        return [key](PatchTool &t) {
            std::string v = kVersion;
            const size_t at = v.find(std::string("\n") + key + "=");
            v.erase(at + 1, v.find('\n', at + 1) - at);
            spit(t.At("VERSION"), v);
        };
    };
    auto none = [](PatchTool &) {};
    const std::vector<std::string> target = Appliance();
    auto noBios = [](PatchTool &t) { unlink(t.At("bios.ROM").c_str()); };
    const struct {
        const char *name;
        std::function<void(PatchTool &)> before, after; // around the manifest
        std::vector<std::string> args;
        int updaterExit; // -1: null
        int status;
    } cases[] = {
        {"good", none, none, target, 0, 0},
        // Nothing refuses it, but nothing is known of the appliance.
        {"good, no target", none, none, {}, -1, 4},
        {"no extractsize", keyless("extractsize"), none, target, 7, 1},
        {"no unique", [](PatchTool &t) {
             std::string v = kVersion;
             spit(t.At("VERSION"), v.substr(v.find('\n') + 1));
         }, none, target, 9, 1},
        {"same build", none, none, Appliance({"--build", "7400"}), 10, 1},
        {"installed too old", none, none, Appliance({"--build", "5000"}), 20, 1},
        {"major 1", [](PatchTool &t) {
             spit(t.At("old"), "majorversion=\"1\"\nminorversion=\"0\"\nbuildphase=\"0\"\n"
                               "buildnumber=\"6000\"\n");
         }, none, {}, 13, 1},
        {"other model", none, none, Appliance({"--model", "vorn_x86_other"}), 12, 1},
        {"small system partition", none, none, Appliance({"--system-size", "11263"}), 16, 1},
        {"no bios", noBios, none, target, 21, 1},
        {"r2 board", none, none, Appliance({"--revision", "r2"}), 21, 1},
        {"image-like name", [](PatchTool &t) { spit(t.At("RD.GZ.sig"), "signature\n"); }, none,
         target, 21, 1},
        {"image changed", none, [](PatchTool &t) { spit(t.At("zImage"), "another kernel\n"); },
         target, 21, 1},
        {"VERSION edited after the manifest", none, [](PatchTool &t) {
             spit(t.At("VERSION"), std::string(kVersion) + "# edited\n");
         }, target, 0, 0},
        {"eMMC, archive unlisted", none, [](PatchTool &t) {
             t.ManifestOf({"VERSION", "bios.ROM", "grub_cksum.vorn", "rd.gz", "updater", "zImage"});
         }, Appliance({"--emmc"}), 16, 1},
        {"dual-head, file unlisted", none, [](PatchTool &t) { spit(t.At("notes"), "x\n"); },
         Appliance({"--dual-head"}), 61, 1},
        {"gzip archive", none, [](PatchTool &t) { t.Archive("gzip -c"); }, target, 26, 1},
        // The first failure of the run decides.
        {"no bios, gzip archive, same build", noBios, [](PatchTool &t) { t.Archive("gzip -c"); },
         Appliance({"--build", "7400"}), 10, 1},
        {"no bios, gzip archive", noBios, [](PatchTool &t) { t.Archive("gzip -c"); }, target, 21, 1},
        // The updater stages it; the space checks would trust a wrong size.
        {"extractsize below the archive's", [](PatchTool &t) {
             std::string v = kVersion;
             v.replace(v.find("\"1024\""), 6, "\"4\"");
             spit(t.At("VERSION"), v);
         }, none, target, 0, 3},
        // Boot partition 2 of 1 KiB blocks, 4 of them held back: the new set
        // takes 10 KiB (kernel 5, ramdisk 3, GRUB checksum 1, manifest 1),
        // the old kernel and ramdisk give back 4 KiB.
        {"boot partition 2 without room", none, none,
         Appliance({"--boot2", "ext2 1024 5 zImage=2048 rd.gz=2048"}), 16, 1},
        {"boot partition 2 with just the room", none, none,
         Appliance({"--boot2", "ext2 1024 6 zImage=2048 rd.gz=2048"}), 0, 0},
        // A build that takes the boot loader, which the patch lacks.
        {"old build, no boot loader", none, none,
         Appliance({"--build", "5598", "--packages", "none", "--volume-free", "1000000"}), 21, 1},
        {"old build, a package it drops", none, none,
         Appliance({"--build", "5598", "--packages", "Zarafa,Foo", "--volume-free", "1000000"}), 20, 1},
        {"newer GRUB, boot loader unlisted", [](PatchTool &t) {
             spit(t.At("GRUB_VER"), "GRUB_VERSION=\"4\"\n");
             spit(t.At("VornBootLoader.efi"), "boot loader\n");
         }, [](PatchTool &t) {
             t.ManifestOf({"VERSION", "bios.ROM", "grub_cksum.vorn", "rd.gz", "updater", "zImage"});
         }, target, 21, 1},
        {"newer GRUB, boot loader listed", [](PatchTool &t) {
             spit(t.At("GRUB_VER"), "GRUB_VERSION=\"4\"\n");
             spit(t.At("VornBootLoader.efi"), "boot loader\n");
         }, none, target, 0, 0},
        // Each fact the patch's fate hangs on, missing in turn: a rule not
        // applied leaves the verdict open, or the exit status of a failure
        // that comes later in the run.
        {"no system size", none, none, {"--build", "7321", "--model", "vorn_x86_ds", "--grub-version", "3",
                                        "--boot2", "ext2 1024 30000"}, -1, 4},
        {"no boot partition 2", none, none, {"--build", "7321", "--model", "vorn_x86_ds",
                                             "--system-size", "65536", "--grub-version", "3"}, -1, 4},
        {"no model", none, none, {"--build", "7321", "--system-size", "65536", "--grub-version", "3",
                                  "--boot2", "ext2 1024 30000"}, -1, 4},
        {"no volume space on an older build", none, none, Appliance({"--build", "7000", "--packages", "none"}),
         -1, 4},
        {"no packages on an older build", none, none, Appliance({"--build", "7000", "--volume-free", "1000000"}),
         -1, 4},
        {"no GRUB version, newer GRUB", [](PatchTool &t) {
             spit(t.At("GRUB_VER"), "GRUB_VERSION=\"4\"\n");
             spit(t.At("VornBootLoader.efi"), "boot loader\n");
         }, none, {"--build", "7321", "--model", "vorn_x86_ds", "--system-size", "65536",
                   "--boot2", "ext2 1024 30000"}, -1, 4},
        {"no system size, no bios", noBios, none, {"--build", "7321", "--model", "vorn_x86_ds",
                                                   "--grub-version", "3", "--boot2", "ext2 1024 30000"}, -1, 1},
    };
    for (const auto &c : cases) {
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        MakePatch();
        c.before(*this);
        ManifestAnyway();
        c.after(*this);
        std::vector<std::string> args = c.args;
        if (std::string(c.name) == "major 1")
            args = {"--installed", At("old"), "--system-size", "65536"};
        const Prediction p = Check(args);
        EXPECT_EQ(p.status, c.status) << c.name << "\n" << p.out;
        EXPECT_EQ(p.updaterExit, c.updaterExit) << c.name << "\n" << p.out;
        EXPECT_EQ(p.verdict, c.status == 1 ? "refuse" : c.status == 4 ? "undecided" : "install") << c.name;
        for (const std::string &problem : check_report::schemaProblems(p.json, p.status))
            ADD_FAILURE() << c.name << ": " << problem << "\n" << p.out;
    }
}

// Someone else's folder: the check never leaves it, never blocks, reads
// nothing of a size no patch has, and prints names safely.
TEST_F(PatchTool, FolderIsReadAsUntrustedInput)
{
    const std::string outside = At("../") + fs::path(dir_).filename().string() + ".secret";
    spit(outside, "secret-outside-text\n");
    struct Case {
        const char *name;
        std::function<void(PatchTool &)> plant;
        const char *says; // in the output of --check
        int status = 1;   // of --check: 1 a failure, 3 an objection, 4 no target
    };
    const Case cases[] = {
        {"manifest is a link to a FIFO", [](PatchTool &t) {
             unlink(t.At("checksum.vorn").c_str());
             mkfifo(t.At("fifo").c_str(), 0644);
             symlink("fifo", t.At("checksum.vorn").c_str());
         }, "checksum.vorn: kind: expected a regular file; found a symbolic link"},
        {"manifest is a FIFO", [](PatchTool &t) {
             unlink(t.At("checksum.vorn").c_str());
             mkfifo(t.At("checksum.vorn").c_str(), 0644);
         }, "checksum.vorn: kind: expected a regular file; found a FIFO"},
        {"manifest is a link to /dev/zero", [](PatchTool &t) {
             unlink(t.At("checksum.vorn").c_str());
             symlink("/dev/zero", t.At("checksum.vorn").c_str());
         }, "found a symbolic link to \"/dev/zero\""},
        {"manifest is a link to a file outside", [&outside](PatchTool &t) {
             unlink(t.At("checksum.vorn").c_str());
             symlink(outside.c_str(), t.At("checksum.vorn").c_str());
         }, "(not followed)"},
        {"entry through a linked directory", [&outside](PatchTool &t) {
             symlink(fs::path(outside).parent_path().c_str(), t.At("up").c_str());
             std::ofstream(t.At("checksum.vorn"), std::ios::app)
                 << "1 1 up/" << fs::path(outside).filename().string() << " 2 3\n";
         }, "the way to it passes a symbolic link", 3},
        {"image is a FIFO", [](PatchTool &t) {
             unlink(t.At("rd.gz").c_str());
             mkfifo(t.At("rd.gz").c_str(), 0644);
         }, "rd.gz: kind: expected a regular file; found a FIFO"},
        {"image of a size no patch has", [](PatchTool &t) {
             const int fd = open(t.At("zImage").c_str(), O_WRONLY);
             // As large as the file system takes, up to 1 PiB, sparse.
             for (off_t size = off_t(1) << 50; size >= off_t(1) << 36; size >>= 1)
                 if (ftruncate(fd, size) == 0)
                     break;
             close(fd);
         }, "a size no patch file can have (not read)"},
        {"escape sequences in a name", [](PatchTool &t) {
             spit(t.At("\x1b]0;owned\x07\x1b[2J"), "x\n");
         }, "warning: \\x1b]0;owned\\x07\\x1b[2J: recovery copy", 4},
    };
    for (const Case &c : cases) {
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        MakePatch();
        Manifest();
        c.plant(*this);
        for (const char *mode : {"--check", "--verify"}) {
            const ProgramRun r = Tool({mode, dir_});
            const std::string all = r.out + r.err;
            EXPECT_NE(r.status, -1) << c.name << " " << mode << ": did not end";
            EXPECT_EQ(all.find("secret-outside-text"), std::string::npos) << c.name << " " << mode;
            EXPECT_EQ(all.find('\x1b'), std::string::npos) << c.name << " " << mode;
            if (std::string(mode) == "--check") {
                EXPECT_EQ(r.status, c.status) << c.name;
                EXPECT_NE(all.find(c.says), std::string::npos) << c.name << "\n" << all;
            }
        }
    }
    fs::remove(outside);
}

// The long part of a check, the unpacking of the root archive, tells how far
// it has come on standard error, a line every 64 MiB when that is not a
// terminal; the usage says what the check reads.
TEST_F(PatchTool, UnpackingShowsItsProgress)
{
    MakePatch();
    const std::string cmd = "cd '" + dir_ + "' && mkdir -p .root && head -c 140000000 /dev/zero > .root/big"
                            " && tar -C .root -cf - . | xz -0 -c > hda1.tgz && rm -rf .root";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string v = kVersion;
    v.replace(v.find("\"1024\""), 6, "\"136800\"");
    spit(At("VERSION"), v);
    ManifestAnyway();
    const ProgramRun r = Tool({"--check", dir_});
    EXPECT_NE(r.err.find("vorn-mkpatch: unpacking hda1.tgz: 64 of 133 MiB\n"
                         "vorn-mkpatch: unpacking hda1.tgz: 128 of 133 MiB\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("unpacking"), std::string::npos) << r.out;
    const ProgramRun help = Tool({"--help"});
    EXPECT_NE(help.out.find("hda1.tgz through /usr/bin/xz up to its"), std::string::npos) << help.out;
}

} // namespace
