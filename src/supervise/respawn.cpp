/*
 * Decides what follows a relay's end or failed start: how long to pause, whether to try again, and
 * how to word the wait status.
 */
#include "respawn.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backoff.h"

namespace {
// A relay that ran this long was no relay dying at once.
constexpr long long kHealthyRunMilliseconds = 10000;
}  // namespace

// A run of 9999 ms passes pauseSeconds on to NextPause; one of 10000 ms resets the pause to 0.
unsigned NextRespawnPause(unsigned pauseSeconds, long long ranMilliseconds) {
    return ranMilliseconds >= kHealthyRunMilliseconds ? 0 : NextPause(pauseSeconds);
}

bool IsPassingFailure(int error) {
    return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE;
}

void DescribeEnd(char (&text)[kEndTextSize], int status) {
    if (WIFSIGNALED(status)) {
        snprintf(text, sizeof text, "ended by signal %d (%s)", WTERMSIG(status),
                 strsignal(WTERMSIG(status)));
    } else {
        snprintf(text, sizeof text, "exited with status %d", WEXITSTATUS(status));
    }
}
