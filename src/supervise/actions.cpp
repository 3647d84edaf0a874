#include "actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "exit_status.h"
#include "loop.h"
#include "path_gate.h"
#include "pid_file.h"
#include "posix_helpers.h"
#include "start_report.h"

namespace {

constexpr long long kKilledMilliseconds = 5000;

const char* Times(unsigned count) { return count == 1 ? "time" : "times"; }

// The supervisor of the pid file, as the kernel says: the holder of the
// lock file's first byte.
struct Holder {
    int lock;   // the lock file; -1 when it is not there
    pid_t pid;  // 0: none; -1: one this PID namespace cannot see
    bool stopping;
};

// -1 with the action's status in *status when the lock file cannot be read.
Holder FindHolder(const Settings& settings, int* status) {
    Refusal refusal{};
    Holder holder{OpenLockFile(settings.pidFile, false, &refusal), 0, false};
    if (holder.lock < 0 && refusal.error != ENOENT) {
        char path[kRunPathSize] = {};
        LockFilePath(settings.pidFile, path);
        PrintError("cannot read the lock file %s: %s", path, RefusalText(refusal));
        holder.pid = -1;
        *status = -1;
        return holder;
    }
    if (holder.lock >= 0) {
        holder.pid = LockHolder(holder.lock, kSupervisorByte);
        holder.stopping = holder.pid > 0 && LockHolder(holder.lock, kStoppingByte) != 0;
    }
    if (holder.pid < 0) {
        PrintError("the lock of %s is held by a process this PID namespace cannot see",
                   settings.pidFile);
        *status = -1;
    }
    return holder;
}

// Ends the supervisor (which ends the relay, then what it left) and returns
// once the kernel has freed its lock. The pid file says how long it may
// take; the stopping byte, shared while this stop lives, marks it stopping
// from now on for every start and status.
int StopSupervisor(const Settings& settings, const Holder& holder) {
    PidFileState state{};
    Refusal refusal{};
    ReadPidFile(settings.pidFile, &state, &refusal);
    const unsigned long said = state.stopTimeout > 0 ? state.stopTimeout : settings.stopTimeout;
    ShareByte(holder.lock, kStoppingByte);
    // A supervisor stopped with SIGSTOP is let go on to hear it.
    kill(holder.pid, SIGCONT);
    kill(holder.pid, SIGTERM);
    const long long longest =
        static_cast<long long>(LongestStop(state, settings.stopTimeout)) * 1000;
    if (!AwaitRelease(holder.lock, kSupervisorByte, holder.pid, longest)) {
        kill(holder.pid, SIGKILL);  // its warden ends the rest
        if (!AwaitRelease(holder.lock, kSupervisorByte, holder.pid, kKilledMilliseconds) ||
            !AwaitRelease(holder.lock, kWardenByte, 0,
                          static_cast<long long>(said) * 1000 + 5000)) {
            PrintError("could not stop the supervisor (pid %d) and all it started",
                       static_cast<int>(holder.pid));
            return kFailed;
        }
    }
    printf("%s stopped\n", kServiceName);
    return kOk;
}

// The pid file a supervisor left, removed while no new one can start: this
// stop holds the supervisor's byte meanwhile.
void RemoveLeftPidFile(const Settings& settings, int lock) {
    Refusal refusal{};
    if (lock >= 0 && LockByte(lock, kSupervisorByte) && MayReplace(settings.pidFile, &refusal)) {
        unlink(settings.pidFile);
    }
}

// No supervisor runs: one that was killed may have left a warden ending
// what its relay left.
int StopUnsupervised(const Settings& settings, int lock) {
    const pid_t warden = lock >= 0 ? LockHolder(lock, kWardenByte) : 0;
    if (warden != 0 && !AwaitRelease(lock, kWardenByte, 0,
                                     static_cast<long long>(settings.stopTimeout) * 1000 + 5000)) {
        PrintError("what the relay left still runs (its warden, pid %d)",
                   static_cast<int>(LockHolder(lock, kWardenByte)));
        return kFailed;
    }
    PidFileState state{};
    Refusal refusal{};
    if (!ReadPidFile(settings.pidFile, &state, &refusal) && refusal.error != ENOENT) {
        PrintError("cannot read the pid file %s: %s", settings.pidFile, RefusalText(refusal));
        return kFailed;
    }
    if (refusal.error != ENOENT) {
        RemoveLeftPidFile(settings, lock);
    }
    printf(warden != 0 ? "%s stopped\n" : "%s is not running\n", kServiceName);
    return kOk;
}

int StatusOfHolder(const Settings& settings, const Holder& holder) {
    if (holder.stopping) {
        printf("%s is stopping (supervisor pid %d)\n", kServiceName, static_cast<int>(holder.pid));
        return kOk;
    }
    PidFileState state{};
    Refusal refusal{};
    if (!ReadPidFile(settings.pidFile, &state, &refusal)) {
        printf("%s is running (supervisor pid %d, without its pid file %s)\n", kServiceName,
               static_cast<int>(holder.pid), settings.pidFile);
    } else if (state.relay > 0) {
        printf("%s is running (pid %d, supervised, restarted %u %s, version %s)\n", kServiceName,
               static_cast<int>(state.relay), state.restarts, Times(state.restarts),
               USB_SIGNAL_VERSION);
    } else {
        printf("%s is restarting (supervisor pid %d, restarted %u %s, version %s)\n", kServiceName,
               static_cast<int>(holder.pid), state.restarts, Times(state.restarts),
               USB_SIGNAL_VERSION);
    }
    return kOk;
}

}  // namespace

int Start(const Settings& settings) {
    int ready[2] = {-1, -1};
    if (!MakePipe(ready)) {
        PrintError("cannot make a pipe: %s", strerror(errno));
        return kFailed;
    }
    const pid_t supervisor = fork();
    if (supervisor == 0) {
        close(ready[0]);
        setsid();
        _exit(RunSupervisor(settings, ready[1]));
    }
    const int error = errno;
    close(ready[1]);
    if (supervisor < 0) {
        PrintError("cannot start the supervisor: %s", strerror(error));
        return kFailed;
    }
    return FinishStart(ready[0], supervisor);
}

int Run(const Settings& settings) { return RunSupervisor(settings, -1); }

int Verify(const Settings& settings) {
    RelayUser user{};
    return CheckSettings(settings, false, &user);
}

int Stop(const Settings& settings) {
    int status = 0;
    const Holder holder = FindHolder(settings, &status);
    if (status < 0) {
        return kFailed;
    }
    return holder.pid > 0 ? StopSupervisor(settings, holder)
                          : StopUnsupervised(settings, holder.lock);
}

int Status(const Settings& settings) {
    int status = 0;
    const Holder holder = FindHolder(settings, &status);
    if (status < 0) {
        return kStatusUnknown;
    }
    if (holder.pid > 0) {
        return StatusOfHolder(settings, holder);
    }
    PidFileState state{};
    Refusal refusal{};
    if (ReadPidFile(settings.pidFile, &state, &refusal)) {
        printf("%s is dead, but %s remains\n", kServiceName, settings.pidFile);
        return kFailed;
    }
    if (refusal.error == ENOENT) {
        printf("%s is not running\n", kServiceName);
        return kNotRunning;
    }
    PrintError("cannot read the pid file %s: %s", settings.pidFile, RefusalText(refusal));
    return kStatusUnknown;
}

// Settings take effect only at a start: a reload reopens the log, for one
// that a rotation tool moved, and the relay runs on.
int Reload(const Settings& settings) {
    int status = 0;
    const Holder holder = FindHolder(settings, &status);
    if (status < 0) {
        return kFailed;
    }
    if (holder.pid == 0 || kill(holder.pid, SIGHUP) != 0) {
        printf("%s is not running\n", kServiceName);
        return kProgramNotRunning;
    }
    printf("%s reloaded (supervisor pid %d): its log opened anew\n", kServiceName,
           static_cast<int>(holder.pid));
    return kOk;
}

int Trusted(const char* path) {
    Refusal refusal{};
    const int fd = OpenGated(path, O_RDONLY, 0, FileKind::kRegular, &refusal);
    struct stat status {};
    if (fd >= 0 && FileStatus(fd, &status) == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        snprintf(refusal.text, sizeof refusal.text, "%s", "it may be written by other users");
        refusal.error = 0;
        close(fd);
        PrintError("%s is not read as settings: %s", path, RefusalText(refusal));
        return kNotConfigured;
    }
    if (fd < 0) {
        PrintError("%s is not read as settings: %s", path, RefusalText(refusal));
        return kNotConfigured;
    }
    close(fd);
    return kOk;
}
