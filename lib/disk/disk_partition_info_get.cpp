#include "vlib_internal.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct PipeCloser {
    void operator()(FILE *fp) const { VLIBCPclose(fp); }
};

} // namespace

// Size in sectors of one partition of disk ("sda" or "/dev/sda"), with its
// start sector and type, from the first line sfdisk prints for it:
// "device start end sectors type". -1 when sfdisk cannot tell.
long VLIBCDiskPartitionInfoGet(int partition, const char *disk, unsigned long *start,
                               unsigned long *type)
{
    if (partition <= 0 || !disk)
        return -1;
    if (strncmp(disk, "/dev/", 5) == 0)
        disk += 5;
    char number[16], device[4096];
    snprintf(number, sizeof number, "-N%d", partition);
    const int n = snprintf(device, sizeof device, "/dev/%s", disk);
    if (n < 0 || static_cast<size_t>(n) >= sizeof device)
        return -1;

    std::unique_ptr<FILE, PipeCloser> out(
        VLIBCPopen("/sbin/sfdisk", "r", "-l", "-uS", number, device, nullptr));
    if (!out)
        return -1;
    char line[256];
    if (!VLIBCProcFgets(line, sizeof line, out.get()))
        return -1;
    line[strcspn(line, "\r\n")] = '\0';

    const char *words[5];
    char *save = nullptr;
    char *word = strtok_r(line, " \t", &save);
    for (int i = 0; i < 5; ++i, word = strtok_r(nullptr, " \t", &save)) {
        if (!word)
            return -1;
        words[i] = word;
    }
    const long sectors = strtol(words[3], nullptr, 10);
    if (start)
        *start = strtoul(words[1], nullptr, 10);
    if (type)
        *type = strtoul(words[4], nullptr, 16);
    return sectors;
}
