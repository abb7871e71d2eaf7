#include "vlib_internal.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#define UART2_DEVICE "/dev/ttyS1"

namespace {

struct Uart2Command {
    int command;
    const char *bytes;
    size_t length;
    long pauseUs; // waited before the bytes are sent
};

constexpr Uart2Command kCommands[] = {
    {0x4002, "4", 1, 0},         {0x4003, "5", 1, 0},   {0x5100, "B", 1, 0},
    {0x5101, "\x40", 1, 0},      {0x5102, "A", 1, 0},   {0x5200, "8", 1, 0},
    {0x5201, ":", 1, 0},         {0x5202, ";", 1, 0},   {0x5203, "7", 1, 0},
    {0x5204, "9", 1, 0},         {0x5205, "LA1", 3, 0}, {0x5206, "LA2", 3, 0},
    {0x5207, "LA3", 3, 0},       {0x5301, "3", 1, 1200000},
    {0x5302, "2", 1, 600000},    {0x5400, "1", 1, 0},   {0x5500, "q", 1, 0},
    {0x5600, "p", 1, 0},         {0x5700, "s", 1, 0},   {0x5701, "r", 1, 0},
    {0x5800, "u", 1, 0},         {0x5801, "t", 1, 0},
};

// Commands outside the table are sent by their high byte.
Uart2Command lookup(int command)
{
    for (const Uart2Command &c : kCommands)
        if (c.command == command)
            return c;
    switch (command & 0xFF00) {
    case 0x0800:
    case 0x1000:
        return {command, "8", 1, 0};
    case 0x0900:
    case 0x1100:
        return {command, ";", 1, 0};
    default:
        return {command, "", 1, 0}; // one NUL byte
    }
}

void pause(long us)
{
    struct timespec left = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

// 9600 8N1, no flow control, receiver on, modem lines ignored, raw local mode.
void setupLine(int fd)
{
    struct termios tio;
    if (tcgetattr(fd, &tio) < 0)
        memset(&tio, 0, sizeof tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    tcsetattr(fd, TCSANOW, &tio);
}

int sendToDriver(int command, int length, const char *data)
{
    if (length < 0)
        return 0;
    VLIB_BIOS_COMMAND rec = {};
    rec.command = command;
    rec.length = length;
    if (data)
        strncpy(rec.data, data, std::min<size_t>(length, sizeof rec.data - 1));
    vlib::Fd fd(VLIBCBiosOpen());
    if (!fd)
        return -1;
    return ioctl(fd.get(), VLIB_BIOS_IOCTL_COMMAND, &rec);
}

} // namespace

// Sends one command to the power-management controller: over the serial
// line where the model has one, else through the BIOS driver. No answer is
// read; a short write still counts as sent.
int VLIBCUart2CommandSend(int command, int length, const char *data)
{
    if (length != 0 && !data)
        return -1;
    if (!VLIBCConfSupportUart2())
        return sendToDriver(command, length, data);
    if (length < 0)
        return 0;
    const Uart2Command c = lookup(command);
    if (c.pauseUs)
        pause(c.pauseUs);

    vlib::Fd fd(open(UART2_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        syslog(LOG_ERR, "open uart2 error, error=(%d)%s", errno, strerror(errno));
        return -1;
    }
    setupLine(fd.get());
    if (VLIBCProcWrite(fd.get(), c.bytes, c.length) < 1) {
        syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", errno, strerror(errno));
        return -1;
    }
    return 0;
}
