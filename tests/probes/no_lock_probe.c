/* Preloaded into the supervisor: a file system that keeps no fcntl locks,
 * as some network and old flash file systems: every record lock fails with
 * ENOLCK. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

static int NoLock(int fd, int command, va_list arguments) {
    void* argument = va_arg(arguments, void*);
    if (command == F_SETLK || command == F_SETLKW || command == F_GETLK) {
        errno = ENOLCK;
        return -1;
    }
    return (int)syscall(SYS_fcntl, fd, command, argument);
}

int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    const int result = NoLock(fd, command, arguments);
    va_end(arguments);
    return result;
}

/* The same entry under its large-file name. */
int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));
