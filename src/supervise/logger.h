#ifndef LOGGER_H
#define LOGGER_H

#include <sys/types.h>

#include "settings.h"

// The device's logger, which takes the log's lines to syslog when
// LOGFILE=syslog: one process at a time, the supervisor's child, reading a
// pipe whose write end the supervisor alone holds.
struct Logger {
    pid_t pid;  // 0: none runs
    long long started;
    long long restartAt;  // while none runs: when the next starts
    unsigned pause;       // the last pause, for the next (respawn.h)
    unsigned restarts;
    int endStatus;   // how the last one ended, said once the next runs
    pid_t endedPid;  // 0: none has ended since the last was said
};

// Runs LOGGER -t usb-signal-relay, without a shell, as user (nullptr:
// root), its standard input the read end of a new pipe; the write end,
// close-on-exec and not blocking, in *pipe. false, with errno, when either
// could not be had.
bool StartLogger(const char* program, const RelayUser* user, Logger* logger, int* pipe);

#endif
