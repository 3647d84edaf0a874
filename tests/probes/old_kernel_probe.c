/* Preloaded into the self-check: a kernel without one of the two things
 * the supervisor asks of it, OLD_KERNEL_PROBE naming which. "pdeathsig":
 * prctl(PR_SET_PDEATHSIG) refused, as before Linux 2.1.57; "wnowait": no
 * waitid, as before 2.6.9. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int Lacks(const char* what) {
    const char* lacking = getenv("OLD_KERNEL_PROBE");
    return lacking != NULL && strcmp(lacking, what) == 0;
}

int prctl(int option, ...) {
    va_list arguments;
    va_start(arguments, option);
    unsigned long values[4];
    for (int i = 0; i < 4; ++i) {
        values[i] = va_arg(arguments, unsigned long);
    }
    va_end(arguments);
    if (option == PR_SET_PDEATHSIG && Lacks("pdeathsig")) {
        errno = EINVAL;
        return -1;
    }
    return (int)syscall(SYS_prctl, option, values[0], values[1], values[2], values[3]);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
    if (Lacks("wnowait")) {
        errno = ENOSYS;
        return -1;
    }
    return (int)syscall(SYS_waitid, type, id, info, options, NULL);
}
