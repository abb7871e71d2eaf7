// Status reporting to the management layer: the progress file and the
// update log.
#include "updater.h"
#include "log.h"
#include "vlib.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

constexpr char kUnit[] = "updater";
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;
// A reader of the progress file holds its lock while it reads one short
// record: a hold that lasts beyond this further wait (about a second) is no
// reader's.
constexpr int kLongWaitRetries = 500;
constexpr useconds_t kLongWaitPauseUs = 2000;

// Whether a process that holds the lock of the file open at fd is not
// root's: no management layer, which runs as root, but a user who can hold
// the lock for as long as he likes. /proc/locks names each holder by pid
// and the file by device and inode; a holder that cannot be told (a pid
// that is gone or not visible here) is not taken for a user.
bool heldByAUser(int fd)
{
    struct stat st;
    std::ifstream locks("/proc/locks");
    if (fstat(fd, &st) != 0 || !locks)
        return false;
    char file[64];
    snprintf(file, sizeof file, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line
    // has "->" after the number.
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, pid, where;
        if (!(fields >> id >> kind) || kind != "FLOCK" || !(fields >> mode >> access >> pid >> where) ||
            where != file)
            continue;
        std::ifstream status("/proc/" + pid + "/status");
        bool root = true;
        for (std::string entry; std::getline(status, entry);) {
            unsigned real, effective, saved, fs;
            if (sscanf(entry.c_str(), "Uid: %u %u %u %u", &real, &effective, &saved, &fs) == 4) {
                root = real == 0 || effective == 0 || saved == 0 || fs == 0;
                break;
            }
        }
        if (!root)
            return true;
    }
    return false;
}

// Someone holds the lock of the file at path (open on held) beyond every
// wait. The record goes into a new file with the same owner and mode,
// complete before it takes the name in one step: a reader, who takes the
// same lock, finds either file whole with its last record, and the holder
// keeps the old one to himself. 0, or -2 when no new file could be put in
// place.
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

    // The management layer keeps reading the file it has open: the record
    // goes into it unless the holder of its lock is a user's process, or
    // holds it longer than any reader does.
    int tries = 0;
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (!wait)
            return -2;
        if (tries >= kLockRetries && (tries == kLockRetries + kLongWaitRetries || heldByAUser(fd.get())))
            return replaceRecord(path, fd.get(), text);
        usleep(tries < kLockRetries ? kLockPauseUs : kLongWaitPauseUs);
        ++tries;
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
