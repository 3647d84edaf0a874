// The relay's standard output carries its event lines and nothing else:
// its shells and tools write to its standard error (KeepEventLinesApart),
// and each line goes out in one write, whole or not at all.
#include "usb_signal.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Exit statuses of a POSIX shell that could not run the command at all.
constexpr int kShellCannotExecute = 126;
constexpr int kShellNotFound = 127;
constexpr int kShellSignalBase = 128;

// A wait command that fails sooner than this did not wait for anything.
constexpr long long kFastFailureMilliseconds = 1000;
// Divided by libc's lldiv(): a 64-bit division of our own would link
// libgcc's, which uses instructions newer than ARMv4T.
constexpr long long kMillisecondsPerSecond = 1000;

// Set once at start, before any watcher runs; read only afterwards.
bool sigintIgnoredAtStart = false;
bool sigquitIgnoredAtStart = false;
// Where event lines go: standard output until KeepEventLinesApart, then a
// descriptor of the relay's own; -1 when there is none.
int eventLines = STDOUT_FILENO;
constexpr std::size_t kEventLineSize = 64;

bool IsIgnored(int signalNumber) {
    struct sigaction current {};
    sigaction(signalNumber, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

// Handled, not ignored: a write to a closed pipe then fails with EPIPE, and
// the shells still get the default action, which exec restores.
void OnBrokenPipe(int /*signalNumber*/) {}

bool ShellCouldNotRun(int status) {
    return status != -1 && WIFEXITED(status) &&
           (WEXITSTATUS(status) == kShellCannotExecute || WEXITSTATUS(status) == kShellNotFound);
}

constexpr std::size_t kErrorLineSize = 192;

// One line on stderr, written at once. Not through stdio: unbuffered stderr
// puts an 8 KiB buffer on the caller's stack, half of a watcher's.
void WriteErrorLine(char (&line)[kErrorLineSize]) {
    const std::size_t size = strnlen(line, sizeof line - 1);
    line[size] = '\n';
    const ssize_t written = write(STDERR_FILENO, line, size + 1);
    static_cast<void>(written);
}

}  // namespace

void KeepEventLinesApart() {
    // Above 2: a launcher that closed 0 must not have it handed back as the
    // kept descriptor. No thread or child yet: nothing can exec between
    // the dup and its close-on-exec.
    eventLines = fcntl(STDOUT_FILENO, F_DUPFD, STDERR_FILENO + 1);
    if (eventLines != -1) {
        fcntl(eventLines, F_SETFD, FD_CLOEXEC);
    }
    if (dup2(STDERR_FILENO, STDOUT_FILENO) != -1) {
        return;
    }
    // No standard error: the tools' words go to /dev/null, and fd 1 stays
    // taken, so that no file a tool opens becomes its standard output.
    const int null = open("/dev/null", O_WRONLY);
    if (dup2(null, STDOUT_FILENO) == -1) {
        close(STDOUT_FILENO);
    }
    if (null != -1 && null != STDOUT_FILENO) {
        close(null);
    }
}

void TakeOverInheritedSignals() {
    // Blocked signals would stay blocked in every thread and every shell:
    // SIGTERM could not stop the relay, SIGPIPE not end a shell.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &action, nullptr);
    // SIGTERM is how the relay is stopped, also when its launcher ignored
    // it. SIGHUP stays as inherited: nohup ignores it on purpose.
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = OnBrokenPipe;
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
    sigintIgnoredAtStart = IsIgnored(SIGINT);
    sigquitIgnoredAtStart = IsIgnored(SIGQUIT);
}

// SIGINT or SIGQUIT when the wait command was ended by one, else 0. A shell
// that outlives its tool reports the tool's death as 128 + the signal. A
// signal that was ignored when the relay started (a daemon started with &)
// cannot come from the relay's terminal: that end is an ordinary one.
int InterruptingSignal(int status) {
    if (status == -1) {
        return 0;
    }
    int signalNumber = 0;
    if (WIFSIGNALED(status)) {
        signalNumber = WTERMSIG(status);
    } else if (WIFEXITED(status)) {
        signalNumber = WEXITSTATUS(status) - kShellSignalBase;
    }
    if ((signalNumber == SIGINT && !sigintIgnoredAtStart) ||
        (signalNumber == SIGQUIT && !sigquitIgnoredAtStart)) {
        return signalNumber;
    }
    return 0;
}

WaitResult ClassifyWaitStatus(int status) {
    if (status == -1) {
        return WaitResult::kToolNotRun;
    }
    if (ShellCouldNotRun(status)) {
        return WaitResult::kToolNotRun;
    }
    if (InterruptingSignal(status) != 0) {
        return WaitResult::kInterrupted;
    }
    return WaitResult::kOccurrence;
}

// Any end but exit status 0 that came too soon to have been an event.
bool IsFastFailure(int status, long long elapsedMilliseconds) {
    return status != 0 && elapsedMilliseconds >= 0 &&
           elapsedMilliseconds < kFastFailureMilliseconds;
}

void DescribeWaitFailure(char (&cause)[kCauseSize], int status, int error) {
    if (status == -1) {
        snprintf(cause, sizeof cause, "cannot start its shell: %s", strerror(error));
    } else if (ClassifyWaitStatus(status) == WaitResult::kToolNotRun) {
        snprintf(cause, sizeof cause, "the shell could not run the wait tool (exit status %d)",
                 WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
        snprintf(cause, sizeof cause, "the wait tool was killed by signal %d within 1 s",
                 WTERMSIG(status));
    } else {
        snprintf(cause, sizeof cause, "the wait tool failed with exit status %d within 1 s",
                 WEXITSTATUS(status));
    }
}

void ReportPause(const char* eventName, int status, int error) {
    char cause[kCauseSize] = {};
    char line[kErrorLineSize] = {};
    DescribeWaitFailure(cause, status, error);
    snprintf(line, sizeof line - 1,
             "usb-signal-relay: the %s watcher pauses between tries (%u s, doubling to %u s): %s",
             eventName, kFirstPause, kLastPause, cause);
    WriteErrorLine(line);
}

void ReportRecovery(const char* eventName, long long workedMilliseconds) {
    char line[kErrorLineSize] = {};
    snprintf(line, sizeof line - 1,
             "usb-signal-relay: the %s watcher waits normally again: its wait tool has worked "
             "for the last %lld s",
             eventName, lldiv(workedMilliseconds, kMillisecondsPerSecond).quot);
    WriteErrorLine(line);
}

void ReportKillFailure(const char* eventName, int status, int error) {
    char line[kErrorLineSize] = {};
    if (status == -1) {
        snprintf(line, sizeof line - 1,
                 "usb-signal-relay: cannot send the %s signal (%d): cannot start its shell: %s",
                 eventName, UsbSignalNumber(eventName), strerror(error));
    } else {
        snprintf(line, sizeof line - 1,
                 "usb-signal-relay: cannot send the %s signal (%d): "
                 "the shell could not run killall (exit status %d)",
                 eventName, UsbSignalNumber(eventName), WEXITSTATUS(status));
    }
    WriteErrorLine(line);
}

void ReportKillRecovery(const char* eventName) {
    char line[kErrorLineSize] = {};
    snprintf(line, sizeof line - 1, "usb-signal-relay: the %s signal (%d) is sent again", eventName,
             UsbSignalNumber(eventName));
    WriteErrorLine(line);
}

namespace {

// A relay that leads its process group (a terminal's job) ends the group
// once it has ended itself: a watcher may arm its wait again as the
// interrupt comes, and that shell, still ignoring SIGINT as system() leaves
// it until its exec, would outlive the relay. A child of the relay's waits
// for the relay's end, when nothing more can be started, then kills what
// is left; being in the group, it keeps the group's id from being reused.
void EndGroupAfterRelay() {
    const pid_t relay = getpid();
    if (getpgrp() != relay || fork() != 0) {
        return;
    }
    sigset_t parentDied;
    sigemptyset(&parentDied);
    sigaddset(&parentDied, SIGUSR1);
    sigprocmask(SIG_BLOCK, &parentDied, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    while (getppid() == relay) {
        sigwaitinfo(&parentDied, nullptr);
    }
    kill(0, SIGKILL);
    _exit(0);
}

}  // namespace

// system() keeps SIGINT and SIGQUIT ignored while any watcher waits, so the
// relay takes the signal's default action itself, as an interrupted program.
void EndAsInterrupted(int signalNumber) {
    EndGroupAfterRelay();
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
    // Reached when another watcher's system() has ignored the signal again.
    // cppcheck-suppress unreachableCode
    _exit(kShellSignalBase + signalNumber);
}

int SendUsbSignal(const char* eventName) {
    char command[kKillCommandSize] = {};
    const int signalNumber = UsbSignalNumber(eventName);
    if (signalNumber == 0) {
        return 0;
    }
    FormatKillCommand(command, signalNumber, kApplicationName);
    // One write of the whole line: written whole or not at all, before the
    // signal, and nothing left in a buffer for a signal to lose.
    char line[kEventLineSize] = {};
    const int size = snprintf(line, sizeof line, "UsbSignal %s\n", eventName);
    const ssize_t written = write(eventLines, line, static_cast<std::size_t>(size));
    static_cast<void>(written);
    return system(command);
}

namespace {

bool KillNotRun(int status) { return status == -1 || ShellCouldNotRun(status); }

// Relays one occurrence. A kill command that never ran is said once, as the
// streak starts, and once more as one runs again: the log line alone would
// claim a signal that was not sent. Returns whether this one never ran.
bool RelayOccurrence(const char* eventName, bool killFailing) {
    const int status = SendUsbSignal(eventName);
    const int error = errno;
    const bool notRun = KillNotRun(status);
    if (notRun && !killFailing) {
        ReportKillFailure(eventName, status, error);
    } else if (!notRun && killFailing) {
        ReportKillRecovery(eventName);
    }
    return notRun;
}

}  // namespace

// Runs the wait command for ever. A tool that never ran is no event; one
// that fails at once is relayed, but neither may turn into a storm: the
// watcher pauses, says so once, and says again as the first wait that
// worked returns, with how long it worked: the relay keeps no timer to say
// it sooner.
void* ThreadUsbSignal(void* eventName) {
    const char* name = static_cast<const char*>(eventName);
    char command[kWaitCommandSize] = {};
    FormatWaitCommand(command, name);
    unsigned pauseSeconds = 0;
    bool killFailing = false;
    for (;;) {
        const long long started = MonotonicMilliseconds();
        const int status = system(command);
        const int error = errno;
        const long long elapsed = MonotonicMilliseconds() - started;
        const WaitResult result = ClassifyWaitStatus(status);
        if (result == WaitResult::kInterrupted) {
            EndAsInterrupted(InterruptingSignal(status));
        }
        const bool failed = result == WaitResult::kToolNotRun || IsFastFailure(status, elapsed);
        if (!failed && pauseSeconds != 0) {
            ReportRecovery(name, elapsed);
            pauseSeconds = 0;
        }
        if (result == WaitResult::kOccurrence) {
            killFailing = RelayOccurrence(name, killFailing);
        }
        if (failed) {
            if (pauseSeconds == 0) {
                ReportPause(name, status, error);
            }
            pauseSeconds = NextPause(pauseSeconds);
            sleep(pauseSeconds);
        }
    }
}
