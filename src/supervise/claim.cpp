#include "claim.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "exit_status.h"
#include "monotonic_clock.h"
#include "pid_file.h"
#include "posix_helpers.h"
#include "start_report.h"

namespace {

// Whether SIGTERM or SIGINT came while the supervisor waited.
bool StopAsked(int signals) {
    char received[64] = {};
    bool asked = false;
    for (ssize_t count = 0; (count = read(signals, received, sizeof received)) > 0;) {
        for (ssize_t i = 0; i < count; ++i) {
            asked = asked || received[i] == SIGTERM || received[i] == SIGINT;
        }
    }
    return asked;
}

// Tells start what runs already: the holder's pid file says the relay.
void ReportHolder(const Settings& settings, pid_t holder, int report) {
    PidFileState state{};
    Refusal refusal{};
    const bool read = ReadPidFile(settings.pidFile, &state, &refusal);
    ReportRunning(report, holder, read ? &state : nullptr);
}

// SIGALRM after the seconds given (0: none), by setitimer: glibc 2.4's ARM
// EABI alarm() may be a system call that EABI kernels refuse, and then no
// signal would ever end the wait.
void SetTimer(long seconds) {
    itimerval timer{};
    timer.it_value.tv_sec = seconds;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

// Waits, in the kernel, until the lock is this process's; with a deadline
// (seconds, 0: none), looks each second whether it passed, whether another
// supervisor took the lock meanwhile (a run that waited too), or whether
// the holder runs on with no stop's mark left: the stop was killed before
// it could signal, or was the last moments of one that ended the holder's
// predecessor.
enum class Waited { kTaken, kStopAsked, kFailed, kTimedOut, kTakenByAnother, kMarkGone };
Waited WaitForLock(int lock, int signals, unsigned long seconds, pid_t holder) {
    const long long deadline = MonotonicMilliseconds() + static_cast<long long>(seconds) * 1000;
    for (;;) {
        if (seconds > 0) {
            SetTimer(1);  // its signal ends the wait, to look
        }
        const bool taken = WaitForByte(lock, kSupervisorByte);
        SetTimer(0);
        if (taken) {
            return Waited::kTaken;
        }
        if (errno != EINTR) {
            return Waited::kFailed;
        }
        if (StopAsked(signals)) {
            return Waited::kStopAsked;
        }
        if (seconds > 0 && MonotonicMilliseconds() >= deadline) {
            return Waited::kTimedOut;
        }
        const pid_t now = LockHolder(lock, kSupervisorByte);
        if (seconds > 0 && now != holder && now != 0) {
            return Waited::kTakenByAnother;
        }
        if (seconds > 0 && LockHolder(lock, kStoppingByte) == 0) {
            return Waited::kMarkGone;
        }
    }
}

enum class Held { kTaken, kAgain, kDone };

// Says why no wait for the holder's end can be, when the lock file is open
// only to read (refusal: why it could not be opened to write): the lock a
// wait takes is one to write.
bool CannotWait(const char* whose, pid_t holder, const Refusal& refusal, const char* lockPath) {
    if (refusal.error == 0) {
        return false;
    }
    PrintError(
        "cannot wait for the supervisor that %s (pid %d) to end: cannot open the lock file "
        "%s for writing: %s",
        whose, static_cast<int>(holder), lockPath, RefusalText(refusal));
    return true;
}

void WaitFailed(const char* whose, pid_t holder) {
    PrintError("cannot wait for the supervisor that %s (pid %d) to end: %s", whose,
               static_cast<int>(holder), strerror(errno));
}

// The lock is held by another: wait for it, report it, or find it gone.
// refusal: why the lock file at lockPath opened only to read, if it did.
Held OnHeld(const Settings& settings, int lock, const char* lockPath, const Refusal& refusal,
            int signals, int report, int* status) {
    const pid_t holder = LockHolder(lock, kSupervisorByte);
    if (holder == 0) {
        return Held::kAgain;
    }
    if (holder < 0) {
        PrintError("the lock of %s is held by a process this PID namespace cannot see",
                   settings.pidFile);
        *status = kFailed;
        return Held::kDone;
    }
    if (report < 0) {
        if (CannotWait("runs", holder, refusal, lockPath)) {
            *status = kFailed;
            return Held::kDone;
        }
        PrintError("waiting for the supervisor that runs (pid %d) to end",
                   static_cast<int>(holder));
        const Waited waited = WaitForLock(lock, signals, 0, holder);
        if (waited == Waited::kFailed) {
            WaitFailed("runs", holder);
        }
        *status = waited == Waited::kFailed ? kFailed : kOk;
        return waited == Waited::kTaken ? Held::kTaken : Held::kDone;
    }
    if (LockHolder(lock, kStoppingByte) != 0) {
        if (CannotWait("stops", holder, refusal, lockPath)) {
            *status = kFailed;
            return Held::kDone;
        }
        PidFileState state{};
        Refusal unread{};
        ReadPidFile(settings.pidFile, &state, &unread);
        const unsigned long longest = LongestStop(state, settings.stopTimeout);
        const Waited waited = WaitForLock(lock, signals, longest, holder);
        if (waited == Waited::kTaken) {
            return Held::kTaken;
        }
        if (waited == Waited::kTakenByAnother || waited == Waited::kMarkGone) {
            return Held::kAgain;
        }
        if (waited == Waited::kFailed) {
            WaitFailed("stops", holder);
        } else if (waited == Waited::kTimedOut) {
            PrintError("the supervisor that stops (pid %d) has not ended within %lu s",
                       static_cast<int>(holder), longest);
        } else {
            PrintError("told to stop while it waited for the supervisor that stops (pid %d)",
                       static_cast<int>(holder));
        }
        *status = kFailed;
        return Held::kDone;
    }
    // Running, on the kernel's word: it holds the lock.
    ReportHolder(settings, holder, report);
    *status = kOk;
    return Held::kDone;
}

}  // namespace

bool ClaimInstance(const Settings& settings, int signals, int report, Instance* instance,
                   int* status) {
    char lockPath[kRunPathSize] = {};
    LockFilePath(settings.pidFile, lockPath);
    for (;;) {
        Refusal refusal{};
        const int lock = OpenLockFile(settings.pidFile, true, &refusal);
        if (lock < 0) {
            PrintError("cannot open the lock file %s: %s", lockPath, RefusalText(refusal));
            *status = kFailed;
            return false;
        }
        const bool taken = LockByte(lock, kSupervisorByte);
        const int error = errno;
        Held held = Held::kTaken;
        // Who runs is the lock's word, even where the file is read-only.
        if (!taken &&
            (error == EAGAIN || error == EACCES || LockHolder(lock, kSupervisorByte) != 0)) {
            held = OnHeld(settings, lock, lockPath, refusal, signals, report, status);
        } else if (!taken) {
            PrintError(
                refusal.error != 0 ? "cannot open the lock file %s: %s" : "cannot lock %s: %s",
                lockPath, refusal.error != 0 ? RefusalText(refusal) : strerror(error));
            held = Held::kDone;
            *status = kFailed;
        }
        // The file may have been removed, and made anew, since it was opened.
        if (held != Held::kTaken || !IsStillAt(lock, lockPath)) {
            close(lock);
            if (held == Held::kDone) {
                return false;
            }
            continue;
        }
        instance->lock = lock;
        return true;
    }
}
