/*
 * Stand-in for the appliance's BIOS driver, preloaded into the programs a
 * scenario runs. "/dev/vornbios" is a plain node there; ioctl on a
 * descriptor of it answers the board query with VORNSIM_BIOS_BOARD and
 * records each controller command in /run/vornsim/bios.log, answering
 * VORNSIM_BIOS_RESULT. Every other ioctl goes to the C library.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define BIOS_DEVICE "/dev/vornbios"
#define BIOS_RECORD_FILE "/run/vornsim/bios.log"
#define REQUEST_COMMAND 0xC0904B01ul
#define REQUEST_BOARD 0xC0044BDAul

struct command_record {
    int64_t command;
    int64_t length;
    char data[128];
};

static int is_bios_device(int fd)
{
    char link[64], target[sizeof BIOS_DEVICE + 1];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target);
    return n == (ssize_t)strlen(BIOS_DEVICE) && memcmp(target, BIOS_DEVICE, n) == 0;
}

static int answer(const char *name)
{
    const char *value = getenv(name);
    return value ? atoi(value) : 0;
}

static int record(const struct command_record *rec)
{
    char line[256];
    int len = snprintf(line, sizeof line, "command=0x%llx length=%lld data=%.127s\n",
                       (unsigned long long)rec->command, (long long)rec->length, rec->data);
    int fd = open(BIOS_RECORD_FILE, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, line, (size_t)len);
    close(fd);
    return n == len ? 0 : -1;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    if (is_bios_device(fd)) {
        int result;
        switch (request) {
        case REQUEST_BOARD:
            return answer("VORNSIM_BIOS_BOARD");
        case REQUEST_COMMAND:
            if (!arg || record(arg) != 0) {
                errno = EFAULT;
                return -1;
            }
            result = answer("VORNSIM_BIOS_RESULT");
            if (result < 0)
                errno = EIO;
            return result;
        default:
            errno = ENOTTY;
            return -1;
        }
    }
    int (*next)(int, unsigned long, ...) =
        (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    if (!next) {
        errno = ENOSYS;
        return -1;
    }
    return next(fd, request, arg);
}
