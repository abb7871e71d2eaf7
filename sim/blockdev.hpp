// The recording block device: a small FUSE file system, served by a helper
// process, that shows the image files of one directory. A loop device
// attached to one of its files (with O_DIRECT) sends every request it gets
// on to the helper as it gets it: each write as a write of its offset and
// bytes, each flush (a cache flush of the device, REQ_PREFLUSH) as an
// fsync, each discard or zeroing as a fallocate. The helper applies them to
// the image file and, once a log is begun, appends them to the log in the
// order received, together with the marks the simulator sends.
//
// FUSE runs in write-through mode (no writeback cache): a write reaches the
// helper before the device completes it, so the log's order is the order in
// which the device completed its writes, and a flush follows every write
// completed before it was sent.
#pragma once

#include "scenario.hpp"
#include "sys.hpp"

#include <string>

namespace sim::detail {

class Recorder {
public:
    Recorder() = default;
    // Mounts the file system at mountPoint, showing the files of imageDir;
    // the log and the images it starts from go to logDir. An empty
    // Recorder with the reason in *err on failure.
    static Recorder start(const std::string &imageDir, const std::string &mountPoint,
                          const std::string &logDir, std::string *err);
    Recorder(Recorder &&) noexcept = default;
    Recorder &operator=(Recorder &&) noexcept;
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;
    // Unmounts; every loop device on it must be detached first.
    ~Recorder() { stop(); }

    explicit operator bool() const { return bool(control_); }
    // The file through which the image file name of imageDir is recorded.
    std::string path(const std::string &name) const { return mountPoint_ + "/" + name; }
    // Starts a new log: a copy of each image as it is now is its start.
    bool begin();
    // Appends a mark to the log (after everything received so far).
    bool mark(const std::string &text);
    // The log so far.
    bool read(BlockLog &log);

private:
    bool ask(char op, const std::string &arg = {});
    void stop();

    Child helper_;
    vlib::Fd control_;
    std::string mountPoint_, logDir_;
};

} // namespace sim::detail
