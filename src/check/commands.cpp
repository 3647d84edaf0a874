// The check's rows of commands (commands.h).
#include "commands.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "child_setup.h"
#include "monotonic_clock.h"
#include "posix_helpers.h"
#include "row.h"
#include "usb_commands.h"

namespace {

// A wait tool still waiting after this is taken to wait for its event.
constexpr long long kWaitingMilliseconds = 1000;
constexpr long long kCommandMilliseconds = 10000;
constexpr int kShellNotFound = 127;
constexpr int kShellCannotExecute = 126;

// A command run as the relay runs its own: sh -c, as the relay's user, set
// up as every child is (child_setup.cpp), a session of its own so that all
// it starts can be ended; its output and errors kept for the report.
struct Shell {
    pid_t pid;
    int output;
    int status;  // once ended
};

// The signals the relay's commands start with ignored: its watchers'
// system() leaves them so.
constexpr int kIgnoredAsTheRelays[2] = {SIGINT, SIGQUIT};

ChildSetup CheckChild(int output, const RelayUser* user, pid_t check) {
    return {{-1, output, output},
            ChildPlace::kOwnSession,
            0,
            user,
            check,
            {kIgnoredAsTheRelays[0], kIgnoredAsTheRelays[1]},
            {-1, -1}};
}

[[noreturn]] void ExecShell(const char* command, const RelayUser* user, int output, pid_t check) {
    if (!SetUpChild(CheckChild(output, user, check))) {
        printf("cannot become the relay's user: %s\n", strerror(errno));
        _exit(kShellCannotExecute);
    }
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    printf("cannot run /bin/sh: %s\n", strerror(errno));
    _exit(kShellNotFound);
}

bool StartShell(const char* command, const RelayUser* user, Shell* shell) {
    int ends[2] = {-1, -1};
    if (!MakePipe(ends)) {
        return false;
    }
    const pid_t check = getpid();
    const sigset_t saved = BlockSignals();
    const pid_t pid = fork();
    if (pid == 0) {
        ExecShell(command, user, ends[1], check);
    }
    RestoreSignals(saved);
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return false;
    }
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    *shell = Shell{pid, ends[0], 0};
    return true;
}

// Whether the shell ended by the deadline; its status in shell->status.
// A wait in the kernel: SIGCHLD, blocked since the check began
// (RunCheck), is taken by sigtimedwait until the deadline; one that came
// for another child only brings the next look.
bool AwaitShell(Shell* shell, long long deadline) {
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    for (;;) {
        const pid_t reaped = waitpid(shell->pid, &shell->status, WNOHANG);
        if (reaped == shell->pid) {
            shell->pid = 0;
            return true;
        }
        // At most kCommandMilliseconds: a long's division, as libgcc's of
        // a long long has instructions newer than ARMv4T.
        const long left = static_cast<long>(deadline - MonotonicMilliseconds());
        if ((reaped < 0 && errno != EINTR) || left <= 0) {
            return false;
        }
        const timespec wait{left / 1000, left % 1000 * 1000000};
        sigtimedwait(&childEnded, nullptr, &wait);
    }
}

// Ends all the shell started, and keeps the first line it printed.
void EndShell(Shell* shell, char (&said)[kSaidSize]) {
    if (shell->pid > 0) {
        kill(-shell->pid, SIGKILL);
        kill(shell->pid, SIGKILL);  // before its setsid, it leads no group
        ReapChild(shell->pid, &shell->status);
        shell->pid = 0;
    }
    char bytes[kSaidSize - 2] = {};
    const ssize_t got = shell->output >= 0 ? read(shell->output, bytes, sizeof bytes - 1) : -1;
    CloseIfOpen(shell->output);
    bytes[got > 0 ? got : 0] = '\0';
    bytes[strcspn(bytes, "\n")] = '\0';
    snprintf(said, sizeof said, "%s%s", bytes[0] != '\0' ? ": " : "", bytes);
}

// Runs the command to its end, for at most kCommandMilliseconds: its
// status, or -1 when it did not run to its end; said: its first line.
int RunToEnd(const char* command, const RelayUser* user, char (&said)[kSaidSize]) {
    Shell shell{0, -1, 0};
    if (!StartShell(command, user, &shell)) {
        snprintf(said, sizeof said, ": cannot start a shell: %s", strerror(errno));
        return -1;
    }
    const bool ended = AwaitShell(&shell, MonotonicMilliseconds() + kCommandMilliseconds);
    EndShell(&shell, said);
    return ended ? shell.status : -1;
}

void DescribeRun(int status, char (&text)[kSaidSize]) {
    if (status == -1) {
        snprintf(text, sizeof text, "no end within 10 s");
    } else {
        DescribeStatus(status, text);
    }
}

}  // namespace

bool CheckShell(const RelayUser* user) {
    char command[] = "exit 7";
    char said[kSaidSize] = {};
    char status[kSaidSize] = {};
    const int ended = RunToEnd(command, user, said);
    if (ended != -1 && WIFEXITED(ended) && WEXITSTATUS(ended) == kProbeExit) {
        return PrintRow(true, "sh", "/bin/sh runs commands by sh -c");
    }
    DescribeRun(ended, status);
    return PrintRow(false, "sh",
                    "/bin/sh -c \"%s\" gave %s%s, not exit status 7: the relay runs every command "
                    "by /bin/sh -c, which must be a POSIX shell (BusyBox's sh will do)",
                    command, status, said);
}

namespace {

// Whether the shell finds the tool on PATH, said when it does not: known
// for sure, where a timed run only tells waiting from failing at once (and
// a loaded device may take a second to fail).
bool WaitToolFound(const RelayUser* user) {
    char said[kSaidSize] = {};
    const int ended = RunToEnd("command -v vorp-wait-event", user, said);
    return (ended != -1 && WIFEXITED(ended) && WEXITSTATUS(ended) == 0) ||
           PrintRow(false, "wait tool",
                    "no vorp-wait-event on PATH=%s%s: set PATH in the settings to where the "
                    "platform's tool is",
                    PathInForce(), said);
}

// Starts the four wait commands; false, said, when a shell could not be
// started (the caller ends those that were).
bool StartWaiters(const RelayUser* user, Shell (&shells)[4],
                  char (&commands)[4][kWaitCommandSize]) {
    for (std::size_t i = 0; i < 4; ++i) {
        FormatWaitCommand(commands[i], kUsbSignalTable[i].eventName);
        if (!StartShell(commands[i], user, &shells[i])) {
            return PrintRow(false, "wait tool", "cannot start a shell: %s", strerror(errno));
        }
    }
    return true;
}

// A wait command that ended within the second, said as the row; false.
bool WaiterEnded(const char* command, const Shell& shell, const char* said) {
    const int code = WIFEXITED(shell.status) ? WEXITSTATUS(shell.status) : -1;
    char status[kSaidSize] = {};
    DescribeStatus(shell.status, status);
    if (code == kShellNotFound || code == kShellCannotExecute) {
        return PrintRow(
            false, "wait tool",
            "\"%s\": the shell could not run vorp-wait-event (%s%s) with PATH=%s: set PATH "
            "in the settings to where the platform's tool is",
            command, status, said, PathInForce());
    }
    return PrintRow(false, "wait tool",
                    "\"%s\" ended within 1 s (%s%s): the tool must wait for its event; check the "
                    "platform's service runs (an event in that second ends it too: run the check "
                    "again)",
                    command, status, said);
}

}  // namespace

// The wait commands' exact texts, each by sh -c with the settings' PATH:
// a tool still waiting after a second waits for its event. Beside a running
// relay the tool is only looked for: a second waiter for an event might
// take it from the relay's.
bool CheckWaitTool(const RelayUser* user, pid_t supervisor) {
    if (!WaitToolFound(user)) {
        return false;
    }
    if (supervisor != 0) {
        return PrintRow(true, "wait tool",
                        "vorp-wait-event is on PATH, and not run beside the running relay's "
                        "(supervisor pid %d): stop the relay to try it",
                        static_cast<int>(supervisor));
    }
    Shell shells[4] = {{0, -1, 0}, {0, -1, 0}, {0, -1, 0}, {0, -1, 0}};
    char commands[4][kWaitCommandSize] = {};
    bool ok = StartWaiters(user, shells, commands);
    const long long deadline = MonotonicMilliseconds() + kWaitingMilliseconds;
    // Every shell started is ended, the first that ended by itself said.
    for (std::size_t i = 0; i < 4; ++i) {
        const bool ended = ok && AwaitShell(&shells[i], deadline);
        char said[kSaidSize] = {};
        EndShell(&shells[i], said);
        if (ended) {
            ok = WaiterEnded(commands[i], shells[i], said);
        }
    }
    return ok && PrintRow(true, "wait tool", "\"%s\" and the other three wait for their events",
                          commands[3]);
}

namespace {

// The check's own process to signal by name: its child, the four signals
// blocked and taken with sigtimedwait, each reported on a pipe.
struct Target {
    pid_t pid;
    int received;  // the pipe's read end
    char name[16];
};

// Set up as every child is, it reports on its standard output.
[[noreturn]] void RunTarget(const Target& target, const sigset_t& signals, int report,
                            const RelayUser* user, pid_t check) {
    if (!SetUpChild(CheckChild(report, user, check))) {
        _exit(1);
    }
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    prctl(PR_SET_NAME, target.name);
    const char ready = 'r';
    WriteAll(STDOUT_FILENO, &ready, 1);
    const timespec patience{kTargetSeconds, 0};
    for (;;) {
        const int signalNumber = sigtimedwait(&signals, nullptr, &patience);
        if (signalNumber > 0) {
            const char number = static_cast<char>(signalNumber);
            WriteAll(STDOUT_FILENO, &number, 1);
        } else if (errno != EINTR) {
            _exit(0);
        }
    }
}

bool StartTarget(const sigset_t& signals, const RelayUser* user, Target* target) {
    int ends[2] = {-1, -1};
    if (!MakePipe(ends)) {
        return false;
    }
    snprintf(target->name, sizeof target->name, "usbchk%d", static_cast<int>(getpid()));
    const pid_t check = getpid();
    target->pid = fork();
    if (target->pid == 0) {
        RunTarget(*target, signals, ends[1], user, check);
    }
    close(ends[1]);
    target->received = ends[0];
    return target->pid > 0 && ReadByteWithin(target->received) == 'r';
}

bool SendByKillall(const Target& target, const UsbSignalEntry& entry, const RelayUser* user) {
    char command[kKillCommandSize] = {};
    FormatKillCommand(command, entry.signalNumber, target.name);
    Shell shell{0, -1, 0};
    if (!StartShell(command, user, &shell)) {
        return PrintRow(false, "killall", "cannot start a shell: %s", strerror(errno));
    }
    const bool ended = AwaitShell(&shell, MonotonicMilliseconds() + kCommandMilliseconds);
    const int received = ReadByteWithin(target.received);
    char said[kSaidSize] = {};
    char status[kSaidSize] = {};
    EndShell(&shell, said);
    DescribeStatus(shell.status, status);
    if (received == entry.signalNumber) {
        return true;
    }
    if (ended && WIFEXITED(shell.status) && WEXITSTATUS(shell.status) == kShellNotFound) {
        return PrintRow(false, "killall", "\"%s\": no killall on PATH=%s (%s%s): put one on PATH",
                        command, PathInForce(), status, said);
    }
    return PrintRow(
        false, "killall",
        "\"%s\" did not deliver signal %d to the process of that name (%s%s): with this "
        "killall no signal reaches %s; put one that takes signal numbers (BusyBox 1.2 or "
        "later, or psmisc's) first on PATH, and mount /proc",
        command, entry.signalNumber, ended ? status : "no end within 10 s", said, kApplicationName);
}

// Takes what reached the check itself, which killall should have passed by.
bool TakeStray(const sigset_t& signals) {
    const timespec now{0, 0};
    bool stray = false;
    while (sigtimedwait(&signals, nullptr, &now) > 0) {
        stray = true;
    }
    return stray;
}

}  // namespace

bool CheckKillall(const RelayUser* user) {
    sigset_t signals;
    sigemptyset(&signals);
    for (const UsbSignalEntry& entry : kUsbSignalTable) {
        sigaddset(&signals, entry.signalNumber);
    }
    sigset_t saved;
    sigprocmask(SIG_BLOCK, &signals, &saved);
    Target target{0, -1, {}};
    bool ok = StartTarget(signals, user, &target) ||
              PrintRow(false, "killall", "cannot start a process to signal: %s", strerror(errno));
    for (std::size_t i = 0; ok && i < 4; ++i) {
        ok = SendByKillall(target, kUsbSignalTable[i], user);
    }
    if (target.pid > 0) {
        kill(target.pid, SIGKILL);
        int status = 0;
        ReapChild(target.pid, &status);
    }
    CloseIfOpen(target.received);
    if (TakeStray(signals) && ok) {
        ok = PrintRow(false, "killall", "killall -41 %s also signalled the check itself",
                      target.name);
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return ok &&
           PrintRow(true, "killall",
                    "\"killall -41\" to \"-44\" by sh -c reach a process by its name, and only it");
}
