// The supervisor of a run: every program a scenario runs starts under a
// seccomp filter whose user notifications the simulator answers. Through it
// the simulator sees, in order and without changing the program, the
// commands started, the records written to the progress file and the
// program's own kill points (child starts and waits, file writes, creations,
// renames and removals, mounts, unmounts, lock operations, syncs); it answers
// the BIOS driver's requests and, on request, lets the program's pauses
// return at once. A static program is supervised like any other.
#pragma once

#include "scenario.hpp"
#include "sys.hpp"

#include <linux/seccomp.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace sim::detail {

struct SupervisorConfig {
    bool quickTime = false;     // the program's sleeps return at once, its timed waits give up
    bool bios = false;          // answer the BIOS driver's requests
    int biosBoard = 0;          // answer to the board query
    int biosResult = 0;         // answer to a controller command
    std::string biosNode;       // build machine path of the appliance's /dev/vornbios
    std::string progressFile;   // build machine path of /tmp/update.progress
    std::function<bool(size_t, const std::string &)> onEvent;
    // Called at each kill point before onEvent (the block log's marks).
    std::function<void(size_t, const std::string &)> mark;
    std::string *biosLog = nullptr; // controller commands are appended here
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
    bool answerBios(pid_t pid, const seccomp_data &data, seccomp_notif_resp &resp);
    void timedWait(pid_t pid, uint64_t limit);

    const SupervisorConfig &config_;
    Result &result_;
    vlib::Fd listener_;
    pid_t program_ = -1; // the process the run started, known from its first call
};

} // namespace sim::detail
