// The supervisor of a run: every program a scenario runs starts under a
// seccomp filter whose user notifications the simulator answers. Through it
// the simulator sees, in order and without changing the program, the
// commands started, the records written to the progress file and the
// program's own kill points (child starts and waits, file writes, creations,
// renames and removals, mounts, unmounts, lock operations, syncs); it answers
// the BIOS driver's requests and, on request, lets the program's pauses
// return at once, fails a call of the program at a kill point, or fails the
// calls of a child the program starts there. A static program is supervised
// like any other.
#pragma once

#include "scenario.hpp"
#include "sys.hpp"

#include <linux/seccomp.h>
#include <sys/types.h>

#include <functional>
#include <set>
#include <string>

namespace sim::detail {

struct SupervisorConfig {
    bool quickTime = false;     // the program's sleeps return at once, its timed waits give up
    bool bios = false;          // answer the BIOS driver's requests
    int biosBoard = 0;          // answer to the board query
    int biosResult = 0;         // answer to a controller command
    std::string biosNode;       // build machine path of the appliance's /dev/vornbios
    std::string progressFile;   // build machine path of /tmp/update.progress
    std::function<Answer(size_t, const std::string &)> onEvent;
    // Called at each kill point before onEvent (the block log's marks).
    std::function<void(size_t, const std::string &)> mark;
    std::string *biosLog = nullptr; // controller commands are appended here
    // From the program's kill point readOnlyFrom (from 1; 0: never) on, the
    // directory readOnlyDir of the appliance is read-only for the rest of the
    // run: every call of the program or of its children there that EROFS
    // fits fails with it.
    size_t readOnlyFrom = 0;
    std::string readOnlyDir;
};

// Installs the filter in the calling process (the payload, just before it
// starts the program): a listener descriptor, or an invalid one with errno.
vlib::Fd installFilter();

class Supervisor {
public:
    Supervisor(const SupervisorConfig &config, Result &result)
        : config_(config), result_(result)
    {
    }
    Supervisor(const Supervisor &) = delete;
    Supervisor &operator=(const Supervisor &) = delete;

    void adopt(vlib::Fd listener) { listener_ = std::move(listener); }
    int fd() const { return listener_.get(); }
    // Answers one notification; call when fd() is readable.
    void handle();
    // Ends the run's program; false when it is not known yet.
    bool killProgram();

private:
    // False when the program was ended there.
    bool onProgram(pid_t pid, const seccomp_data &data, seccomp_notif_resp &resp);
    // A call of the program's children: failed when the child meets an
    // error, else recorded.
    void onChild(pid_t pid, const seccomp_data &data, seccomp_notif_resp &resp);
    // The program's child that pid is, or descends from; -1 for none.
    pid_t childOfProgram(pid_t pid) const;
    std::set<pid_t> programChildren() const;
    // Whether the call that event describes meets a read-only directory.
    bool readOnly(const std::string &event) const;
    bool answerBios(pid_t pid, const seccomp_data &data, seccomp_notif_resp &resp);
    void timedWait(pid_t pid, uint64_t limit);

    const SupervisorConfig &config_;
    Result &result_;
    vlib::Fd listener_;
    pid_t program_ = -1; // the process the run started, known from its first call
    // A child that meets an error: the one the program starts at the kill
    // point that asked for it, known as the program's first child not among
    // those it had then.
    struct {
        int error = 0; // 0: none
        std::set<pid_t> before;
        pid_t pid = -1;
    } failing_;
};

} // namespace sim::detail
