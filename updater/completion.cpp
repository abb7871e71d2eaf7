// How a full update ends: the completion after a good run, the failure exit
// after a failed one.
#include "completion.h"
#include "bootimages.h"
#include "analysis.h"
#include "log.h"
#include "postaction.h"
#include "updater.h"
#include "vlib.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kUnit[] = "updater";
constexpr char kVersionFile[] = "/etc.defaults/VERSION";
constexpr char kDumpScript[] = "/tmp/.@DDPGDUMP.sh";
constexpr char kUpgradeMark[] = "orvo-upgrade";

// Dumps the PostgreSQL databases of an old system for the PostgreSQL upgrade
// of the new one.
constexpr char kDumpText[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/vorn/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/vorn/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/vorn/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";
static_assert(sizeof kDumpText - 1 == 431, "the dump script is 431 bytes");

// Writes the dump script anew. It runs as root from a fixed name in /tmp, so
// whatever stands there (a file or link planted by someone else) is removed
// first and the script is created exclusively, never through a link.
bool writeDumpScript()
{
    VLIBCFixedRemove(kDumpScript);
    vlib::Fd fd(open(kDumpScript, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd)
        return false;
    const size_t len = sizeof kDumpText - 1;
    return write(fd.get(), kDumpText, len) == static_cast<ssize_t>(len) && fd.reset() == 0;
}

void dumpDatabases()
{
    char build[256] = "";
    if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof build, 0) < 0) {
        UPDT_LOG("Failed to get build number");
    } else if (strtol(build, nullptr, 10) > 5873) {
        VLIBCFixedRemove(kDumpScript);
        return;
    } else if (!writeDumpScript()) {
        UPDT_LOG("failed to create script for upgrading PostgreSQL [%m]");
    } else if (VLIBCFileExist(kDumpScript) &&
               VLIBCExec("/bin/sh", kDumpScript, nullptr, nullptr, nullptr) == 0) {
        VLIBCFixedRemove(kDumpScript);
        return;
    } else {
        UPDT_LOG("failed to dump database[0x%04X %s:%d]", VLIBCErrGet(), updt_err_file(),
                 VLIBCErrGetLine());
    }
    VLIBCFixedRemove(kDumpScript);
    UPDT_LOG("Failed to dump pgsql database.");
}

// Takes the upgrade mark out of the "custom" list of every package service.
void withdrawUpgradeMark()
{
    vlib::List services(1024), custom(1024);
    if (!services || !custom) {
        UPDT_LOG_LIB("Failed to alloc list");
        return;
    }
    if (VLIBCServiceEnum(services.addr()) != 0) {
        UPDT_LOG_LIB("Failed to enum service");
        return;
    }
    for (int i = 0; i < services.size(); ++i) {
        const char *name = VLIBCListGet(services.get(), i);
        if (!name || !*name || !VLIBCServiceIsPackage(name))
            continue;
        VLIBCListClear(custom.get());
        if (VLIBCServiceCfgConfigInfoGet(name, CONFIG_INFO_CUSTOM, custom.addr()) != 0) {
            UPDT_LOG_LIB("Failed to get info of %s", name);
            continue;
        }
        const int at = VLIBCListFind(custom.get(), kUpgradeMark);
        if (at < 0)
            continue;
        if (!VLIBCListRemove(custom.get(), at) ||
            VLIBCServiceCfgConfigInfoSet(name, CONFIG_INFO_CUSTOM, custom.get()) != 0)
            UPDT_LOG_LIB("Failed to reset %s", name);
    }
}

// The failure exit from its second step: report and return the code.
int reportFailure(int code, char letter)
{
    char build[16] = "";
    if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", build, sizeof build, 0) < 0) {
        UPDT_LOG_LIB("Failed to get build number");
    } else if (strcmp(build, "7135") == 0) {
        UPDT_LOG("Start reset reason for v.%s ", build);
        withdrawUpgradeMark();
    } else {
        UPDT_LOG("No need to reset reason for v.%s ", build);
    }
    char text[64];
    snprintf(text, sizeof text, "Failed to accomplish the update! (errno = %d)", code);
    UPDT_LOG("%s", text);
    UPDTWriteUpdateLog(text);
    UPDTSetProgress(letter, -code);
    return code;
}

} // namespace

int UPDTFailureExit(int code, char letter, vlib::Fd *savedDir)
{
    if (savedDir && *savedDir) {
        if (fchdir(savedDir->get()) != 0)
            code = 2;
        savedDir->reset();
    }
    return reportFailure(code, letter);
}

int UPDTComplete(int sLetter, vlib::Fd *savedDir)
{
    dumpDatabases();
    // From here on the backup is no longer the running system's set, and
    // the system this run staged stays: the archive it moved out of the
    // patch is no longer the patch's to take back.
    UPDTDropBackupMark();
    if (!gSettings.smallUpdate && !gSettings.groupUpdate)
        UPDTForgetMovedArchive(gSettings.patchDir);
    const char letter = sLetter ? 'S' : 'R';
    UPDTSetProgress(letter, 0);
    const char done[] = "Congratulations!! The update has been completed!!";
    UPDT_LOG("%s", done);
    UPDTWriteUpdateLog(done);

    UPDTRemoveBackupFolder();

    const bool back = savedDir && *savedDir && fchdir(savedDir->get()) == 0;
    if (savedDir)
        savedDir->reset();
    if (!back)
        return reportFailure(2, letter);
    UPDTSetProgress(letter, 0);
    return 0;
}
