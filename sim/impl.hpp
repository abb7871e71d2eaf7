// The state behind a Scenario, shared by its setup and its runs.
#pragma once

#include "blockdev.hpp"
#include "scenario.hpp"
#include "supervise.hpp"
#include "sys.hpp"

#include <map>

namespace sim {

namespace detail {

// The running appliance: its init, the namespaces it made and its root.
// Stopping it ends every process of the appliance, and with them its mounts
// and semaphores.
class Machine {
public:
    Machine() = default;
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;
    ~Machine() { stop(); }

    // Starts the appliance on root; false with the reason in *err.
    bool start(const std::string &root, const std::string &kernel, std::string *err);
    void stop();
    explicit operator bool() const { return init_ > 0; }
    // Called in a process of the build machine (a runner): enters the
    // appliance's mount and IPC namespaces and root; children it forks from
    // then on are in the appliance's PID namespace.
    bool enter() const;

private:
    Child helper_; // the parent of init, outside the appliance
    pid_t init_ = -1;
    vlib::Fd mnt_, ipc_, pid_, root_;
};

} // namespace detail

struct Scenario::Impl {
    std::string error;
    // Declared so that destruction runs from the deepest resource outwards.
    detail::TempDir work;
    detail::Mount workMount;
    detail::Mount rootMount;
    detail::Recorder recorder;         // the recording block device, once asked for
    bool logging = false;              // a block log has begun
    std::map<int, detail::Loop> boot;
    std::map<int, std::string> bootImages;
    std::map<std::string, detail::Loop> disks; // system partitions and other devices by node
    std::vector<detail::Loop> volumeLoops; // under the ext4 volumes
    std::vector<std::string> recordedVolumes; // recorded ext4 volumes, by host path
    std::vector<detail::Mount> mounts; // inside the root, in the order made
    std::vector<std::string> readOnly; // volumes to make read-only inside at the next run
    std::vector<std::string> env;      // extra NAME=value
    std::function<void()> tick;        // called while a program runs
    detail::SupervisorConfig supervision;
    double timeLimit = 0;              // seconds; 0: none
    std::string biosLog;               // controller commands the BIOS stand-in received
    detail::Machine machine;           // started by the first run
    vlib::Fd serialMaster;             // the simulator's end of /dev/ttyS1
    vlib::Fd serialSlave;              // kept open: no hang-up between opens
    std::string root;                  // <work>/root: "/" of the appliance
    std::string kernel;                // <work>/kernel: its /proc/sys/kernel
    std::string scratch;               // <work>/mnt: for short mounts

    Impl() = default;
    ~Impl();
    void setup();
    bool mountRoot();
    bool seedRoot();
    bool installCksum();
    bool installInPlaceCopy();

    // Records the first failure and prints it; returns false.
    bool fail(const std::string &what);
    bool failErrno(const std::string &what);
    bool ok() const { return error.empty(); }
    std::string in(const std::string &path) const { return root + path; }
    bool mountPoint(const std::string &path);
    bool mountTmpfs(const std::string &path, const std::string &data);
    bool mountExt4(const std::string &path, uint64_t bytes);
    bool trimExt4(const std::string &path, uint64_t bytes);
    detail::Loop attachImage(const std::string &name);
    bool share(const std::string &target);
    bool writeKeyValues(const std::string &path, const KeyValues &keys);
    detail::Loop ext2Image(const std::string &name, uint64_t bytes, const KeyValues &files);
    bool makeNode(const std::string &path, mode_t mode, dev_t dev);

    // Runs payload in the appliance; with supervise, the payload is a
    // program's start and runs under the supervisor's filter.
    Result launch(const std::function<int()> &payload, bool supervise);
};

} // namespace sim
