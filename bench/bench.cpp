// What bench/run.sh times besides the system programs: the library's
// manifest check and the updater's staging, each called as the updater
// calls it.
#include "postaction.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "verify") == 0) {
        const int rc = VLIBCChecksumVerify(argv[2]);
        if (rc != 0)
            fprintf(stderr, "vorn-bench: %s does not verify: 0x%04X\n", argv[2], rc);
        return rc != 0;
    }
    // Staging with decompression forced (option -x); prints the peak
    // resident size of this process, the one running the staging, in KiB.
    if (argc == 5 && strcmp(argv[1], "stage") == 0) {
        UPDT_PATCH_VERSION patch{};
        patch.extractsize = strtoll(argv[4], nullptr, 10);
        const int rc = UPDTPostAction(argv[2], argv[3], &patch, 1);
        struct rusage self;
        getrusage(RUSAGE_SELF, &self);
        printf("%ld\n", self.ru_maxrss);
        if (rc != 0)
            fprintf(stderr, "vorn-bench: staging failed with %d\n", rc);
        return rc != 0;
    }
    fputs("usage: vorn-bench verify DIR\n"
          "       vorn-bench stage PATCH_DIR VOLUME_DIR EXTRACT_KIB\n",
          stderr);
    return 2;
}
