// What each event does in each state of the supervisor: every cell of the
// table at the end of this file is decided there, and none falls through.
// The relay's group is signalled (kill(-pid)) only while the kernel keeps
// its id ours: before the relay is reaped, or through a child of ours that
// joins it (warden.h).
#include "table.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "exit_status.h"
#include "monotonic_clock.h"
#include "posix_helpers.h"
#include "respawn.h"
#include "start_report.h"
#include "warden.h"

namespace {

constexpr std::size_t kChunkSize = 4096;
// While what the relay left ends without its output to tell when: looked
// at this often, until its deadline.
constexpr long long kGroupPollMilliseconds = 100;
constexpr long long kStartingPollMilliseconds = 100;
constexpr long long kExecMilliseconds = 5000;
constexpr std::size_t kWhySize = 4200;

long long After(unsigned long seconds) {
    return MonotonicMilliseconds() + static_cast<long long>(seconds) * 1000;
}

void Enter(Supervisor& s, State state, long long deadline) {
    s.state = state;
    s.deadline = deadline;
    s.since = MonotonicMilliseconds();
}

RelayLaunch LaunchOf(const Supervisor& s) {
    return {s.settings.daemon,      s.self,
            s.instance.lock,        s.deathPipe[0],
            s.settings.stopTimeout, s.switchUser ? &s.user : nullptr};
}

int RelayPid(const Supervisor& s) { return static_cast<int>(s.relay.pid); }

// ---- what the supervisor does ------------------------------------------

void Ignore(Supervisor& /*s*/) {}

void Reopen(Supervisor& s) { ReopenLog(s.log); }

// One of the relay's streams: what it holds now, or its end.
void CopyStream(Supervisor& s, int& stream, RelayLines& lines) {
    char chunk[kChunkSize] = {};
    const ssize_t size = stream >= 0 ? read(stream, chunk, sizeof chunk) : -1;
    if (size > 0) {
        WriteRelayOutput(s.log, lines, chunk, static_cast<std::size_t>(size));
    } else if (stream >= 0 && (size == 0 || (errno != EINTR && errno != EAGAIN))) {
        EndRelayOutput(s.log, lines);
        CloseIfOpen(stream);
    }
}

// The output has closed once no process holds either stream.
void CopyOutput(Supervisor& s) {
    CopyStream(s, s.relay.output, s.outputLines);
    CopyStream(s, s.relay.errors, s.errorLines);
    if (s.relay.output < 0 && s.relay.errors < 0) {
        Dispatch(s, Event::kOutputClosed);
    }
}

// The relay sent its output elsewhere (a wrapper) while it runs on, or its
// group is ending: a line either stream left without end is written.
void CloseOutput(Supervisor& s) {
    EndRelayOutput(s.log, s.outputLines);
    EndRelayOutput(s.log, s.errorLines);
    CloseIfOpen(s.relay.output);
    CloseIfOpen(s.relay.errors);
}

void Reap(Supervisor& s) {
    if (!s.relayReaped) {
        ReapChild(s.relay.pid, &s.relayStatus);
        s.relayReaped = true;
    }
}

// Start is told how the first relay went, and its terminal is let go.
void ReleaseCaller(Supervisor& s) {
    if (s.report >= 0) {
        LetGoOfStandard();
        CloseIfOpen(s.report);
    }
}

// The relay's child has this long to run the relay once it is forked.
bool LaunchRelay(Supervisor& s, int* error) {
    if (!StartRelay(LaunchOf(s), &s.relay, error)) {
        return false;
    }
    s.relayReaped = false;
    Enter(s, State::kRelaying, MonotonicMilliseconds() + kExecMilliseconds);
    RecordState(s);
    return true;
}

// A relay that could not be started is tried again after a pause.
void PauseAfterFailure(Supervisor& s, int error) {
    s.pause = NextRespawnPause(s.pause, 0);
    LogLine(s.log, "cannot run %s: %s; trying again in %u s", s.settings.daemon, strerror(error),
            s.pause);
    Enter(s, State::kPausing, After(s.pause));
}

// The first relay could not be had: tried again after a pause when the
// failure passes (a process or memory limit at boot), else the end.
void FirstRelayFailed(Supervisor& s, int error) {
    if (IsPassingFailure(error)) {
        PauseAfterFailure(s, error);
        ReportRetrying(s.report, error, s.pause);
    } else {
        PrintError("cannot run %s: %s", s.settings.daemon, strerror(error));
        LogLine(s.log, "cannot run %s: %s", s.settings.daemon, strerror(error));
        s.exitStatus = kFailed;
        Enter(s, State::kDone, -1);
    }
    ReleaseCaller(s);
}

void FirstRelay(Supervisor& s) {
    // What the relay of a supervisor that was killed left is still being
    // ended by its warden: waited for, as long as that may take.
    const pid_t earlier = LockHolder(s.instance.lock, kWardenByte);
    const long long longest = static_cast<long long>(s.settings.stopTimeout + 5) * 1000;
    if (earlier != 0 && MonotonicMilliseconds() - s.since < longest) {
        s.deadline = MonotonicMilliseconds() + kStartingPollMilliseconds;
        return;
    }
    if (earlier != 0) {
        PrintError("what an earlier relay left is still being ended (pid %d)",
                   static_cast<int>(earlier));
    }
    int error = 0;
    if (!LaunchRelay(s, &error)) {
        s.firstRelay = false;
        FirstRelayFailed(s, error);
    }
}

// The relay's child says whether it runs the relay: start is told, and let
// go; a relay that could not be run is tried again, as one that could not
// be forked.
void TakeReport(Supervisor& s) {
    int error = 0;
    const ExecReport report = TakeExecReport(&s.relay, &error);
    if (report == ExecReport::kPending) {
        return;
    }
    const bool first = s.firstRelay;
    s.firstRelay = false;
    s.deadline = -1;
    if (report == ExecReport::kRan) {
        ReportStarted(s.report, s.relay.pid);
        ReleaseCaller(s);
        return;
    }
    AbandonRelay(&s.relay);
    s.relayReaped = true;
    RecordState(s);
    if (first) {
        FirstRelayFailed(s, error);
    } else {
        PauseAfterFailure(s, error);
    }
}

// A stop came before the child's word: start is told so.
void TakeLateReport(Supervisor& s) {
    int error = 0;
    if (TakeExecReport(&s.relay, &error) != ExecReport::kPending && s.report >= 0) {
        ReportStopped(s.report);
        ReleaseCaller(s);
    }
}

// The child has not run the relay in time (its user may have stopped it):
// killed, it ends as a relay does, and the next is started after a pause.
void KillSilentChild(Supervisor& s) {
    if (s.relay.report < 0) {
        return;
    }
    CloseIfOpen(s.relay.report);
    kill(s.relay.pid, SIGKILL);
    s.deadline = -1;
    s.firstRelay = false;
    char why[kWhySize] = {};
    snprintf(why, sizeof why, "the relay's child (pid %d) did not run %s within %lld s: killed",
             RelayPid(s), s.settings.daemon, kExecMilliseconds / 1000);
    LogLine(s.log, "%s", why);
    ReportNotYetRunning(s.report, why);
    ReleaseCaller(s);
}

void Respawn(Supervisor& s) {
    int error = 0;
    if (!LaunchRelay(s, &error)) {
        PauseAfterFailure(s, error);
    }
}

// The relay and what it left have ended: says how, and starts the next
// after a pause unless told to stop.
void Finish(Supervisor& s) {
    EndWarden(&s.relay);
    CloseOutput(s);
    TakeLateReport(s);
    CloseIfOpen(s.relay.report);
    Reap(s);
    const int relay = RelayPid(s);
    s.relay.pid = 0;
    char end[kEndTextSize] = {};
    DescribeEnd(end, s.relayStatus);
    if (s.stopping) {
        LogLine(s.log, "%s", "stopped");
        Enter(s, State::kDone, -1);
        return;
    }
    if (!s.settings.respawn) {
        RecordState(s);
        LogLine(s.log, "the relay (pid %d) %s; not restarted (RESPAWN=no)", relay, end);
        s.exitStatus = kFailed;
        s.keepPidFile = true;
        Enter(s, State::kDone, -1);
        return;
    }
    s.pause = NextRespawnPause(s.pause, MonotonicMilliseconds() - s.relay.started);
    ++s.restarts;
    RecordState(s);
    LogLine(s.log, "the relay (pid %d) %s; restarting in %u s (restart %u)", relay, end, s.pause,
            s.restarts);
    Enter(s, State::kPausing, After(s.pause));
}

// What is left of the group once its output has closed: its warden goes and
// the relay is reaped, so the group's id is no longer kept ours. A look
// (signal 0) harms no one, whoever has the id by then; none there, and it is
// over at once. The SIGKILL at the deadline goes through KillLeftGroup.
void ProbeGroup(Supervisor& s) {
    if (kill(-s.relay.pid, 0) != 0) {
        Finish(s);
    } else if (MonotonicMilliseconds() >= s.groupDeadline) {
        if (KillLeftGroup(s.relay.pid)) {
            LogLine(s.log, "what the relay (pid %d) left ran on %lu s after SIGTERM: killed",
                    RelayPid(s), s.settings.stopTimeout);
        }
        Finish(s);
    } else {
        const long long next = MonotonicMilliseconds() + kGroupPollMilliseconds;
        s.state = State::kEmptyingGroup;
        s.deadline = next < s.groupDeadline ? next : s.groupDeadline;
    }
}

void CheckGroup(Supervisor& s) {
    CloseOutput(s);
    EndWarden(&s.relay);
    Reap(s);
    ProbeGroup(s);
}

// The relay has ended, unreaped: its pid, and so its group's id, stay its
// own while what it left is ended.
void EndGroup(Supervisor& s) {
    kill(-s.relay.pid, SIGTERM);
    s.groupDeadline = After(s.settings.stopTimeout);
    if (s.relay.output >= 0 || s.relay.errors >= 0) {
        Enter(s, State::kEndingGroup, s.groupDeadline);
    } else {
        CheckGroup(s);
    }
}

void KillGroup(Supervisor& s) {
    kill(-s.relay.pid, SIGKILL);
    Enter(s, State::kKillingGroup, After(s.settings.stopTimeout));
}

void GiveUpOnOutput(Supervisor& s) {
    LogLine(s.log, "a process the relay (pid %d) started holds its output still: left running",
            RelayPid(s));
    Finish(s);
}

void KillRelay(Supervisor& s) {
    kill(s.relay.pid, SIGKILL);
    s.deadline = -1;
}

// The relay first, so that no wait tool that ends is taken for an event.
void EndRelay(Supervisor& s) {
    kill(s.relay.pid, SIGTERM);
    Enter(s, State::kEndingRelay, After(s.settings.stopTimeout));
}

// A relay without a warden would outlive a supervisor that is killed.
void ReplaceWarden(Supervisor& s) {
    if (!RestartWarden(LaunchOf(s), &s.relay)) {
        Dispatch(s, Event::kWardenNotForked);
    }
}

void EndRelayWithoutWarden(Supervisor& s) {
    LogLine(s.log, "cannot start a warden for the relay (pid %d): %s", RelayPid(s),
            strerror(errno));
    EndRelay(s);
}

// Stopping only moves forward: the stopping byte is the supervisor's until
// it ends, and every pid file it writes from now on says so.
void TakeStoppingMark(Supervisor& s) {
    s.stopping = true;
    ShareByte(s.instance.lock, kStoppingByte);
}

void MarkStop(Supervisor& s) {
    if (!s.stopping) {
        TakeStoppingMark(s);
        RecordState(s);
    }
}

// The relay is told before the pid file is written: a write that the disk
// holds up (a flash collecting its garbage, a busy disk) must not keep the
// relay relaying after the stop.
void StopRelaying(Supervisor& s) {
    TakeStoppingMark(s);
    EndRelay(s);
    RecordState(s);
}

void StopPausing(Supervisor& s) {
    MarkStop(s);
    LogLine(s.log, "%s", "stopped");
    Enter(s, State::kDone, -1);
}

void StopStarting(Supervisor& s) {
    MarkStop(s);
    ReportStopped(s.report);
    ReleaseCaller(s);
    LogLine(s.log, "%s", "stopped");
    Enter(s, State::kDone, -1);
}

// ---- the table ----------------------------------------------------------

using Handler = void (*)(Supervisor&);
constexpr auto kStates = static_cast<std::size_t>(State::kCount);
constexpr auto kEvents = static_cast<std::size_t>(Event::kCount);

// Columns: relay ended, warden ended, warden not forked, stop, hang-up,
// unknown signal, deadline, output, output closed, exec report.
constexpr Handler kTable[kStates][kEvents] = {
    // starting
    {Ignore, Ignore, Ignore, StopStarting, Reopen, Ignore, FirstRelay, Ignore, Ignore, Ignore},
    // relaying
    {EndGroup, ReplaceWarden, EndRelayWithoutWarden, StopRelaying, Reopen, Ignore, KillSilentChild,
     CopyOutput, CloseOutput, TakeReport},
    // ending the relay
    {EndGroup, ReplaceWarden, Ignore, MarkStop, Reopen, Ignore, KillRelay, CopyOutput, CloseOutput,
     TakeLateReport},
    // ending its group
    {Ignore, Ignore, Ignore, MarkStop, Reopen, Ignore, KillGroup, CopyOutput, CheckGroup,
     TakeLateReport},
    // killing its group
    {Ignore, Ignore, Ignore, MarkStop, Reopen, Ignore, GiveUpOnOutput, CopyOutput, Finish,
     TakeLateReport},
    // emptying its group
    {Ignore, Ignore, Ignore, MarkStop, Reopen, Ignore, ProbeGroup, Ignore, Ignore, TakeLateReport},
    // pausing
    {Ignore, Ignore, Ignore, StopPausing, Reopen, Ignore, Respawn, Ignore, Ignore, Ignore},
    // done
    {Ignore, Ignore, Ignore, Ignore, Ignore, Ignore, Ignore, Ignore, Ignore, Ignore},
};

}  // namespace

void Dispatch(Supervisor& s, Event event) {
    kTable[static_cast<std::size_t>(s.state)][static_cast<std::size_t>(event)](s);
}

bool RecordState(Supervisor& s) {
    // A stop's mark, whoever made it, stays in the text while it is there.
    const bool marked = LockHolder(s.instance.lock, kStoppingByte) != 0;
    s.markBorrowed = !s.stopping && marked;
    const bool written = WritePidFile(
        s.pidFile, {s.self, s.relay.pid, s.restarts, s.settings.stopTimeout, s.stopping || marked});
    const int error = errno;
    if (!written && !s.pidFileStale && s.state != State::kStarting) {
        LogLine(s.log, "cannot write the pid file %s: %s; written again as soon as it can be",
                s.settings.pidFile, strerror(error));
    }
    s.pidFileStale = !written;
    errno = error;
    return written;
}
