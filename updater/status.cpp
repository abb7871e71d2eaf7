// Status reporting to the management layer: the progress file and the
// update log.
#include "updater.h"
#include "log.h"
#include "vlib.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace {

constexpr char kUnit[] = "updater";
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;

// Someone holds the lock of the file at path (open on held) beyond every
// wait; any user can, since the file is readable by all. The record goes
// into a new file with the same owner and mode, complete before it takes the
// name in one step: a reader, who takes the same lock, finds either file
// whole with its last record, and the holder keeps the old one to himself.
// 0, or -2 when no new file could be put in place.
int replaceRecord(const char *path, int held, const char *text)
{
    struct stat st;
    std::string temp = std::string(path) + ".XXXXXX";
    vlib::Fd fd(fstat(held, &st) == 0 ? mkostemp(temp.data(), O_CLOEXEC) : -1);
    if (!fd)
        return -2;
    const size_t len = strlen(text);
    if (write(fd.get(), text, len) != static_cast<ssize_t>(len) || fchown(fd.get(), st.st_uid, st.st_gid) != 0 ||
        fchmod(fd.get(), st.st_mode & 07777) != 0 || VLIBCFixedPlace(temp.c_str(), path) != 0) {
        unlink(temp.c_str());
        return -2;
    }
    return 0;
}

} // namespace

int UPDTWriteStatusFile(const char *path, const char *text, int wait)
{
    // A fixed name in /tmp: only the updater's own file is written in place;
    // whatever someone else put there is replaced, never followed.
    vlib::Fd fd(VLIBCFixedOpen(path, O_RDWR, 0666));
    if (!fd)
        return -1;

    int tries = 0;
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (!wait)
            return -2;
        if (tries == kLockRetries)
            return replaceRecord(path, fd.get(), text);
        ++tries;
        usleep(kLockPauseUs);
    }
    const size_t len = strlen(text);
    const int rc = write(fd.get(), text, len) == static_cast<ssize_t>(len) ? 0 : -3;
    flock(fd.get(), LOCK_UN);
    return rc;
}

void UPDTSetProgress(char stage, int value)
{
    if (value > 100)
        value = 100;
    char record[64];
    snprintf(record, sizeof record, "%c:%d:      ", stage, value);
    // The run goes on; the management layer misses this record.
    if (const int rc = UPDTWriteStatusFile(UPDT_PROGRESS_FILE, record, 1))
        UPDT_LOG("progress %c:%d not written to %s (%d)", stage, value, UPDT_PROGRESS_FILE, rc);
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
