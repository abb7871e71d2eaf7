#include "crashstates.hpp"
#include "sys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace sim {

using namespace detail;

namespace {

using Entry = BlockLog::Entry;

// splitmix64: the same sequence from a seed on every build.
uint64_t nextRandom(uint64_t &state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The writes of one device between two of its flushes.
struct Epoch {
    std::vector<size_t> writes;
    size_t end = 0;      // its closing flush, or the log's size
    bool closed = false; // a flush closes it
    std::vector<std::vector<size_t>> subsets;
};

std::vector<Epoch> epochs(const BlockLog &log, int device)
{
    std::vector<Epoch> out(1);
    for (size_t i = 0; i < log.entries.size(); i++) {
        const Entry &e = log.entries[i];
        if (e.device != device || e.kind == Entry::Mark)
            continue;
        if (e.kind == Entry::Write) {
            out.back().writes.push_back(i);
        } else if (!out.back().writes.empty()) {
            out.back().end = i;
            out.back().closed = true;
            out.emplace_back();
        }
    }
    if (!out.back().closed)
        out.back().end = log.entries.size();
    return out;
}

// Draws up to `count` distinct subsets of the writes of the epochs with
// three writes or more, an epoch as likely as its share of them: neither
// empty nor whole nor a prefix, which the other kinds of states cover.
void drawSubsets(std::vector<Epoch> &all, size_t count, uint64_t seed)
{
    const auto eligible = [](const Epoch &e) { return e.writes.size() >= 3 ? e.writes.size() : 0; };
    size_t total = 0;
    for (const Epoch &e : all)
        total += eligible(e);
    std::set<std::vector<size_t>> drawn;
    for (size_t tries = 0; total > 0 && drawn.size() < count && tries < 20 * count; tries++) {
        uint64_t pick = nextRandom(seed) % total;
        Epoch *epoch = &all.front();
        for (Epoch &e : all) {
            if (pick < eligible(e)) {
                epoch = &e;
                break;
            }
            pick -= eligible(e);
        }
        std::vector<size_t> subset;
        for (size_t w : epoch->writes)
            if (nextRandom(seed) & 1)
                subset.push_back(w);
        const bool prefix = std::equal(subset.begin(), subset.end(), epoch->writes.begin());
        if (!prefix && drawn.insert(subset).second)
            epoch->subsets.push_back(std::move(subset));
    }
}

bool apply(const BlockLog &log, const std::string &image, const std::vector<size_t> &writes)
{
    vlib::Fd fd(::open(image.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd)
        return false;
    for (size_t w : writes) {
        const Entry &e = log.entries[w];
        const std::string zeros = e.data.empty() ? std::string(e.length, '\0') : std::string();
        const std::string &bytes = e.data.empty() ? zeros : e.data;
        if (::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(e.offset)) !=
            static_cast<ssize_t>(bytes.size()))
            return false;
    }
    return fd.reset() == 0;
}

bool copy(const std::string &from, const std::string &to)
{
    vlib::Fd fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && copySparse(fd.get(), to);
}

} // namespace

bool exploreCrashStates(const BlockLog &log, const std::string &device, const std::string &image,
                        size_t randomSubsets, uint64_t seed,
                        const std::function<bool(const CrashState &)> &visit, std::string *err)
{
    err->clear();
    const int dev = log.device(device);
    if (dev < 0) {
        *err = "no device " + device + " in the block log";
        return false;
    }
    std::vector<Epoch> all = epochs(log, dev);
    drawSubsets(all, randomSubsets, seed);
    // The device at the last flush.
    const std::string base = image + ".flushed";
    if (!copy(log.startImages[static_cast<size_t>(dev)], base)) {
        *err = errnoText("copy the start of " + device);
        return false;
    }
    // Builds a state from the last flush and visits it.
    const auto state = [&](CrashState s) {
        if (!copy(base, image) || !apply(log, image, s.held)) {
            *err = errnoText("build a crash state of " + device + " in " + image);
            return false;
        }
        return visit(s);
    };
    const auto firstWrite = [&](size_t e) { return all[e].writes.empty() ? all[e].end : all[e].writes.front(); };

    bool go = state({CrashState::FlushPoint, 0, firstWrite(0), {}, {}});
    for (size_t e = 0; go && e < all.size(); e++) {
        const Epoch &epoch = all[e];
        const std::vector<size_t> &w = epoch.writes;
        const size_t prefixes = epoch.closed ? w.size() - 1 : w.size();
        for (size_t k = 1; go && k <= prefixes; k++)
            go = state({CrashState::InOrderPrefix, w[k - 1] + 1, k < w.size() ? w[k] : epoch.end, w,
                        std::vector<size_t>(w.begin(), w.begin() + long(k))});
        for (size_t s = 0; go && s < epoch.subsets.size(); s++)
            go = state({CrashState::RandomSubset, epoch.subsets[s].back() + 1, epoch.end, w, epoch.subsets[s]});
        if (!go || !epoch.closed)
            break;
        if (!apply(log, base, w)) {
            *err = errnoText("apply the writes of " + device + " to " + base);
            return false;
        }
        go = state({CrashState::FlushPoint, epoch.end + 1, firstWrite(e + 1), {}, {}});
    }
    std::filesystem::remove(base);
    return err->empty();
}

bool imageAt(const BlockLog &log, const std::string &device, size_t p, const std::string &image,
             std::string *err)
{
    const int dev = log.device(device);
    if (dev < 0) {
        *err = "no device " + device + " in the block log";
        return false;
    }
    std::vector<size_t> writes;
    for (size_t i = 0; i < std::min(p, log.entries.size()); i++)
        if (log.entries[i].device == dev && log.entries[i].kind == Entry::Write)
            writes.push_back(i);
    if (!copy(log.startImages[static_cast<size_t>(dev)], image) || !apply(log, image, writes)) {
        *err = errnoText("build the image of " + device + " in " + image);
        return false;
    }
    return true;
}

const BlockLog::Entry *markBefore(const BlockLog &log, size_t p)
{
    for (size_t i = std::min(p, log.entries.size()); i > 0; i--)
        if (log.entries[i - 1].kind == Entry::Mark)
            return &log.entries[i - 1];
    return nullptr;
}

std::map<std::string, std::optional<std::string>> readImageFiles(const std::string &image,
                                                                 const std::vector<std::string> &paths)
{
    std::map<std::string, std::optional<std::string>> files;
    const std::string dir = image + ".files";
    std::filesystem::create_directory(dir);
    std::string commands;
    for (size_t i = 0; i < paths.size(); i++)
        commands += "dump " + paths[i] + " " + dir + "/" + std::to_string(i) + "\n";
    writeFile("/", dir + "/commands", commands);
    std::string output;
    runHost({sbinProgram("debugfs"), "-f", dir + "/commands", image}, &output);
    for (size_t i = 0; i < paths.size(); i++)
        files[paths[i]] = readFile("/", dir + "/" + std::to_string(i));
    std::filesystem::remove_all(dir);
    return files;
}

int checkImage(const std::string &image, const std::vector<std::string> &options, std::string *output)
{
    std::vector<std::string> argv{sbinProgram("e2fsck")};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    return runHost(argv, output);
}

} // namespace sim
