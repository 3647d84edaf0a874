#ifndef LOOP_H
#define LOOP_H

#include "settings.h"

// The supervisor's life: claims the pid file, starts the relay and keeps
// one running until told to stop. report is the pipe to the start command
// that waits for it (start_report.h), or -1 in the foreground, where a
// supervisor that runs already is waited for instead. Returns the action's
// exit status.
int RunSupervisor(const Settings& settings, int report);

#endif
