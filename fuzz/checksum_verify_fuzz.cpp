// The manifest check over a folder whose "checksum.vorn" is the input. The
// folder holds symbolic links, a FIFO and (with the right to make them)
// device nodes: their expected checksum output is fixed, so the check
// reaches the line parsing, the sample and the trailer sums without
// starting the checksum command. (An entry that reaches a regular file or a
// folder, "checksum.vorn" itself say, starts the build machine's cksum,
// which refuses "-o 3": that entry fails.) The result must be one of the
// documented codes, the error record must stay as it was, and a manifest
// is never accepted without an entry.
#include "fuzz_util.hpp"
#include "vlib.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

std::string dir;

void fixture()
{
    const struct {
        const char *name, *target;
    } links[] = {
        {"a", "x"},
        {"link", "target-of-a-link"},
        {"long", "a-link-text-of-exactly-forty-characters."},
        {"sub/l", "zz"},
    };
    mkdir((dir + "/sub").c_str(), 0755);
    for (const auto &l : links)
        if (symlink(l.target, (dir + "/" + l.name).c_str()) != 0)
            fuzz::Fail(__FILE__, __LINE__, "symlink", l.name);
    if (mkfifo((dir + "/fifo").c_str(), 0600) != 0)
        fuzz::Fail(__FILE__, __LINE__, "mkfifo", dir);
    // Never opened: the check takes fixed values for devices.
    if (mknod((dir + "/tty").c_str(), S_IFCHR | 0600, makedev(5, 0)) != 0 ||
        mknod((dir + "/disk").c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0)
        fprintf(stderr, "checksum_verify: no device nodes here, entries naming them fail\n");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::EnterSandbox();
    dir = fuzz::ScratchDir("checksum_verify");
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string manifest(reinterpret_cast<const char *>(data), size);
    fuzz::WriteFile(dir + "/checksum.vorn", manifest);
    VLIBCErrSet(0x7777, "sentinel", 77);
    const int rc = VLIBCChecksumVerify(dir.c_str());
    const std::string detail = fuzz::Show(manifest) + " gave " + std::to_string(rc);
    FUZZ_CHECK(VLIBCErrGet() == 0x7777 && VLIBCErrGetLine() == 77, detail);
    switch (rc) {
    case 0:
    case VLIB_ERR_OPEN:
    case VLIB_ERR_READ:
    case VLIB_ERR_WRITE:
    case VLIB_ERR_SEEK:
    case VLIB_ERR_STAT:
    case VLIB_ERR_CHECKSUM_POSITION:
    case VLIB_ERR_CHECKSUM_MISMATCH:
    case VLIB_ERR_PIPE:
        break;
    default:
        FUZZ_CHECK(!"a documented code", detail);
    }
    // The first line must be an entry: a trailer first has nothing to sum.
    if (rc == 0)
        FUZZ_CHECK(size > 0 && data[0] != '#' && data[0] != '\n' && data[0] != '\0', detail);
    return 0;
}
