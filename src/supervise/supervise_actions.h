#ifndef SUPERVISE_ACTIONS_H
#define SUPERVISE_ACTIONS_H

#include "supervise_settings.h"

// Exit statuses of an LSB init script's actions.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNotRunning = 3;
constexpr int kStatusUnknown = 4;
constexpr int kNotInstalled = 5;
constexpr int kNotConfigured = 6;
constexpr int kProgramNotRunning = 7;

// The actions, each with its exit status: start returns once the relay
// runs, run supervises in the foreground, stop returns once the supervisor
// and all it started have ended, status says what runs, reload has the
// supervisor open its log anew (SIGHUP) and restarts nothing.
int Start(const Settings& settings);
int Run(const Settings& settings);
int Stop(const Settings& settings);
int Status(const Settings& settings);
int Reload(const Settings& settings);
// Whether root may read path as its settings: root's alone, through the
// path gate, and written by no one else. kNotConfigured, said, when not.
int Trusted(const char* path);

#endif
