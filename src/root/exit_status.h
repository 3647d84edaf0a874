#ifndef EXIT_STATUS_H
#define EXIT_STATUS_H

// The exit statuses of an LSB init script's actions: what start, run,
// stop, status and check return and the init script passes on. A header
// of its own, below every file that returns one.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNotRunning = 3;
constexpr int kStatusUnknown = 4;
constexpr int kNotInstalled = 5;
constexpr int kNotConfigured = 6;
constexpr int kProgramNotRunning = 7;

#endif
