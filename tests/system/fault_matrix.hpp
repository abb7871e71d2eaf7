// Runs of the updater in which one call fails: the faults a clean run's
// kill points give (each call with each error it can meet), the hook that
// injects one, what the appliance holds afterwards that no run may leave,
// and the tally a matrix prints.
#pragma once

#include "scenario.hpp"
#include "system_test_util.hpp"
#include "vlib.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fm {

// A run that takes longer than this (seconds; a clean one takes about one)
// hangs: it is ended and reported.
constexpr double kTimeLimit = 30;

inline std::string errorName(int error)
{
    switch (error) {
    case EIO:
        return "EIO";
    case ENOSPC:
        return "ENOSPC";
    case EROFS:
        return "EROFS";
    case EAGAIN:
        return "EAGAIN";
    case EINTR:
        return "EINTR";
    default:
        return std::to_string(error);
    }
}

// One call of a run made to fail: the nth time the run reaches the kill
// point named event (point: where it came in the clean run). At the start
// of a child, the child meets the error (child) or the start itself fails.
struct Fault {
    size_t point = 0;
    std::string event;
    int nth = 1;
    int error = 0;
    bool child = false;

    std::string name() const
    {
        return "point " + std::to_string(point) + " (" + event + ") " + (child ? "child " : "") +
               errorName(error);
    }
    // The kill point hook that injects it; *hit is set when it was.
    std::function<sim::Answer(size_t, const std::string &)> hook(std::shared_ptr<bool> hit) const
    {
        auto seen = std::make_shared<int>(0);
        return [f = *this, seen, hit](size_t, const std::string &e) {
            if (e != f.event || ++*seen != f.nth)
                return sim::Answer::go();
            *hit = true;
            return f.child ? sim::Answer::failChild(f.error) : sim::Answer::fail(f.error);
        };
    }
};

// Every fault of a clean run's kill points from point `from` on: each call
// with each error that fits it; at a child's start the start failing
// (EAGAIN) and the child meeting EIO, ENOSPC and EROFS.
inline std::vector<Fault> faultsOf(const std::vector<std::string> &events, size_t from = 1)
{
    std::vector<Fault> faults;
    std::map<std::string, int> seen;
    for (size_t i = 0; i < events.size(); i++) {
        const std::string &e = events[i];
        const int nth = ++seen[e];
        if (i + 1 < from)
            continue;
        for (int error : {EIO, ENOSPC, EROFS, EAGAIN, EINTR})
            if (sim::errorFits(error, e))
                faults.push_back({i + 1, e, nth, error, false});
        if (e == "start a child")
            for (int error : {EIO, ENOSPC, EROFS})
                faults.push_back({i + 1, e, nth, error, true});
    }
    return faults;
}

// Which faults a shard runs: all of the matrix's (full), or every
// kSampleStride-th (the sample of the default suite), shared out between
// shards that ctest runs side by side. VORN_ERROR_POINTS ("115,240") runs
// the faults at those kill points only, all in the first shard: to look at
// them again.
constexpr size_t kSampleStride = 7;
inline bool chosen(const std::vector<Fault> &faults, size_t index, size_t shard, size_t shards, bool full)
{
    if (const char *points = std::getenv("VORN_ERROR_POINTS")) {
        std::istringstream in(points);
        for (std::string p; std::getline(in, p, ',');)
            if (shard == 0 && std::strtoul(p.c_str(), nullptr, 10) == faults[index].point)
                return true;
        return false;
    }
    if (!full && index % kSampleStride != 0)
        return false;
    return (full ? index : index / kSampleStride) % shards == shard;
}

// Consecutive equal progress records count once: the decompression repeats
// its record each second, the verification's retries repeat ('P', 60).
inline std::vector<std::string> collapsed(const std::vector<std::string> &records)
{
    std::vector<std::string> out;
    for (const std::string &r : records)
        if (out.empty() || out.back() != r)
            out.push_back(r);
    return out;
}

// Whether a name is one of the program's temporary names: ".NAME.new",
// ".NAME.old" (a file renamed over, kept until the rename is durable),
// ".NAME.XXXXXX" with six random letters and digits (a replacement's
// temporary file), or ".NAME." and twelve (what is set aside to be taken
// apart, or made beside a fixed name before it takes the name).
inline bool temporaryName(const std::string &name)
{
    static const std::regex re(R"(\..+\.(new|old|[A-Za-z0-9]{6}|[A-Za-z0-9]{12}))");
    return std::regex_match(name, re);
}

// What the appliance holds that no run may leave behind: a temporary name of
// the program in the places it writes (boot partitions, factory partition,
// system partition, volume, /tmp and the other directories of the root), the
// dump script, or a partition still mounted at the boot or root mount point.
inline std::vector<std::string> leftovers(sim::Scenario &s, const std::string &volume = "/volume1")
{
    const sim::Result r = s.runBody([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 2;
        std::string mounts = slurp("/proc/self/mounts");
        std::istringstream in(mounts);
        for (std::string dev, at, rest; in >> dev >> at && std::getline(in, rest);)
            if (at == "/tmp/bootmnt" || at == "/tmpRoot")
                std::printf("%s mounted at %s\n", dev.c_str(), at.c_str());
        if (exists("/tmp/.@DDPGDUMP.sh"))
            std::printf("/tmp/.@DDPGDUMP.sh left\n");
        const auto scan = [](const std::string &dir, const std::string &shown) {
            DIR *d = opendir(dir.c_str());
            if (!d)
                return;
            while (const dirent *e = readdir(d))
                if (temporaryName(e->d_name))
                    std::printf("%s/%s left\n", shown.c_str(), e->d_name);
            closedir(d);
        };
        for (const std::string dir : {"/tmp", "/var", "/var/log", "/run", "/etc", "/etc.defaults"})
            scan(dir, dir);
        for (const std::string sub : {"", "/vornb@ckup", "/VornUpgradePackages", "/upd@te", "/upd@te/packages"})
            scan(volume + sub, volume + sub);
        mkdir("/tmp/.look", 0700);
        const struct {
            const char *device;
            std::vector<std::string> dirs;
        } parts[] = {{"/dev/vornboot1", {"", "/EFI/boot"}},
                     {"/dev/vornboot2", {""}},
                     {"/dev/md0", {"", "/.vorn", "/.vorn/patch"}}};
        for (const auto &p : parts) {
            if (mount(p.device, "/tmp/.look", "ext2", MS_SILENT, nullptr) != 0)
                continue;
            for (const std::string &dir : p.dirs)
                scan("/tmp/.look" + dir, std::string(p.device) + ":" + (dir.empty() ? "/" : dir));
            umount("/tmp/.look");
        }
        rmdir("/tmp/.look");
        return 0;
    });
    std::vector<std::string> found;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        found.push_back(line);
    if (r.status != 0)
        found.push_back("the appliance could not be looked at: " + describe(r));
    return found;
}

// Whether the directory's manifest vouches for every file it lists (the
// recovery copy on the system partition when device is given, mounted for
// the look).
inline bool verifies(sim::Scenario &s, const std::string &dir, const std::string &device = "")
{
    return s.runBody([&] {
                if (device.empty())
                    return VLIBCChecksumVerify(dir.c_str()) == 0 ? 0 : 1;
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    return 2;
                mkdir("/tmp/.look", 0700);
                const bool mounted = mount(device.c_str(), "/tmp/.look", "ext2", MS_SILENT, nullptr) == 0;
                const int rc = mounted && VLIBCChecksumVerify(("/tmp/.look" + dir).c_str()) == 0 ? 0 : 1;
                if (mounted)
                    umount("/tmp/.look");
                rmdir("/tmp/.look");
                return rc;
            }).status == 0;
}

// Whether the run logged a line of unit that starts so.
inline bool loggedStart(const sim::Result &r, const std::string &unit, const std::string &start)
{
    for (const std::string &t : r.logTexts())
        if (t.rfind(unit + ":", 0) == 0 && t.find(' ') != std::string::npos &&
            t.compare(t.find(' ') + 1, start.size(), start) == 0)
            return true;
    return false;
}

inline std::string joined(const std::vector<std::string> &v, const char *sep = " ")
{
    std::string out;
    for (const std::string &s : v)
        out += (out.empty() ? "" : sep) + s;
    return out;
}

// The last lines a run logged, for a report, and what it wrote to standard
// error (a sanitizer's report, say).
inline std::string lastLogLines(const sim::Result &r, size_t n = 3)
{
    const std::vector<std::string> texts = r.logTexts();
    std::string out;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);)
        if (line.find("ERROR") != std::string::npos || line.find("runtime error") != std::string::npos ||
            line.find("    #") == 0)
            out += "\n      ! " + line;
    for (size_t i = texts.size() > n ? texts.size() - n : 0; i < texts.size(); i++)
        out += "\n      | " + texts[i];
    return out;
}

inline bool startsWith(const std::string &s, const char *prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// The path a kill point names first ("create /volume1/x": "/volume1/x").
inline std::string pathOf(const std::string &event)
{
    const size_t blank = event.find(' ');
    return blank == std::string::npos ? "" : event.substr(blank + 1, event.find(' ', blank + 1) - blank - 1);
}

// The file system a path of the run is on, for the syncs: the partition
// mounted at the boot mount point, the volume, or none that counts.
inline std::string fileSystemOf(const std::string &path)
{
    for (const char *fs : {"/tmp/bootmnt", "/volume1"})
        if (path.rfind(fs, 0) == 0)
            return fs;
    return "";
}

// A sync of a partition or the volume that failed in a run that succeeded:
// what it was to make durable (the file, when it was published after all,
// or what the program or its children published on the file system since
// its last good sync) may never reach the disk, unless the run wrote it
// again and synced that (what a child moved, synced again). counts leaves
// out the paths whose failure the program may ignore. Empty when there is
// nothing to report.
inline std::string unreportedSync(const sim::Result &r, const Fault &f,
                                  const std::function<bool(const std::string &)> &counts = nullptr)
{
    if (f.child || r.failedAt == 0)
        return "";
    const std::vector<std::string> &e = r.events;
    const size_t at = r.failedAt - 1;
    const std::string &failed = e[at];
    const bool fsync = startsWith(failed, "fsync "), syncfs = startsWith(failed, "syncfs ");
    const std::string fs = fileSystemOf(pathOf(failed));
    if ((!fsync && !syncfs) || fs.empty())
        return "";
    const auto find = [&](const std::function<bool(const std::string &)> &match, size_t from) {
        for (size_t i = from; i < e.size(); i++)
            if (match(e[i]))
                return i;
        return e.size();
    };
    const auto renamedFrom = [&](const std::string &path, size_t from) {
        return find([&](const std::string &x) { return startsWith(x, ("rename " + path + " ").c_str()); }, from);
    };
    const auto syncOf = [&](const std::string &x) {
        return startsWith(x, "syncfs ") && fileSystemOf(pathOf(x)) == fs;
    };
    // The program's files to write again: published, or to be published,
    // unsynced; and whether a child published something meanwhile.
    std::vector<std::string> pending;
    bool moved = false;
    if (fsync) {
        if (renamedFrom(pathOf(failed), at + 1) < e.size())
            pending.push_back(pathOf(failed));
    } else {
        size_t since = at;
        for (; since > 0 && !syncOf(e[since - 1]); since--) {
            const std::string &x = e[since - 1], path = pathOf(x);
            if (fileSystemOf(path) == fs &&
                (startsWith(x, "rename ") || (startsWith(x, "create ") && renamedFrom(path, since) < e.size())))
                pending.push_back(path);
        }
        for (const auto &[before, call] : r.childCalls) {
            const std::string target = call.substr(call.rfind(' ') + 1);
            const bool publishes = startsWith(call, "rename ") ||
                                   (startsWith(call, "create ") && !temporaryName(target.substr(target.rfind('/') + 1)));
            moved = moved || (before >= since && before <= at && publishes && fileSystemOf(target) == fs);
        }
    }
    std::erase_if(pending, [&](const std::string &p) { return counts && !counts(p); });
    const std::string report = "the run reported success after a failed " + failed;
    size_t redone = at + 1;
    for (const std::string &p : pending) {
        const size_t i = find([&](const std::string &x) { return x == "create " + p; }, at + 1);
        if (i == e.size())
            return report;
        redone = std::max(redone, i + 1);
    }
    if (pending.empty() && !moved)
        return "";
    const size_t synced = find([&](const std::string &x) { return fsync ? x == failed : syncOf(x); }, redone);
    return synced == e.size() ? report : "";
}

// A run with one fault injected, under the time limit: what it gave, and
// what was wrong on the partitions when a call on the boot mount point
// failed (atFault, asked then). look sees every kill point first.
struct FaultyRun {
    sim::Result result;
    bool reached = false;
    std::vector<std::string> wrong; // a hang, what atFault found
};

inline FaultyRun runFaulty(sim::Scenario &s, const Fault &f, const std::function<sim::Result()> &run,
                           const std::function<std::string()> &atFault,
                           const std::function<void(const std::string &)> &look = nullptr)
{
    auto hit = std::make_shared<bool>(false);
    auto inject = f.hook(hit);
    std::string found;
    s.onEvent([&](size_t i, const std::string &e) {
        if (look)
            look(e);
        const sim::Answer answer = inject(i, e);
        if (answer.kind != sim::Answer::Go && atFault && fileSystemOf(pathOf(e)) == "/tmp/bootmnt")
            found = atFault();
        return answer;
    });
    s.timeLimit(kTimeLimit);
    FaultyRun out{run(), *hit, {}};
    s.onEvent(nullptr);
    if (out.result.timedOut)
        out.wrong.push_back("the run hung: ended by the time limit");
    if (!found.empty())
        out.wrong.push_back("when the call failed, " + found);
    return out;
}

// How the runs of a matrix ended, and every violation, printed at the end
// and reported as a test failure each.
class Tally {
public:
    // One run: whether it ended in a failure, and what was wrong with it.
    void add(const Fault &f, bool failed, const std::vector<std::string> &violations, const std::string &seen)
    {
        ++runs_;
        (failed ? failures_ : successes_)++;
        if (violations.empty())
            return;
        ++bad_;
        std::string text = f.name() + ":";
        for (const std::string &v : violations)
            text += "\n    - " + v;
        text += "\n    run: " + seen;
        lines_.push_back(text);
        ADD_FAILURE() << text;
    }
    void notReached() { ++notReached_; }
    void print(const std::string &title) const
    {
        std::printf("%s: %zu runs, %zu ended in a failure, %zu in a success, %zu with violations "
                    "(%zu faults not reached)\n",
                    title.c_str(), runs_, failures_, successes_, bad_, notReached_);
        for (const std::string &line : lines_)
            std::printf("  %s\n", line.c_str());
        std::fflush(stdout);
    }
    size_t runs() const { return runs_; }

private:
    size_t runs_ = 0, failures_ = 0, successes_ = 0, bad_ = 0, notReached_ = 0;
    std::vector<std::string> lines_;
};

} // namespace fm
