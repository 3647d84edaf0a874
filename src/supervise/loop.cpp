// The supervisor's life. The kernel vouches for everything it knows: the
// lock that makes it the one supervisor is free as soon as it ends,
// however it ends; the relay is its child, whose pid is its own until it
// reaps it; the relay leads a process group that a warden keeps while it
// runs, so the group's id cannot go to another program. One poll waits on
// the signals, the relay's output and its child's word on its exec, with
// the deadline of the state's next step, and turns each into an event for
// the state × event table (table.cpp); nothing wakes it while the
// relay runs quietly and the log takes its lines.
//
// No wait without a deadline, and none outside this loop, once the
// supervisor has claimed its pid file: what another process may hold up is
// waited for here, with a deadline, never in a call that blocks. The
// relay's child's word on its exec (the child may be stopped by its user
// before it runs the relay: killed after 5 s); the pid file, which a full
// or read-only run directory refuses (written again each second until it
// takes it; start, meanwhile, says "already running" from the lock alone);
// the caller's descriptors, let go through a /dev/null held from the start,
// so that no descriptor need be free. What outlives the supervisor waits on
// its own terms: the warden ignores the hang-up an orphaned group with a
// stopped member gets (warden.cpp).
#include "loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "exit_status.h"
#include "monotonic_clock.h"
#include "path_gate.h"
#include "posix_helpers.h"
#include "respawn.h"
#include "table.h"

namespace {

constexpr int kLongestPoll = 60000;
// While the log cannot take lines, or the run directory the pid file, how
// often the count of lost lines or the pid file is tried: each is written
// as soon as its file system takes writes, however quiet the relay.
constexpr int kRetryPoll = 1000;
// While the pid file carries a stop's mark not its own, how often it looks
// whether the mark is still there: the stop that a start waited for lives
// on for moments after its supervisor, and its mark must not stay in the
// next one's text.
constexpr int kBorrowedMarkPoll = 100;

int signalPipe = -1;

void OnSignal(int signalNumber) {
    const int saved = errno;
    const char byte = static_cast<char>(signalNumber);
    const ssize_t written = write(signalPipe, &byte, 1);
    static_cast<void>(written);
    errno = saved;
}

// Whatever the launcher left: these handled (SIGALRM ends a wait for
// another supervisor to look at the clock), SIGPIPE ignored (a log that is
// a pipe whose reader left), SIGXFSZ too (a log past the file size limit
// costs lines, counted, not the supervisor), nothing blocked.
bool CatchSignals(Supervisor& s) {
    if (!MakePipe(s.signals)) {
        return false;
    }
    fcntl(s.signals[0], F_SETFL, O_NONBLOCK);
    fcntl(s.signals[1], F_SETFL, O_NONBLOCK);
    signalPipe = s.signals[1];
    const int handled[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGALRM};
    for (const int signalNumber : handled) {
        SetDisposition(signalNumber, OnSignal);
    }
    SetDisposition(SIGPIPE, SIG_IGN);
    SetDisposition(SIGXFSZ, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    return true;
}

// The logger, for LOGFILE=syslog (logger.h): its lines go down its pipe
// from now on.
bool RunLogger(Supervisor& s) {
    int pipe = -1;
    if (!StartLogger(s.settings.logger, s.switchUser ? &s.user : nullptr, &s.logger, &pipe)) {
        return false;
    }
    AttachLogger(s.log, pipe);
    s.logger.restartAt = -1;
    return true;
}

// One that has ended is started again after the pause a relay's end would
// have; the lines meanwhile are counted as lost, and the count and its end
// are said to the next.
void RestartLogger(Supervisor& s) {
    if (s.logger.pid != 0 || s.logger.restartAt < 0 ||
        MonotonicMilliseconds() < s.logger.restartAt) {
        return;
    }
    if (!RunLogger(s)) {
        s.logger.pause = NextRespawnPause(s.logger.pause, 0);
        s.logger.restartAt =
            MonotonicMilliseconds() + static_cast<long long>(s.logger.pause) * 1000;
        return;
    }
    ++s.logger.restarts;
    if (s.logger.endedPid != 0) {
        char end[kEndTextSize] = {};
        DescribeEnd(end, s.logger.endStatus);
        LogLine(s.log, "the logger %s (pid %d) %s; started again (pid %d, restart %u)",
                s.settings.logger, static_cast<int>(s.logger.endedPid), end,
                static_cast<int>(s.logger.pid), s.logger.restarts);
        s.logger.endedPid = 0;
    }
}

void ReapLogger(Supervisor& s) {
    int status = 0;
    if (s.logger.pid <= 0 || waitpid(s.logger.pid, &status, WNOHANG) != s.logger.pid) {
        return;
    }
    AttachLogger(s.log, -1);
    s.logger.endedPid = s.logger.pid;
    s.logger.endStatus = status;
    s.logger.pid = 0;
    const long long now = MonotonicMilliseconds();
    s.logger.pause = NextRespawnPause(s.logger.pause, now - s.logger.started);
    s.logger.restartAt = now + static_cast<long long>(s.logger.pause) * 1000;
}

// Children: the warden killed on its own (reaped here), the logger, the
// relay ended (left unreaped, its pid its own while its group is ended).
void OnChildren(Supervisor& s) {
    ReapLogger(s);
    if (s.relay.warden > 0 && waitpid(s.relay.warden, nullptr, WNOHANG) == s.relay.warden) {
        s.relay.warden = 0;
        Dispatch(s, Event::kWardenEnded);
    }
    siginfo_t info{};
    if (s.relay.pid > 0 && !s.relayReaped &&
        waitid(P_PID, static_cast<id_t>(s.relay.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == s.relay.pid) {
        Dispatch(s, Event::kRelayEnded);
    }
}

void OnSignals(Supervisor& s) {
    char received[64] = {};
    const ssize_t count = read(s.signals[0], received, sizeof received);
    for (ssize_t i = 0; i < count; ++i) {
        switch (received[i]) {
            case SIGCHLD:
                OnChildren(s);
                break;
            case SIGTERM:
            case SIGINT:
                Dispatch(s, Event::kStop);
                break;
            case SIGHUP:
                Dispatch(s, Event::kHangUp);
                break;
            default:
                Dispatch(s, Event::kUnknownSignal);
                break;
        }
    }
}

// The longest poll: short only while something is to be tried again.
int LongestPoll(const Supervisor& s) {
    if (s.markBorrowed) {
        return kBorrowedMarkPoll;
    }
    return s.log.droppedLines > 0 || s.pidFileStale ? kRetryPoll : kLongestPoll;
}

int Timeout(const Supervisor& s) {
    long long next = s.deadline;
    if (s.logger.restartAt >= 0 && (next < 0 || s.logger.restartAt < next)) {
        next = s.logger.restartAt;
    }
    const int longest = LongestPoll(s);
    if (next < 0) {
        return longest == kLongestPoll ? -1 : longest;
    }
    const long long left = next - MonotonicMilliseconds();
    return left <= 0 ? 0 : left > longest ? longest : static_cast<int>(left);
}

void Supervise(Supervisor& s) {
    while (s.state != State::kDone) {
        // poll() passes over a descriptor of -1.
        struct pollfd ready[4] = {{s.signals[0], POLLIN, 0},
                                  {s.relay.output, POLLIN, 0},
                                  {s.relay.errors, POLLIN, 0},
                                  {s.relay.report, POLLIN, 0}};
        if (poll(ready, 4, Timeout(s)) > 0) {
            // The relay's last words before its end, and its child's word on
            // its exec before the child's end.
            if ((s.relay.output >= 0 && ready[1].revents != 0) ||
                (s.relay.errors >= 0 && ready[2].revents != 0)) {
                Dispatch(s, Event::kOutput);
            }
            if (s.relay.report >= 0 && ready[3].revents != 0) {
                Dispatch(s, Event::kExecReport);
            }
            if (ready[0].revents != 0) {
                OnSignals(s);
            }
        }
        RestartLogger(s);
        if (s.log.droppedLines > 0) {
            WriteLostCountNow(s.log);
        }
        if ((s.markBorrowed && LockHolder(s.instance.lock, kStoppingByte) == 0) || s.pidFileStale) {
            RecordState(s);
        }
        if (s.deadline >= 0 && MonotonicMilliseconds() >= s.deadline) {
            Dispatch(s, Event::kDeadline);
        }
    }
}

// A refusal of the gate's own (what another user could have set up) says
// where the files may go instead: a directory of their own, which start
// makes root's.
constexpr char kPidFileElsewhere[] =
    "; set PIDFILE in a directory only root may write, such as "
    "/var/run/usb-signal-relay/usb-signal-relay.pid (start makes the directory)";
constexpr char kLogElsewhere[] =
    "; set LOGFILE in a directory only root may write, such as "
    "/var/log/usb-signal-relay/usb-signal-relay.log (start makes the directory)";

void RefusePidFile(const char* path, const Refusal& refusal) {
    PrintError("cannot open the pid file %s: %s%s", path, RefusalText(refusal),
               refusal.error == 0 ? kPidFileElsewhere : "");
}

void RefuseLog(const char* path, const Refusal& refusal) {
    PrintError("cannot write the log file %s: %s%s", path, RefusalText(refusal),
               refusal.error == 0 ? kLogElsewhere : "");
}

// DAEMON, and LOGGER for LOGFILE=syslog: programs root may run.
int CheckProgram(const char* setting, const char* daemon) {
    if (access(daemon, F_OK) != 0) {
        PrintError("%s is not installed", daemon);
        return kNotInstalled;
    }
    if (access(daemon, X_OK) != 0) {
        PrintError("%s is not executable", daemon);
        return kNotInstalled;
    }
    // Root runs it when USER is unset: only as root's alone, as the gate says.
    Refusal refusal{};
    if (!MayRun(daemon, &refusal)) {
        PrintError("%s=%s is not run: %s", setting, daemon, RefusalText(refusal));
        return kNotConfigured;
    }
    return kOk;
}

// Writes the pid file; on its full file system the old log goes first,
// when it lies there.
bool RecordStart(Supervisor& s) {
    if (RecordState(s)) {
        return true;
    }
    const int error = errno;
    struct stat lock {};
    if (error == ENOSPC && FileStatus(s.instance.lock, &lock) == 0 &&
        RemoveOldLog(s.log, lock.st_dev) && RecordState(s)) {
        return true;
    }
    errno = error;
    return false;
}

// Opens the log and writes the pid file: the exit status, kOk when both
// could be had.
int PrepareFiles(Supervisor& s) {
    Refusal refusal{};
    if (s.log.syslog) {
        if (!RunLogger(s)) {
            PrintError("cannot start the logger %s: %s", s.settings.logger, strerror(errno));
            return kFailed;
        }
    } else if (!OpenLog(s.log, &refusal)) {
        RefuseLog(s.settings.logFile, refusal);
        return kFailed;
    }
    if (!MayRotateLog(s.log, &refusal)) {
        PrintError("cannot rotate the log to %s.1: %s", s.settings.logFile, RefusalText(refusal));
        return kFailed;
    }
    if (!MayReplace(s.settings.pidFile, &refusal)) {
        RefusePidFile(s.settings.pidFile, refusal);
        return kFailed;
    }
    RotateLog(s.log);
    if (!RecordStart(s)) {
        PrintError("cannot write the pid file %s: %s", s.settings.pidFile, strerror(errno));
        return kFailed;
    }
    return kOk;
}

}  // namespace

int CheckSettings(const Settings& settings, bool make, RelayUser* user) {
    const bool syslog = LogsToSyslog(settings);
    if (const int problem = CheckProgram("DAEMON", settings.daemon); problem != kOk) {
        return problem;
    }
    if (const int problem = syslog ? CheckProgram("LOGGER", settings.logger) : kOk;
        problem != kOk) {
        return problem;
    }
    if (settings.user != nullptr && !FindRelayUser(settings.user, user)) {
        PrintError("USER=%s: no such user on this system", settings.user);
        return kNotConfigured;
    }
    Refusal refusal{};
    if ((make && !MakeDirectories(settings.pidFile, &refusal)) ||
        !MayReplace(settings.pidFile, &refusal)) {
        RefusePidFile(settings.pidFile, refusal);
        return kFailed;
    }
    if (syslog) {
        return kOk;
    }
    if (make && !MakeDirectories(settings.logFile, &refusal)) {
        RefuseLog(settings.logFile, refusal);
        return kFailed;
    }
    // The way to the log and its name as the gate takes them, read only.
    const int log = OpenGated(settings.logFile, O_RDONLY, 0, FileKind::kLog, &refusal);
    if (log < 0 && refusal.error != ENOENT) {
        RefuseLog(settings.logFile, refusal);
        return kFailed;
    }
    if (log >= 0) {
        close(log);
    }
    return kOk;
}

int RunSupervisor(const Settings& settings, int report) {
    Supervisor s{};
    s.settings = settings;
    s.self = getpid();
    s.instance = {-1};
    s.pidFile = {settings.pidFile, -1};
    s.log = MakeLogFile(settings.logFile, settings.logMaxSize);
    s.report = report;
    s.relay = Relay{0, -1, -1, 0, 0, -1};
    s.logger = Logger{0, 0, -1, 0, 0, 0, 0};
    s.outputLines = MakeRelayLines(true);
    s.errorLines = MakeRelayLines(false);
    s.firstRelay = true;
    s.relayReaped = true;
    s.state = State::kStarting;
    s.exitStatus = kOk;
    s.switchUser = settings.user != nullptr;
    int status = CheckSettings(settings, true, &s.user);
    if (status != kOk) {
        return status;
    }
    if (!CatchSignals(s) || !MakePipe(s.deathPipe)) {
        PrintError("cannot make a pipe: %s", strerror(errno));
        return kFailed;
    }
    if (!ClaimInstance(settings, s.signals[0], report, &s.instance, &status)) {
        return status;
    }
    status = PrepareFiles(s);
    if (status != kOk) {
        RemovePidFile(s.pidFile);
        return status;
    }
    LogLine(s.log, "%s", "starting");
    s.since = MonotonicMilliseconds();
    s.deadline = s.since;
    Supervise(s);
    if (!s.keepPidFile) {
        RemovePidFile(s.pidFile);
    }
    return s.exitStatus;
}
