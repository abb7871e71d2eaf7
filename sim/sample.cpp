// Runs the built updater inside a simulated appliance and shows what it did:
// exit status, output, system log and update log.
#include "scenario.hpp"

#include <cstdio>

int main()
{
    if (geteuid() != 0) {
        std::fprintf(stderr, "vornsim-sample: needs root\n");
        return 1;
    }
    sim::Scenario s;
    s.version({{"majorversion", "7"},
               {"minorversion", "1"},
               {"buildphase", "GM"},
               {"productversion", "7.1"},
               {"buildnumber", "7321"}});
    s.platform({{"unique", "vorn_x86_ds"},
                {"os_name", "Orvo"},
                {"supportraid", "yes"},
                {"support_emmc_boot", "no"}});
    s.volume("/volume1", 512 * sim::MiB);
    s.bootPartition(1, {{"grub.conf", "default 0\n"}});
    s.bootPartition(2, {{"zImage", "installed kernel\n"}, {"rd.gz", "installed ramdisk\n"}});
    s.updater("/volume1/upd@te/updater");
    if (!s.ok())
        return 1;

    const std::vector<std::string> argv = {"/volume1/upd@te/updater", "-h"};
    sim::Result r = s.run(argv);

    std::printf("$");
    for (const std::string &a : argv)
        std::printf(" %s", a.c_str());
    std::printf("\nexit status: %d\n", r.status);
    std::printf("--- standard output ---\n%s", r.out.c_str());
    std::printf("--- standard error ---\n%s", r.err.c_str());
    std::printf("--- system log ---\n");
    for (const sim::LogMessage &m : r.syslog)
        std::printf("%s\n", m.raw.c_str());
    std::printf("--- /var/log/vornupdate.log ---\n%s",
                s.read("/var/log/vornupdate.log").value_or("").c_str());
    return 0;
}
