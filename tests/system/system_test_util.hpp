// Small helpers shared by the system tests.
#pragma once

#include "scenario.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Inside a body: report the failed condition on standard output, end with 1.
#define BODY_CHECK(cond)                                           \
    do {                                                           \
        if (!(cond)) {                                             \
            std::printf("line %d: %s\n", __LINE__, #cond);         \
            return 1;                                              \
        }                                                          \
    } while (0)

// semctl's fourth argument, which the C library leaves to the caller.
union SemArg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// A local user without privileges, and his own group.
constexpr uid_t kUser = 1234;
constexpr gid_t kUserGroup = 1234;

// Inside a body: becomes that user for good (no group of root's kept).
inline bool becomeUser()
{
    return setgroups(1, &kUserGroup) == 0 && setresgid(kUserGroup, kUserGroup, kUserGroup) == 0 &&
           setresuid(kUser, kUser, kUser) == 0;
}

// Inside a body: runs fn as that user in a child; fn's result (an int), or
// -1 when the child did not end normally.
template <class F> int asUser(F fn)
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(becomeUser() ? fn() : 125);
    int status;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Inside a body: a child that runs as that user until the run ends: take()
// once, then hold() over and over. Its pid once take() returned true, -1
// otherwise.
template <class Take, class Hold> pid_t userInBackground(Take take, Hold hold)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (!becomeUser() || !take() || write(ready[1], "", 1) != 1)
            _exit(1);
        close(ready[1]);
        for (;;)
            hold();
    }
    close(ready[1]);
    char c;
    const bool taken = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!taken && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return taken ? pid : -1;
}

// Inside a body: becomes the program argv names (the body's process goes on
// as that program, supervised as the run's own); 127 when it cannot.
inline int become(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    return 127;
}

// "unit:line message" as every diagnostic is sent, at error priority.
inline bool logged(const sim::Result &r, const std::string &unit, const std::string &message)
{
    for (const sim::LogMessage &m : r.syslog) {
        const std::string prefix = unit + ":";
        if (m.priority != LOG_ERR || m.text.compare(0, prefix.size(), prefix) != 0)
            continue;
        const size_t blank = m.text.find(' ');
        const std::string line = m.text.substr(prefix.size(), blank - prefix.size());
        if (blank != std::string::npos && !line.empty() &&
            line.find_first_not_of("0123456789") == std::string::npos &&
            m.text.substr(blank + 1) == message)
            return true;
    }
    return false;
}

// A message sent as it stands (no "unit:line " in front, as a routine that
// names itself logs), matching a pattern, at error priority.
inline bool loggedRaw(const sim::Result &r, const std::string &pattern)
{
    const std::regex re(pattern);
    for (const sim::LogMessage &m : r.syslog)
        if (m.priority == LOG_ERR && std::regex_match(m.text, re))
            return true;
    return false;
}

// Status, standard error and the system log of a run, for failure messages.
inline std::string describe(const sim::Result &r)
{
    std::string text = "status " + std::to_string(r.status) + "\n" + r.out + r.err;
    for (const std::string &t : r.logTexts())
        text += t + "\n";
    return text;
}

// A file of the build machine, whole ("" when unreadable).
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Whether anything (a dangling link too) stands at path.
inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The manifest line of one file in a manifest's text, with its newline.
inline std::string manifestLine(const std::string &manifest, const std::string &name)
{
    std::istringstream in(manifest);
    for (std::string l; std::getline(in, l);) {
        std::istringstream fields(l);
        std::string sum, size, file;
        if (fields >> sum >> size >> file && file == name)
            return l + "\n";
    }
    return "<no line for " + name + ">";
}

// Tests that run on each kind of volume: a tmpfs, where free and available
// blocks are the same, and ext4, which keeps blocks reserved for root.
// INSTANTIATE_TEST_SUITE_P(VolumeKinds, Suite, kVolumeKinds, volumeKindName).
inline const auto kVolumeKinds = ::testing::Values(unsigned(sim::Tmpfs), unsigned(sim::Ext4));

inline std::string volumeKindName(const ::testing::TestParamInfo<unsigned> &info)
{
    return info.param == sim::Ext4 ? "ext4" : "tmpfs";
}
