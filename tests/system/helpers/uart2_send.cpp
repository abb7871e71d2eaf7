// Sends one controller command with the platform library and prints the
// result: "uart2-send COMMAND LENGTH [DATA]". The BIOS driver stand-in of the
// simulator reaches programs only, so the driver path is tested through this.
#include "vlib.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: uart2-send COMMAND LENGTH [DATA]\n");
        return 2;
    }
    const int command = static_cast<int>(std::strtol(argv[1], nullptr, 0));
    const int length = std::atoi(argv[2]);
    std::printf("%d\n", VLIBCUart2CommandSend(command, length, argc == 4 ? argv[3] : nullptr));
    return 0;
}
