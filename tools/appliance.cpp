/*
 * Reads and writes the small text records of an appliance file: unsigned decimal counts, the keys
 * of an installed VERSION for a build and version, and the one-line boot partition 2 record.
 * formatBoot2 writes this record as space-separated words, and parseBoot2 reads such a line back
 * into a Boot2Facts, checking each word.
 */
#include "appliance.hpp"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace vorn {

bool parseCount(const std::string &text, uint64_t *out)
{
    char *end;
    // errno is cleared so that an ERANGE from strtoull shows up. The '-' check is needed because
    // strtoull accepts a minus sign and negates the value.
    errno = 0;
    const unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end || errno || text[0] == '-')
        return false;
    *out = v;
    return true;
}

std::vector<std::pair<std::string, std::string>> installedVersionKeys(const std::string &build,
                                                                      const std::string &version)
{
    // Example: "7.1" gives major "7" and minor "1". "7" has no dot, so it gives major "7" (substr
    // up to npos) and minor "0". "7.1.2" gives minor "1.2".
    const size_t dot = version.find('.');
    return {{"majorversion", version.substr(0, dot)},
            {"minorversion", dot == std::string::npos ? "0" : version.substr(dot + 1)},
            {"buildphase", "0"},
            {"productversion", version},
            {"buildnumber", build}};
}

std::string formatBoot2(const Boot2Facts &facts)
{
    std::string text = facts.type + " " + std::to_string(facts.blockSize) + " " +
                       std::to_string(facts.freeBlocks);
    // The map's key order puts the names in sorted order, so equal facts always format to the same
    // text.
    for (const auto &[name, bytes] : facts.taken)
        text += " " + name + "=" + std::to_string(bytes);
    return text;
}

bool parseBoot2(const std::string &text, Boot2Facts *facts, std::string *why)
{
    std::istringstream words(text);
    std::string block, free, word;
    *facts = Boot2Facts();
    if (!(words >> facts->type >> block >> free) || !parseCount(block, &facts->blockSize) ||
        !parseCount(free, &facts->freeBlocks) || facts->blockSize == 0) {
        *why = "expected \"TYPE BLOCK_SIZE FREE_BLOCKS NAME=BYTES...\", found \"" + text + "\"";
        return false;
    }
    while (words >> word) {
        // The last '=' divides name from bytes, so a name may itself hold '='. An empty name (eq
        // 0) is rejected, and a repeated name keeps its last value.
        const size_t eq = word.rfind('=');
        uint64_t bytes;
        if (eq == std::string::npos || eq == 0 || !parseCount(word.substr(eq + 1), &bytes)) {
            *why = "expected NAME=BYTES for a file of boot partition 2, found \"" + word + "\"";
            return false;
        }
        facts->taken[word.substr(0, eq)] = bytes;
    }
    return true;
}

} // namespace vorn
