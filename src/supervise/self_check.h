#ifndef SELF_CHECK_H
#define SELF_CHECK_H

#include "supervise_settings.h"

// The integrator's check of a device, run once before the relay is left to
// run there: each row tries for real, with the settings in force, one thing
// the relay and its supervisor need of the device, and prints "ok" or what
// fails, why and what to do. It starts no relay, takes no lock or name of a
// supervisor's and leaves nothing behind. 0 when every row holds, else 1.
int SelfCheck(const Settings& settings);

#endif
