/* Preloaded into the supervisor: STOP_PROBE="setuid:1" makes a child of a
 * session leader (the supervisor's relay child, once the supervisor has
 * left its caller) stop itself right after it becomes the relay's user and
 * before it runs the relay, as that user may stop it then with SIGSTOP.
 * With STOP_PROBE_TOKEN=DIR, only a child that removes the directory DIR
 * does: one child stopped for each time DIR is made. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "probe_setting.h"

static char step[8];
static long on;

int setuid(uid_t uid) {
    int (*real)(uid_t) = (int (*)(uid_t))dlsym(RTLD_NEXT, "setuid");
    const int result = real(uid);
    const char* token = getenv("STOP_PROBE_TOKEN");
    if (result == 0 && on > 0 && strcmp(step, "setuid") == 0 && getsid(0) == getppid() &&
        (token == NULL || rmdir(token) == 0)) {
        raise(SIGSTOP);
    }
    return result;
}

static __attribute__((constructor)) void ReadSetting(void) {
    on = ReadProbeSetting("STOP_PROBE", step, sizeof step);
}
