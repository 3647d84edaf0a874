#ifndef RELAY_START_H
#define RELAY_START_H

#include <sys/types.h>

#include "settings.h"

// One relay: the supervisor's child, unreaped until its group has ended.
struct Relay {
    pid_t pid;
    // Its standard output and error, apart: each is cut into lines on its
    // own (log_file.h). Read ends, not blocking.
    int output;
    int errors;
    pid_t warden;
    long long started;
    int report;  // its child's word on its exec, until it comes; -1
};

// What starting a relay and its warden needs of the supervisor's.
struct RelayLaunch {
    const char* daemon;
    pid_t supervisor;
    int lock;       // the lock file, whose byte the warden holds
    int deathPipe;  // the read end of the supervisor's death pipe
    unsigned long stopTimeout;
    const RelayUser* user;  // nullptr: the supervisor's
};

// Starts the relay and its warden; false, with the reason in *error, when
// either could not be forked, and then nothing of it runs. Whether the
// relay's program could be run comes later, on relay->report, read by the
// supervisor's loop (TakeExecReport) with a deadline: a child stopped
// before its exec (its user may stop it) holds up nothing.
bool StartRelay(const RelayLaunch& launch, Relay* relay, int* error);
enum class ExecReport { kPending, kRan, kNotRun };
// Reads the child's word: kRan once it runs the relay (or has ended), and
// kNotRun, with errno in *error, when it could not; the report is closed
// then.
ExecReport TakeExecReport(Relay* relay, int* error);
// Ends a relay whose program never ran, and its warden.
void AbandonRelay(Relay* relay);
// A warden for a relay that runs, in place of one that was killed.
bool RestartWarden(const RelayLaunch& launch, Relay* relay);
void EndWarden(Relay* relay);

#endif
