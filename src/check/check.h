#ifndef CHECK_H
#define CHECK_H

// The integrator's check of a device (usb-signal-supervise check), run
// once before the relay is left to run there: each row tries for real,
// with the settings in force, one thing the relay and its supervisor need
// of the device, and prints "ok" or what fails, why and what to do. It
// starts no relay, takes no lock of a supervisor's and leaves nothing
// behind. Of the supervisor it shares only the settings, the path gate and
// the one child set-up (src/root).
#include <sys/types.h>

#include "settings.h"

// supervisor: the pid of a supervisor that runs for the settings' pid
// file, or 0. kOk when every row holds, else kFailed (kNotConfigured when
// the relay's user is unknown).
int RunCheck(const Settings& settings, pid_t supervisor);

#endif
