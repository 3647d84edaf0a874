#ifndef CHECK_ROWS_H
#define CHECK_ROWS_H

// The self-check's rows (self_check.h), each a function that tries one
// thing for real, prints its line and returns whether it holds.
#include <sys/types.h>

#include <cstddef>

#include "supervise_settings.h"

constexpr std::size_t kSaidSize = 120;
// Bounds for what ends at once when it works.
constexpr int kSignalMilliseconds = 3000;
// How long a process of the check's lives unsignalled.
constexpr int kTargetSeconds = 15;
constexpr int kProbeExit = 7;

// One row's line: "ok   ROW: TEXT" or "FAIL ROW: TEXT"; returns ok.
bool Say(bool ok, const char* row, const char* format, ...) __attribute__((format(printf, 3, 4)));
const char* PathInForce();
// "exit status N" or "killed by signal N".
void DescribeStatus(int status, char (&text)[kSaidSize]);
// The next byte on fd within kSignalMilliseconds, or -1.
int ReadByteWithin(int fd);

bool CheckShell(const RelayUser* user);
// supervisor: the pid of a supervisor that runs for the settings' pid
// file, whose relay the check must not disturb, or 0.
bool CheckWaitTool(const RelayUser* user, pid_t supervisor);
bool CheckKillall(const RelayUser* user);
bool CheckKernel();
bool CheckThread(const RelayUser* user);

#endif
