// Shared by the fuzz harnesses: the sandbox they run in, small file helpers
// and the check that turns a broken property into a crash libFuzzer keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Moves the process into a private mount namespace (a user namespace too
// when not root) in which the library's fixed places are the harness's own:
// a fresh tmpfs on /run (scratch folders, the run-time service records), an
// overlay on /usr that starts with empty service folders under
// /usr/vorn/etc, and a private file at the manifest check's scratch name
// /tmp/cksum.tmp (created empty on the host when missing). Nothing written
// there outlives the process. The system log is muted: the library logs on
// almost every refusal. Exits with status 77 (a skip for ctest) when the
// sandbox cannot be made. Corpus and artifact folders must lie outside /run
// and /usr.
void EnterSandbox();

// A new empty folder below /run/fuzz.
std::string ScratchDir(const char *name);

// Removes every entry of a folder, the folder itself stays.
void ClearDir(const std::string &dir);
// The names in a folder, sorted.
std::vector<std::string> ListDir(const std::string &dir);

void WriteFile(const std::string &path, std::string_view bytes);
// The whole file; std::nullopt when it cannot be read.
std::optional<std::string> ReadFile(const std::string &path);

// Splits data at NUL bytes into at most max pieces (the last takes the
// rest); no data gives no piece.
std::vector<std::string> SplitNul(const uint8_t *data, size_t size, size_t max);

// Reports a broken property with the details and aborts, so that libFuzzer
// keeps the input.
[[noreturn]] void Fail(const char *file, int line, const char *what, const std::string &detail);

// Text with control and non-ASCII bytes escaped, for failure messages.
std::string Show(std::string_view s);

} // namespace fuzz

#define FUZZ_CHECK(cond, detail)                                   \
    do {                                                           \
        if (!(cond))                                               \
            ::fuzz::Fail(__FILE__, __LINE__, #cond, (detail));     \
    } while (0)
