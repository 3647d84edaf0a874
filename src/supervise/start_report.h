#ifndef START_REPORT_H
#define START_REPORT_H

#include <sys/types.h>

#include "pid_file.h"

// What the supervisor that start forked tells start, as one line on a pipe
// that it then closes:
//   "started PID"                  the relay runs
//   "retrying WHY; again in N s"   it could not be forked yet, and will be
//   "running pid PID" / "running supervisor pid PID[, restarting]"
//                                  another supervisor runs it already
//   "stopped"                      told to stop before its relay ran
// and nothing when it failed: it said why on standard error, and its exit
// status says how.
void ReportStarted(int fd, pid_t relay);
void ReportRetrying(int fd, int error, unsigned pauseSeconds);
// "retrying WHY": the relay runs not yet, and will.
void ReportNotYetRunning(int fd, const char* why);
// state: the running supervisor's pid file; nullptr when it has none.
void ReportRunning(int fd, pid_t supervisor, const PidFileState* state);
void ReportStopped(int fd);

// start's side: says what the supervisor told, or how it ended without a
// word, and returns start's exit status.
int FinishStart(int fd, pid_t supervisor);

#endif
