#ifndef USB_SIGNAL_H
#define USB_SIGNAL_H

#include <cstddef>

#include "backoff.h"
#include "monotonic_clock.h"
#include "usb_commands.h"

constexpr std::size_t kCauseSize = 96;

// Body of one watcher thread: waits for its event for ever and relays every
// occurrence. The argument is one of the event constants above.
void* ThreadUsbSignal(void* eventName);

// Logs one occurrence and sends its signal to every PagoraApp. Returns the
// kill command's status from system(), or 0 for a name that is not in the
// signal table, which is ignored.
int SendUsbSignal(const char* eventName);

// Called once at start, before any thread or child: keeps standard output
// for the event lines on a descriptor of the relay's own, closed on exec,
// and makes standard error every child's standard output, so that no
// tool's words, on either stream, can break or begin an event's line.
void KeepEventLinesApart();

// Called once at start, before any watcher: undoes what a launcher may leave
// behind (blocked signals; SIGCHLD ignored breaks system(); SIGTERM ignored
// could not stop it; SIGPIPE would kill the relay at a log line whose
// reader has gone) and notes whether
// SIGINT and SIGQUIT were ignored, in which case they are no interrupt.
void TakeOverInheritedSignals();

// How the wait command ended, as the watcher sees it.
enum class WaitResult {
    kOccurrence,   // the tool returned: the event happened
    kToolNotRun,   // no shell, or the shell could not run the tool
    kInterrupted,  // Ctrl-C or Ctrl-\ reached the tool
};

WaitResult ClassifyWaitStatus(int status);
int InterruptingSignal(int status);
bool IsFastFailure(int status, long long elapsedMilliseconds);
void DescribeWaitFailure(char (&cause)[kCauseSize], int status, int error);
// One line on stderr as a watcher starts pausing, and one as the first wait
// that worked again returns, having worked that long.
void ReportPause(const char* eventName, int status, int error);
void ReportRecovery(const char* eventName, long long workedMilliseconds);
// One line on stderr as an event's kill command stops running (no shell,
// or no killall to run), and one as it runs again.
void ReportKillFailure(const char* eventName, int status, int error);
void ReportKillRecovery(const char* eventName);

[[noreturn]] void EndAsInterrupted(int signalNumber);

#endif
