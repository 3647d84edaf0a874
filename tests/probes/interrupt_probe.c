/* Preloaded into the supervisor: each wait of a session leader (the
 * supervisor once it has left its caller) that blocks for a child is
 * interrupted once, its first try for that child failing with EINTR, as a
 * signal handled meanwhile would make it. Each interruption adds a line to
 * the file INTERRUPT_PROBE names, so that a test knows some happened. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

static char count[4096];
static long lastInterrupted;

static int Interrupts(long child, int options) {
    if (count[0] == '\0' || (options & WNOHANG) != 0 || getsid(0) != getpid() ||
        child == lastInterrupted) {
        return 0;
    }
    lastInterrupted = child;
    const int fd = open(count, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
        const ssize_t written = write(fd, "interrupted\n", 12);
        (void)written;
        close(fd);
    }
    errno = EINTR;
    return 1;
}

pid_t waitpid(pid_t child, int* status, int options) {
    if (Interrupts(child, options)) {
        return -1;
    }
    return (pid_t)syscall(SYS_wait4, child, status, options, NULL);
}

pid_t wait4(pid_t child, int* status, int options, struct rusage* usage) {
    if (Interrupts(child, options)) {
        return -1;
    }
    return (pid_t)syscall(SYS_wait4, child, status, options, usage);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    if (Interrupts(type == P_PID ? (long)id : -1, options)) {
        return -1;
    }
    return (int)syscall(SYS_waitid, type, id, info, options, NULL);
}

/* Read once, in the supervisor's caller, which the supervisor forks from:
 * the relay and all it starts run without the probe. */
static __attribute__((constructor)) void ReadSetting(void) {
    const char* path = getenv("INTERRUPT_PROBE");
    if (path != NULL && strlen(path) < sizeof count) {
        strcpy(count, path);
    }
    unsetenv("LD_PRELOAD");
    unsetenv("INTERRUPT_PROBE");
}
