// Line handling shared by the units that read and rewrite key=value files.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vlib {

struct FreeDeleter {
    void operator()(void *p) const { ::free(p); }
};
// A malloc'd buffer.
using CharBuf = std::unique_ptr<char, FreeDeleter>;

// Reads whole lines of any length from a stream into one reused buffer.
class LineReader {
public:
    explicit LineReader(FILE *fp) : fp_(fp) {}

    // The next line, newline included; false at end of file or on a read
    // error, which failed() then tells apart.
    bool next()
    {
        char *p = buf_.release();
        len_ = ::getline(&p, &cap_, fp_);
        buf_.reset(p);
        if (len_ < 0)
            failed_ = !::feof(fp_);
        return len_ >= 0;
    }
    char *line() const { return buf_.get(); }
    size_t length() const { return static_cast<size_t>(len_); }
    bool failed() const { return failed_; }
    // A copy of the line for routines that cut it up; empty when out of memory.
    CharBuf copy() const { return CharBuf(::strndup(buf_.get(), length())); }

private:
    FILE *fp_;
    CharBuf buf_;
    size_t cap_ = 0;
    ssize_t len_ = -1;
    bool failed_ = false;
};

// Splits a line at its first '=' after any leading '=': stores the start of
// the key part in *key, writes a NUL over that '=' and returns the text after
// it, or nullptr when the line has no '=' (the whole line is then the key).
inline char *kv_split(char *line, char **key)
{
    while (*line == '=')
        ++line;
    *key = line;
    char *eq = ::strchr(line, '=');
    if (!eq)
        return nullptr;
    *eq = '\0';
    return eq + 1;
}

} // namespace vlib
