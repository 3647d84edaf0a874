#ifndef LOOP_H
#define LOOP_H

#include "settings.h"

// The supervisor's life: claims the pid file, starts the relay and keeps
// one running until told to stop. report is the pipe to the start command
// that waits for it (start_report.h), or -1 in the foreground, where a
// supervisor that runs already is waited for instead. Returns the action's
// exit status.
int RunSupervisor(const Settings& settings, int report);

// What a start refuses before it claims the pid file: DAEMON, USER (found
// into *user), the way to the pid file and to the log, the log's name.
// With make the missing directories are made, as at a start; without,
// nothing is made or written: verify, which restart asks before it stops
// anything. Returns the exit status, kOk when a start would go on.
int CheckSettings(const Settings& settings, bool make, RelayUser* user);

#endif
