// Small helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// A file, whole ("" when unreadable).
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Runs fn in a forked child; its result (0..255) comes back as the exit
// status, -1 when the child did not exit normally.
template <class F> int in_child(F fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

struct ProgramRun {
    int status = -1; // exit status; -1 when killed (by the time limit too)
    std::string out, err;
};

// Runs program with args, collecting its standard output and error; a
// program still running after seconds is killed, so that a test of what
// must never hang fails instead of hanging.
inline ProgramRun run_program(const std::string &program, const std::vector<std::string> &args,
                              unsigned seconds = 60)
{
    ProgramRun r;
    int out[2], err[2];
    if (pipe(out) != 0)
        return r;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        alarm(seconds); // outlives the exec
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *texts[2] = {&r.out, &r.err};
    for (int open = 2; open > 0;) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                texts[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    return r;
}

// A fresh directory for each test, removed with its contents: under base_
// (which a fixture may set), else under /tmp.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *base : {base_, "/tmp"}) {
            std::string tmpl = std::string(base) + "/vlibtest.XXXXXX";
            if (mkdtemp(tmpl.data())) {
                dir_ = tmpl;
                return;
            }
        }
        FAIL() << "mkdtemp";
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string At(const std::string &rel) const { return dir_ + "/" + rel; }

    const char *base_ = "/tmp";
    std::string dir_;
};
