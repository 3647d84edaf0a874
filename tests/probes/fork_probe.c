/* Preloaded into the supervisor: FORK_PROBE="fail:N" makes the Nth fork of
 * a session leader (the supervisor, once it has left its caller) fail with
 * EAGAIN, as under a process limit at boot; "pause:N" holds it 2 s first,
 * so that a test can kill the supervisor just before it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "probe_setting.h"

typedef pid_t (*ForkFunction)(void);

static char action[8];
static int nth;
static int forks;

pid_t fork(void) {
    if (nth > 0 && getsid(0) == getpid() && ++forks == nth) {
        if (strcmp(action, "fail") == 0) {
            errno = EAGAIN;
            return -1;
        }
        sleep(2);
    }
    ForkFunction real = (ForkFunction)dlsym(RTLD_NEXT, "fork");
    return real();
}

/* Loaded by every program the init script runs; only the supervisor, the
 * one session leader among them, is touched. */
static __attribute__((constructor)) void ReadSetting(void) {
    nth = (int)ReadProbeSetting("FORK_PROBE", action, sizeof action);
}
