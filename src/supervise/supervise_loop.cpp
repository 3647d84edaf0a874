// The supervisor's life. The kernel vouches for everything it knows: the
// supervisor's name, and the pid file's lock, are free as soon as it ends,
// however it ends; the relay is its child, whose pid is its own until it
// reaps it; the relay leads a process group that a warden keeps while it
// runs, so the group's id cannot go to another program. One poll waits on
// the signals, the relay's output and callers asking who holds the name,
// with the deadline of the phase's next step; nothing wakes it while the
// relay runs quietly.
#include "supervise_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "instance.h"
#include "log_file.h"
#include "monotonic_clock.h"
#include "pid_file.h"
#include "posix_helpers.h"
#include "relay_start.h"
#include "respawn.h"
#include "supervise_actions.h"

namespace {

constexpr std::size_t kChunkSize = 4096;
constexpr std::size_t kToldSize = 64;
constexpr int kLongestPoll = 60000;
constexpr int kUnansweredTries = 100;
constexpr int kUnansweredPollMilliseconds = 50;

enum class Phase {
    kRelaying,      // the relay runs
    kEndingRelay,   // stopping: SIGTERM went to the relay
    kEndingGroup,   // the relay has ended: SIGTERM went to what it left
    kKillingGroup,  // SIGKILL went to what it left
    kPausing,       // before the next relay
    kDone,
};

struct Supervisor {
    Settings settings;
    pid_t self;
    int instance;  // its name, which the kernel holds for it
    int lock;      // the pid file
    LogFile log;
    int signals[2];   // written by the signal handler
    int lifeline[2];  // its write end is the supervisor's alone
    Relay relay;
    RelayUser user;  // with switchUser, whom the relay runs as
    bool switchUser;
    unsigned pause;
    unsigned restarts;
    Phase phase;
    long long deadline;  // of the phase's next step; -1: none
    bool stopping;
};

int signalPipe = -1;

bool RecordState(const Supervisor& s) {
    return WritePidFile(s.lock, {s.relay.pid, s.restarts, s.settings.stopTimeout, s.stopping});
}

long long After(unsigned long seconds) {
    return MonotonicMilliseconds() + static_cast<long long>(seconds) * 1000;
}

RelayLaunch LaunchOf(const Supervisor& s) {
    return {s.settings.daemon,
            s.self,
            s.lock,
            s.lifeline[0],
            s.settings.stopTimeout,
            s.switchUser ? &s.user : nullptr};
}

bool StartRelay(Supervisor& s, int* error) {
    if (!StartRelay(LaunchOf(s), &s.relay, error)) {
        return false;
    }
    s.phase = Phase::kRelaying;
    s.deadline = -1;
    RecordState(s);
    return true;
}

// The relay has ended and so has what it left: reaps it, says how it ended
// and, unless told to stop, starts the next after a pause.
void FinishRelay(Supervisor& s) {
    EndWarden(&s.relay);
    CloseIfOpen(s.relay.output);
    int status = 0;
    ReapChild(s.relay.pid, &status);
    const int relay = static_cast<int>(s.relay.pid);
    s.relay.pid = 0;
    char end[kEndTextSize] = {};
    DescribeEnd(end, status);
    if (s.stopping) {
        Note(s.log, "%s", "stopped");
        s.phase = Phase::kDone;
        return;
    }
    if (!s.settings.respawn) {
        RecordState(s);
        Note(s.log, "the relay (pid %d) %s; not restarted (RESPAWN=no)", relay, end);
        s.phase = Phase::kDone;
        return;
    }
    s.pause = NextRespawnPause(s.pause, MonotonicMilliseconds() - s.relay.started);
    ++s.restarts;
    RecordState(s);
    Note(s.log, "the relay (pid %d) %s; restarting in %u s (restart %u)", relay, end, s.pause,
         s.restarts);
    s.phase = Phase::kPausing;
    s.deadline = After(s.pause);
}

void EndGroup(Supervisor& s) {
    kill(-s.relay.pid, SIGTERM);
    s.phase = Phase::kEndingGroup;
    s.deadline = After(s.settings.stopTimeout);
    // The relay's exit closes its output before the kernel tells its end:
    // when no process held the output any more, none is left to wait for.
    if (s.relay.output < 0) {
        FinishRelay(s);
    }
}

// A relay that could not be started is tried again after a pause.
void PauseAfterFailure(Supervisor& s, int error) {
    s.pause = NextRespawnPause(s.pause, 0);
    Note(s.log, "cannot run %s: %s; trying again in %u s", s.settings.daemon, strerror(error),
         s.pause);
    s.phase = Phase::kPausing;
    s.deadline = After(s.pause);
}

void Respawn(Supervisor& s) {
    int error = 0;
    if (!StartRelay(s, &error)) {
        PauseAfterFailure(s, error);
    }
}

void OnStopRequest(Supervisor& s) {
    if (s.stopping) {
        return;
    }
    s.stopping = true;
    MarkStopping(s.lock, false);
    RecordState(s);  // a start meanwhile waits for the end
    if (s.phase == Phase::kRelaying) {
        // The relay first, so that no wait tool that ends is taken for an event.
        kill(s.relay.pid, SIGTERM);
        s.phase = Phase::kEndingRelay;
        s.deadline = After(s.settings.stopTimeout);
    } else if (s.phase == Phase::kPausing) {
        Note(s.log, "%s", "stopped");
        s.phase = Phase::kDone;
    }
}

bool RelayRuns(const Supervisor& s) {
    return s.phase == Phase::kRelaying || s.phase == Phase::kEndingRelay;
}

void OnChildEnded(Supervisor& s) {
    if (s.relay.warden > 0 && waitpid(s.relay.warden, nullptr, WNOHANG) == s.relay.warden) {
        s.relay.warden = 0;
        // It was killed on its own. A relay without one would outlive a
        // supervisor that is killed: it ends, and comes back with one.
        if (RelayRuns(s) && !RestartWarden(LaunchOf(s), &s.relay)) {
            Note(s.log, "cannot start a warden for the relay (pid %d): %s",
                 static_cast<int>(s.relay.pid), strerror(errno));
            kill(s.relay.pid, SIGTERM);
        }
    }
    if (!RelayRuns(s)) {
        return;
    }
    // Ended, but not reaped: its pid, and so its group's id, stay its own
    // while what it left is ended.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(s.relay.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == s.relay.pid) {
        EndGroup(s);
    }
}

void OnDeadline(Supervisor& s) {
    switch (s.phase) {
        case Phase::kEndingRelay:
            kill(s.relay.pid, SIGKILL);
            s.deadline = -1;
            break;
        case Phase::kEndingGroup:
            kill(-s.relay.pid, SIGKILL);
            s.phase = Phase::kKillingGroup;
            s.deadline = After(s.settings.stopTimeout);
            break;
        case Phase::kKillingGroup:
            Note(s.log, "a process the relay (pid %d) started holds its output still: left running",
                 static_cast<int>(s.relay.pid));
            FinishRelay(s);
            break;
        case Phase::kPausing:
            Respawn(s);
            break;
        default:
            s.deadline = -1;
            break;
    }
}

void CopyOutput(Supervisor& s) {
    char chunk[kChunkSize] = {};
    const ssize_t size = read(s.relay.output, chunk, sizeof chunk);
    if (size > 0) {
        WriteLog(s.log, chunk, static_cast<std::size_t>(size));
        return;
    }
    if (size < 0 && errno == EINTR) {
        return;
    }
    // No process of the relay's holds its output any more.
    CloseIfOpen(s.relay.output);
    if (s.phase == Phase::kEndingGroup || s.phase == Phase::kKillingGroup) {
        FinishRelay(s);
    }
}

void HandleSignals(Supervisor& s) {
    char received[64] = {};
    const ssize_t count = read(s.signals[0], received, sizeof received);
    for (ssize_t i = 0; i < count; ++i) {
        if (received[i] == SIGCHLD) {
            OnChildEnded(s);
        } else if (received[i] == SIGHUP) {
            ReopenLog(s.log);
        } else {
            OnStopRequest(s);
        }
    }
}

int Timeout(long long deadline) {
    if (deadline < 0) {
        return -1;
    }
    const long long left = deadline - MonotonicMilliseconds();
    return left <= 0 ? 0 : left > kLongestPoll ? kLongestPoll : static_cast<int>(left);
}

void Supervise(Supervisor& s) {
    while (s.phase != Phase::kDone) {
        // poll() passes over the relay's output while there is none (-1).
        struct pollfd ready[3] = {
            {s.signals[0], POLLIN, 0}, {s.relay.output, POLLIN, 0}, {s.instance, POLLIN, 0}};
        if (poll(ready, 3, Timeout(s.deadline)) > 0) {
            if (s.relay.output >= 0 && ready[1].revents != 0) {
                CopyOutput(s);
            }
            if (ready[2].revents != 0) {
                AnswerCallers(s.instance);
            }
            if (ready[0].revents != 0) {
                HandleSignals(s);
            }
        }
        if (s.deadline >= 0 && MonotonicMilliseconds() >= s.deadline) {
            OnDeadline(s);
        }
    }
}

void OnSignal(int signalNumber) {
    const int saved = errno;
    const char byte = static_cast<char>(signalNumber);
    const ssize_t written = write(signalPipe, &byte, 1);
    static_cast<void>(written);
    errno = saved;
}

// Whatever the launcher left: these handled, SIGPIPE ignored (a log that is
// a pipe whose reader left), nothing blocked.
bool CatchSignals(Supervisor& s) {
    if (!MakePipe(s.signals)) {
        return false;
    }
    fcntl(s.signals[0], F_SETFL, O_NONBLOCK);
    fcntl(s.signals[1], F_SETFL, O_NONBLOCK);
    signalPipe = s.signals[1];
    const int handled[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD};
    for (const int signalNumber : handled) {
        SetDisposition(signalNumber, OnSignal);
    }
    SetDisposition(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    return true;
}

void RemovePidFile(const Supervisor& s) {
    if (IsStillAt(s.lock, s.settings.pidFile)) {
        unlink(s.settings.pidFile);
    }
}

// Writes the pid file; on its full file system the old log goes first,
// when it lies there.
bool RecordStart(Supervisor& s) {
    if (RecordState(s)) {
        return true;
    }
    const int error = errno;
    struct stat pidFile {};
    if (error == ENOSPC && FileStatus(s.lock, &pidFile) == 0 &&
        RemoveOldLog(s.log, pidFile.st_dev) && RecordState(s)) {
        return true;
    }
    errno = error;
    return false;
}

void Tell(int fd, const char* text) {
    if (fd >= 0) {
        WriteAll(fd, text, strlen(text));
    }
}

// A supervisor runs already: the start command is told what it runs.
int TellRunning(const Settings& settings, pid_t holder, int ready) {
    int fd = OpenRegularFile(settings.pidFile, O_RDONLY);
    // The file says the relay only when it is the running supervisor's.
    const bool its = fd >= 0 && LockHolder(fd, kSupervisorByte) == holder;
    const pid_t relay = its ? ReadPidFile(fd).relay : 0;
    CloseIfOpen(fd);
    char told[kToldSize] = {};
    if (relay > 0) {
        snprintf(told, sizeof told, "running pid %d", static_cast<int>(relay));
    } else if (!its) {
        snprintf(told, sizeof told, "running supervisor pid %d", static_cast<int>(holder));
    } else {
        snprintf(told, sizeof told, "running supervisor pid %d, restarting",
                 static_cast<int>(holder));
    }
    Tell(ready, told);
    return kOk;
}

// Whether SIGTERM or SIGINT came, while nothing else was listening.
bool StopAsked(const Supervisor& s) {
    char received[64] = {};
    bool asked = false;
    for (ssize_t count = 0; (count = read(s.signals[0], received, sizeof received)) > 0;) {
        for (ssize_t i = 0; i < count; ++i) {
            asked = asked || received[i] == SIGTERM || received[i] == SIGINT;
        }
    }
    return asked;
}

enum class Awaited { kEnded, kTimedOut, kStopAsked };

// Polls, a second at a time, until the holder has ended or a stop is asked
// (milliseconds < 0: without end).
Awaited AwaitEnd(const Supervisor& s, pid_t holder, long long milliseconds) {
    const long long deadline = MonotonicMilliseconds() + milliseconds;
    while (!AwaitInstanceEnd(s.settings.pidFile, holder, 1000)) {
        if (StopAsked(s)) {
            return Awaited::kStopAsked;
        }
        if (milliseconds >= 0 && MonotonicMilliseconds() >= deadline) {
            return Awaited::kTimedOut;
        }
    }
    return Awaited::kEnded;
}

// Whether the holder is being stopped, by its pid file.
bool IsBeingStopped(const Settings& settings, pid_t holder) {
    int fd = OpenRegularFile(settings.pidFile, O_RDONLY);
    const bool stopping = fd >= 0 && LockHolder(fd, kSupervisorByte) == holder && IsStopping(fd);
    const unsigned long longest = fd >= 0 ? LongestStop(fd, settings.stopTimeout) : 0;
    CloseIfOpen(fd);
    return stopping && longest > 0;
}

// Claims the instance; -1 with the action's exit status in *status when it
// cannot be had. A supervisor that is stopping is waited for, for at most
// the time it may take; in the foreground, any supervisor, without end.
int ClaimOrWait(const Supervisor& s, int ready, int* status) {
    const Settings& settings = s.settings;
    for (int unanswered = 0;;) {
        const int instance = ClaimInstance(settings.pidFile);
        if (instance >= 0) {
            return instance;
        }
        if (errno != EADDRINUSE) {
            Complain("cannot name the supervisor of %s: %s", settings.pidFile, strerror(errno));
            *status = kFailed;
            return -1;
        }
        const pid_t holder = InstanceHolder(settings.pidFile);
        // Ended meanwhile; or bound by something that never listens.
        if (holder == 0 && ++unanswered < kUnansweredTries) {
            poll(nullptr, 0, kUnansweredPollMilliseconds);
            continue;
        }
        if (holder == 0) {
            Complain("the supervisor's name for %s is held by a socket that does not answer",
                     settings.pidFile);
            *status = kFailed;
            return -1;
        }
        if (holder < 0) {
            Complain("the supervisor's name for %s is held by %s", settings.pidFile,
                     UnknownHolderText(errno));
            *status = kFailed;
            return -1;
        }
        const bool stopping = IsBeingStopped(settings, holder);
        if (ready >= 0 && !stopping) {
            *status = TellRunning(settings, holder, ready);
            return -1;
        }
        if (ready < 0) {
            Complain("waiting for the supervisor that runs (pid %d) to end",
                     static_cast<int>(holder));
        }
        int fd = OpenRegularFile(settings.pidFile, O_RDONLY);
        const unsigned long longest = LongestStop(fd, settings.stopTimeout);
        CloseIfOpen(fd);
        const Awaited awaited =
            AwaitEnd(s, holder, ready < 0 ? -1 : static_cast<long long>(longest) * 1000);
        if (awaited == Awaited::kTimedOut) {
            Complain("the supervisor that stops (pid %d) has not ended within %lu s",
                     static_cast<int>(holder), longest);
        } else if (awaited == Awaited::kStopAsked && ready >= 0) {
            Complain("told to stop while it waited for the supervisor that stops (pid %d)",
                     static_cast<int>(holder));
        }
        if (awaited != Awaited::kEnded) {
            *status = ready < 0 ? kOk : kFailed;
            return -1;
        }
    }
}

// Takes the pid file; -1 with the action's exit status in *status when it
// cannot be had.
int TakePidFileOf(const Settings& settings, int ready, int* status) {
    const TakenPidFile taken = TakePidFile(settings.pidFile);
    if (taken.outcome == Taking::kHeld) {
        *status = TellRunning(settings, taken.holder, ready);
    } else if (taken.outcome == Taking::kNotTaken) {
        Complain("cannot open the pid file %s: %s", settings.pidFile, OpenErrorText(taken.error));
        *status = kFailed;
    }
    return taken.fd;
}

// Opens the log and writes the pid file: the exit status, kOk when both
// could be had.
int PrepareFiles(Supervisor& s) {
    // What the relay of a supervisor that was killed left is still being ended.
    if (!AwaitRelease(s.lock, kWardenByte, 0,
                      static_cast<long long>(s.settings.stopTimeout + 5) * 1000)) {
        Complain("what an earlier relay left is still being ended (pid %d)",
                 static_cast<int>(LockHolder(s.lock, kWardenByte)));
    }
    if (!OpenLog(s.log)) {
        Complain("cannot write the log file %s: %s", s.settings.logFile,
                 OpenErrorText(s.log.dropError));
        return kFailed;
    }
    RotateLog(s.log);
    if (!RecordStart(s)) {
        Complain("cannot write the pid file %s: %s", s.settings.pidFile, strerror(errno));
        return kFailed;
    }
    return kOk;
}

}  // namespace

int RunSupervisor(const Settings& settings, int ready) {
    Supervisor s{};
    s.settings = settings;
    s.self = getpid();
    s.instance = s.lock = -1;
    s.log = MakeLogFile(settings.logFile, settings.logMaxSize);
    s.relay.output = -1;
    s.phase = Phase::kPausing;
    s.switchUser = settings.user != nullptr;
    if (s.switchUser && !FindRelayUser(settings.user, &s.user)) {
        Complain("USER=%s: no such user on this system", settings.user);
        return kNotConfigured;
    }
    if (!CatchSignals(s) || !MakePipe(s.lifeline)) {
        Complain("cannot make a pipe: %s", strerror(errno));
        return kFailed;
    }
    MakeParents(settings.pidFile);
    MakeParents(settings.logFile);
    int status = kFailed;
    s.instance = ClaimOrWait(s, ready, &status);
    if (s.instance < 0) {
        return status;
    }
    s.lock = TakePidFileOf(settings, ready, &status);
    if (s.lock < 0) {
        return status;
    }
    if (PrepareFiles(s) != kOk) {
        RemovePidFile(s);
        return kFailed;
    }
    Note(s.log, "%s", "starting");
    int error = 0;
    char told[kToldSize] = {};
    if (StartRelay(s, &error)) {
        snprintf(told, sizeof told, "started %d", static_cast<int>(s.relay.pid));
    } else if (IsPassingFailure(error)) {
        // As at a respawn: a process or memory limit at boot passes.
        PauseAfterFailure(s, error);
        snprintf(told, sizeof told, "retrying %s; again in %u s", strerror(error), s.pause);
    } else {
        Complain("cannot run %s: %s", settings.daemon, strerror(error));
        Note(s.log, "cannot run %s: %s", settings.daemon, strerror(error));
        RemovePidFile(s);
        return kFailed;
    }
    if (ready >= 0) {
        RedirectStandard(-1);  // the caller's terminal or pipe is let go
        Tell(ready, told);
        close(ready);
    }
    Supervise(s);
    if (s.stopping) {
        RemovePidFile(s);
        return kOk;
    }
    return kFailed;  // the relay ended, and RESPAWN=no
}
