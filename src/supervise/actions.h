#ifndef ACTIONS_H
#define ACTIONS_H

#include "settings.h"

// The actions, each with its exit status: start returns once the relay
// runs, run supervises in the foreground, stop returns once the supervisor
// and all it started have ended, status says what runs, reload has the
// supervisor open its log anew (SIGHUP) and restarts nothing.
int Start(const Settings& settings);
int Run(const Settings& settings);
// Whatever start would refuse of the settings, said, and nothing made.
int Verify(const Settings& settings);
int Stop(const Settings& settings);
int Status(const Settings& settings);
int Reload(const Settings& settings);
// Whether root may read path as its settings: root's alone, through the
// path gate, and written by no one else. kNotConfigured, said, when not.
int Trusted(const char* path);

#endif
