// The state behind a Scenario, shared by its setup and its runs.
#pragma once

#include "scenario.hpp"
#include "sys.hpp"

#include <map>

namespace sim {

struct Scenario::Impl {
    std::string error;
    // Declared so that destruction runs from the deepest resource outwards.
    detail::TempDir work;
    detail::Mount workMount;
    detail::Mount rootMount;
    std::map<int, detail::Loop> boot;
    std::map<std::string, detail::Loop> disks; // system partitions by device
    std::vector<detail::Mount> mounts; // inside the root, in the order made
    std::vector<std::string> readOnly; // volumes still to be made read-only
    std::vector<std::string> env;      // extra NAME=value
    std::function<void()> tick;        // called while a program runs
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

    // Records the first failure and prints it; returns false.
    bool fail(const std::string &what);
    bool failErrno(const std::string &what);
    bool ok() const { return error.empty(); }
    std::string in(const std::string &path) const { return root + path; }
    bool mountTmpfs(const std::string &path, const std::string &data);
    bool writeKeyValues(const std::string &path, const KeyValues &keys);
    detail::Loop ext2Image(const std::string &name, uint64_t bytes, const KeyValues &files);
    bool makeNode(const std::string &path, mode_t mode, dev_t dev);
    bool applyReadOnly();

    Result launch(const std::function<int()> &payload);
};

} // namespace sim
