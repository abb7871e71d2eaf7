// How a full update ends: the completion (the database dump of an old
// system, the final records, the backup folder removed) and the failure exit
// (the upgrade mark of build 7135, the report), on whole runs.
#include "update_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glob.h>
#include <pwd.h>
#include <unistd.h>

namespace {

using namespace updt;
using ::testing::HasSubstr;
using ::testing::Not;

// The completion writes this script and runs it with /bin/sh. dumped() checks that it is gone
// afterwards in every case.
constexpr char kDumpScript[] = "/tmp/.@DDPGDUMP.sh";

// The script the completion writes for the PostgreSQL upgrade.
const std::string kDumpText =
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

// Two services, a package and a system one, both carrying the upgrade mark.
void markedServices(Appliance &a)
{
    // The template holds one %s, which is replaced below by find and replace, not by printf.
    const std::string base = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}, "is_package": "%s"})";
    // Each service gets a configuration under vornservice.d and a runtime record whose custom list
    // holds "keep" and "orvo-upgrade". customOf reads that record.
    for (const auto &[name, package] : {std::pair{"pkg-a", "yes"}, std::pair{"system-b", "no"}}) {
        std::string record = base;
        a.s.file(std::string("/usr/vorn/etc/vornservice.d/") + name + ".cfg", record.replace(record.find("%s"), 2, package));
        a.s.file(std::string("/run/vornservice/service/") + name + ".cfg", R"({"custom": ["keep", "orvo-upgrade"]})");
    }
}

std::string customOf(const Appliance &a, const std::string &service)
{
    return a.s.read("/run/vornservice/service/" + service + ".cfg").value_or("<none>");
}

void withoutRamdiskLine(Appliance &a)
{
    sim::PatchLayout layout = movedArchive();
    // rd.gz is left out of the listing. The rows that use this expect exit 16 and progress ending
    // in P:-16:.
    layout.unlisted = {"rd.gz"};
    a.patch(layout);
}

// A group update of a patch that flashes nothing: the run reads the
// installed system's VERSION only in its completion or failure exit.
void nothingButTheEnd(Appliance &a)
{
    sim::PatchLayout layout = movedArchive();
    // The extra file is empty; only its name is placed in the patch.
    layout.extra = {{"noflashupdate", ""}};
    a.patch(layout);
}

TEST(Completion, EachEndReportsAndCleansUp)
{
    VORNSIM_REQUIRE_ROOT();
    const Records kInstallFailed = {"A:10:", "P:0:", "P:10:", "P:30:", "P:40:", "P:-16:"};
    const Records kGroupEnd = {"C:0:", "C:100:", "R:0:", "R:0:"};
    // dumped(yes) builds a check: the script ran exactly when yes, and it is never left behind.
    const auto dumped = [](bool yes) {
        return [yes](Appliance &a, const sim::Result &r) {
            EXPECT_EQ(ranProgram(r, {"/bin/sh", kDumpScript}), yes);
            EXPECT_FALSE(a.s.read(kDumpScript).has_value());
        };
    };
    // Each row gives a name, a setup, the updater's arguments, an exit status, the progress
    // records and further expectations. checkRow runs them one at a time.
    const Row rows[] = {
        {"started with -s: the letter S", [](Appliance &a) { a.patch(); }, {"-s"}, 0,
         kFlashed + kStaged + Records{"S:0:", "S:0:"}, {}, kNew, kStagedFiles, 1, {5}},
        {"build 5874: no dump, a stale script is removed",
         [](Appliance &a) {
             a.installed("5874");
             // A stale executable script is placed first. On build 5874 no dump runs, yet the file
             // must still be gone.
             a.s.file(kDumpScript, "stale\n", 0755);
             a.patch();
         },
         {}, 0, kFlashed + kStaged + kCompleted, {}, kNew, kStagedFiles, 1, {5}, {"Failed to dump pgsql database."},
         {}, false, kUpdater, dumped(false)},
        {"installed VERSION unreadable at the end: logged, still completed",
         [](Appliance &a) {
             nothingButTheEnd(a);
             // VERSION is removed after the patch is laid out, so only the end of the run finds it
             // missing.
             std::remove(a.s.hostPath("/etc.defaults/VERSION").c_str());
         },
         {"-g"}, 0, kGroupEnd, {"Failed to get build number", "Failed to dump pgsql database."}, kUntouched, {}, 0,
         {}, {}, {}, false, kUpdater, dumped(false)},
        {"no build number: counts as 0, the dump runs (and fails without a server)",
         [](Appliance &a) {
             // The VERSION has no build number key, and the row expects the dump to run.
             a.s.version({{"majorversion", "7"}, {"minorversion", "1"}, {"buildphase", "0"}});
             nothingButTheEnd(a);
         },
         {"-g"}, 0, kGroupEnd, {"Failed to dump pgsql database."}, kUntouched, {}, 0, {}, {},
         {"updater:[0-9]+ failed to dump database\\[0x[0-9A-F]{4} .*\\]"}, false, kUpdater, dumped(true)},
        {"failure 16 on build 7135: package services lose the upgrade mark",
         [](Appliance &a) {
             // On 7135 the failure exit withdraws the mark from the package service only. It keeps
             // the other custom entry, and the system service keeps the mark.
             a.installed("7135");
             markedServices(a);
             withoutRamdiskLine(a);
         },
         {}, 16, kInstallFailed, {"Start reset reason for v.7135 "}, kOld, {"vornb@ckup"}, 1, {}, {}, {}, false,
         kUpdater,
         [](Appliance &a, const sim::Result &) {
             EXPECT_THAT(customOf(a, "pkg-a"), Not(HasSubstr("orvo-upgrade")));
             EXPECT_THAT(customOf(a, "pkg-a"), HasSubstr("keep"));
             EXPECT_THAT(customOf(a, "system-b"), HasSubstr("orvo-upgrade"));
         }},
        {"failure on build 7136: nothing to withdraw",
         [](Appliance &a) {
             // On 7136 the log says there is nothing to reset, and the package service keeps its
             // mark.
             a.installed("7136");
             markedServices(a);
             withoutRamdiskLine(a);
         },
         {}, 16, kInstallFailed, {"No need to reset reason for v.7136 "}, kOld, {"vornb@ckup"}, 1, {},
         {"Start reset reason for v.7136 "}, {}, false, kUpdater,
         [](Appliance &a, const sim::Result &) { EXPECT_THAT(customOf(a, "pkg-a"), HasSubstr("orvo-upgrade")); }},
        {"failure with the installed VERSION unreadable",
         [](Appliance &a) {
             a.patch();
             // With VERSION gone after the patch is laid out, the run exits 6, and its report
             // carries an empty version.
             std::remove(a.s.hostPath("/etc.defaults/VERSION").c_str());
         },
         {}, 6, {"A:-6:"}, {}, kUntouched, {}, 0, {}, {"No need to reset reason for v. "},
         {"updater:[0-9]+ Failed to get build number \\[0x0900 file_get_key_value:[0-9]+\\]"}},
    };
    for (const Row &row : rows)
        checkRow(row);
}

// The PostgreSQL tools of the host, or "" without them.
std::string postgresBin()
{
    glob_t found;
    std::string dir;
    // Takes the last match in glob's sorted order.
    if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
        dir = std::string(found.gl_pathv[found.gl_pathc - 1]);
    globfree(&found);
    // Strips "/pg_ctl", leaving the bin directory; it stays "" when nothing matched.
    return dir.empty() ? dir : dir.substr(0, dir.rfind('/'));
}

// An old system with a real PostgreSQL cluster: the dump script the update
// writes starts the server through the system's start script, dumps every
// database next to the cluster and stops it again.
TEST(Completion, OldSystemGetsItsDatabasesDumped)
{
    VORNSIM_REQUIRE_ROOT();
    const std::string bin = postgresBin();
    if (bin.empty() || !getpwnam("postgres"))
        GTEST_SKIP() << "needs Debian's postgresql (scripts/setup.sh installs it)";
    const struct passwd *pg = getpwnam("postgres");
    const std::string data = "/volume1/@database/pgsql";

    Appliance a;
    // This is an older build than the 5874 row, and here the dump runs.
    a.installed("5873");
    a.patch();
    // initdb runs as postgres, so the parent of the cluster must belong to it.
    a.s.directory("/volume1/@database", 0700);
    a.s.directory("/var/services");
    ASSERT_EQ(chown(a.s.hostPath("/volume1/@database").c_str(), pg->pw_uid, pg->pw_gid), 0);
    // The dump script resolves PGDATA by reading this link.
    ASSERT_EQ(symlink(data.c_str(), a.s.hostPath("/var/services/pgsql").c_str()), 0);
    // The system's start script: records how it was called and what the
    // dump script held at that moment, and starts or stops the cluster the
    // link names, with its socket where the client looks for it.
    a.s.file("/usr/vorn/etc.defaults/rc.sysv/pgsql.sh",
             "#!/bin/sh\n"
             "echo \"$1\" >> /tmp/pgsql.calls\n"
             "[ -f /tmp/.@DDPGDUMP.sh ] && cp /tmp/.@DDPGDUMP.sh /tmp/dump-script.seen\n"
             "data=$(readlink /var/services/pgsql)\n"
             "mkdir -p /run/postgresql && chown postgres /run/postgresql\n"
             "case \"$1\" in\n"
             "start) exec setpriv --reuid=postgres --regid=postgres --clear-groups " + bin + "/pg_ctl -D \"$data\" -w -l /tmp/pgsql.log "
             "-o \"-k /run/postgresql -c listen_addresses=''\" start ;;\n"
             "stop) exec setpriv --reuid=postgres --regid=postgres --clear-groups " + bin + "/pg_ctl -D \"$data\" -w -m fast stop ;;\n"
             "esac\n",
             0755);
    ASSERT_TRUE(a.s.ok()) << a.s.error();
    // Creates /dev/shm for the server and links pg_dumpall where the script calls it. It then
    // creates a cluster, stores one row with 4242, and stops the server. Finally it deletes the
    // call record so that only the update's calls remain in it.
    sim::Result r = a.s.run({"/bin/sh", "-c",
                             "mkdir -p /dev/shm && chmod 1777 /dev/shm && "
                             "ln -sf " + bin + "/pg_dumpall /usr/bin/pg_dumpall && "
                             "setpriv --reuid=postgres --regid=postgres --clear-groups " + bin + "/initdb -A trust -U postgres -D " + data +
                                 " > /tmp/initdb.log && "
                                 "/usr/vorn/etc.defaults/rc.sysv/pgsql.sh start && " +
                                 bin + "/psql -h /run/postgresql -U postgres -v ON_ERROR_STOP=1 -c "
                                       "'CREATE TABLE upgrade_probe (id int); INSERT INTO upgrade_probe VALUES (4242);'"
                                       " && /usr/vorn/etc.defaults/rc.sysv/pgsql.sh stop && rm /tmp/pgsql.calls"});
    ASSERT_EQ(r.status, 0) << describe(r) << a.s.read("/tmp/pgsql.log").value_or("");

    r = a.update();
    ASSERT_EQ(r.status, 0) << describe(r) << a.s.read("/tmp/pgsql.log").value_or("");
    EXPECT_EQ(r.progress, kFlashed + kStaged + kCompleted);
    EXPECT_FALSE(logged(r, "updater", "Failed to dump pgsql database.")) << describe(r);
    // The server was started once and stopped once, in that order.
    EXPECT_EQ(a.s.read("/tmp/pgsql.calls"), "start\nstop\n");
    const std::optional<std::string> seen = a.s.read("/tmp/dump-script.seen");
    // The copy the start script made shows what the script held while it ran.
    EXPECT_EQ(seen, kDumpText);
    // Checks the byte count as well as the content.
    EXPECT_EQ(seen.value_or("").size(), 431u);
    EXPECT_FALSE(a.s.read(kDumpScript).has_value());
    const std::string dump = a.s.read(data + "/pgsql-32bit.sql").value_or("<no dump>");
    // The dump log is printed if the table is missing.
    EXPECT_THAT(dump, HasSubstr("CREATE TABLE public.upgrade_probe")) << a.s.read(data + "/pg_upgrade_dump.log").value_or("");
    EXPECT_THAT(dump, HasSubstr("4242"));
    EXPECT_TRUE(ranProgram(r, {"/bin/sh", kDumpScript}));
}

} // namespace
