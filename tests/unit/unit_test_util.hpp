// Small helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
