// The main job: a full update of a generated sample patch on a simulated
// appliance, with the progress the management layer would show, then what
// the run printed, logged and left behind.
#include "patch.hpp"
#include "scenario.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char kPatchDir[] = "/volume1/upd@te";

// Draws the progress record ("P:60:") as a bar: redrawn in place within a
// stage, on a new line when the stage changes.
void drawProgress(const std::string &record, const std::string &before)
{
    const char stage = record[0];
    if (!before.empty() && before[0] != stage)
        std::printf("\n");
    int value = record.size() > 2 ? std::atoi(record.c_str() + 2) : 0;
    if (stage == 'R' || stage == 'S')
        value = value == 0 ? 100 : value;
    const char *name = stage == 'A'   ? "analysis"
                       : stage == 'P' ? "boot partition"
                       : stage == 'C' ? "new system"
                       : stage == 'R' || stage == 'S' ? "completed"
                                                      : "?";
    const int width = 40, filled = value < 0 ? 0 : value * width / 100;
    std::printf("\r  %-15s [%s%s] %4d", name, std::string(filled, '#').c_str(),
                std::string(width - filled, '.').c_str(), value);
    std::fflush(stdout);
}

void show(const char *title, const std::string &text)
{
    std::printf("--- %s ---\n%s", title, text.c_str());
    if (!text.empty() && text.back() != '\n')
        std::printf("\n");
}

} // namespace

int main()
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "vornsim-sample: needs root\n");
        return 1;
    }
    // An installed system of build 7321 on a RAID model with one volume.
    sim::Scenario s;
    s.version({{"majorversion", "7"},
               {"minorversion", "1"},
               {"buildphase", "0"},
               {"productversion", "7.1"},
               {"buildnumber", "7321"}});
    s.platform({{"unique", "vorn_x86_ds"}, {"os_name", "Orvo"}, {"supportraid", "yes"},
                {"support_emmc_boot", "no"}});
    s.userSettings({{"enableRCPower", "no"}});
    s.volume("/volume1", 256 * sim::MiB);
    s.bootPartition(1, {{"GRUB_VER", "GRUB_VERSION=\"3\"\n"}});
    s.bootPartition(2, {{"zImage", "installed kernel\n"}, {"rd.gz", "installed ramdisk\n"}});
    s.systemPartition("/dev/md0", {}, 64 * sim::MiB);
    s.biosDriver(0);
    // The patch of build 7400, unpacked where the management layer puts it.
    std::string err;
    if (!s.ok() || !sim::writePatch(s, kPatchDir, {}, &err)) {
        std::fprintf(stderr, "vornsim-sample: %s\n", s.ok() ? err.c_str() : s.error().c_str());
        return 1;
    }

    const std::vector<std::string> argv = {std::string(kPatchDir) + "/updater"};
    std::printf("$ %s\n", argv[0].c_str());
    std::string last;
    s.whileRunning([&] {
        std::string record = s.read("/tmp/update.progress").value_or("");
        record.erase(record.find_last_not_of(' ') + 1);
        if (!record.empty() && record != last) {
            drawProgress(record, last);
            last = record;
        }
    });
    sim::Result r = s.run(argv);
    s.whileRunning(nullptr);
    std::printf("\nexit status: %d\n", r.status);

    show("standard output", r.out);
    show("standard error", r.err);
    std::string log;
    for (const sim::LogMessage &m : r.syslog)
        log += m.raw + "\n";
    show("system log", log);
    show("/var/log/vornupdate.log", s.read("/var/log/vornupdate.log").value_or(""));
    show("/tmp/update.progress", s.read("/tmp/update.progress").value_or("") + "|");
    show("boot partition 2: checksum.vorn", s.bootFile(2, "checksum.vorn").value_or(""));
    show("staged on /volume1: checksum.vorn", s.read("/volume1/checksum.vorn").value_or(""));
    return r.status == 0 ? 0 : 1;
}
