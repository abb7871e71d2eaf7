// Status reporting to the management layer: the progress file and the
// update log.
#include "updater.h"
#include "log.h"
#include "vlib_internal.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace {
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;
} // namespace

int UPDTWriteStatusFile(const char *path, const char *text, int wait)
{
    // A fixed name in /tmp: never follow a link another user may have planted.
    vlib::Fd fd(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        fd.reset(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd)
        return -1;

    int tries = 0;
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (!wait || tries == kLockRetries)
            return -2;
        ++tries;
        usleep(kLockPauseUs);
    }
    const size_t len = strlen(text);
    const int rc = write(fd.get(), text, len) < 0 ? -3 : 0;
    flock(fd.get(), LOCK_UN);
    return rc;
}

void UPDTSetProgress(char stage, int value)
{
    if (value > 100)
        value = 100;
    char record[64];
    snprintf(record, sizeof record, "%c:%d:      ", stage, value);
    UPDTWriteStatusFile(UPDT_PROGRESS_FILE, record, 1);
}

void UPDTWriteUpdateLog(const char *message)
{
    if (!message)
        return;
    char stamp[64] = {};
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    const size_t size = strlen(message) + sizeof stamp + 2;
    std::unique_ptr<char, decltype(&free)> line(static_cast<char *>(malloc(size)), free);
    if (!line)
        return;
    snprintf(line.get(), size, "%s\t%s", stamp, message);
    VLIBCErrorLogSet(UPDT_UPDATE_LOG, line.get());
}
