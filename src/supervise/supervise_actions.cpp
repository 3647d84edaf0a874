#include "supervise_actions.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "instance.h"
#include "pid_file.h"
#include "posix_helpers.h"
#include "supervise_loop.h"

namespace {

constexpr std::size_t kToldSize = 64;

int CheckDaemon(const char* daemon) {
    if (access(daemon, F_OK) != 0) {
        Complain("%s is not installed", daemon);
        return kNotInstalled;
    }
    if (access(daemon, X_OK) != 0) {
        Complain("%s is not executable", daemon);
        return kNotInstalled;
    }
    return kOk;
}

// Reads the start's report from the supervisor: one line, until it closes.
void ReadTold(int fd, char (&told)[kToldSize]) {
    std::size_t size = 0;
    for (ssize_t got = 1; got != 0 && size < sizeof told - 1;) {
        got = read(fd, told + size, sizeof told - 1 - size);
        if (got < 0 && errno != EINTR) {
            break;
        }
        size += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
}

// The pid file as stop and status read it.
struct Reading {
    int fd;  // -1: not opened, for error
    int error;
    bool its;  // the running supervisor's, and so what it says is so
};

Reading OpenToRead(const Settings& settings, pid_t supervisor) {
    // Writable where it can be, for stop's mark; and never closed before
    // the action ends, which would drop the action's lock on it.
    int fd = OpenRegularFile(settings.pidFile, O_RDWR);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        fd = OpenRegularFile(settings.pidFile, O_RDONLY);
    }
    if (fd < 0) {
        return {fd, errno, false};
    }
    return {fd, 0, supervisor > 0 && LockHolder(fd, kSupervisorByte) == supervisor};
}

// What stop and status say when no supervisor runs and the pid file
// cannot be read: the action's status, or -1 when it can be.
int NothingToRead(const Settings& settings, const Reading& reading, int notRunning, int unknown) {
    if (reading.fd >= 0) {
        return -1;
    }
    if (reading.error == ENOENT) {
        printf("%s is not running\n", kServiceName);
        return notRunning;
    }
    Complain("cannot read the pid file %s: %s", settings.pidFile, OpenErrorText(reading.error));
    return unknown;
}

pid_t SupervisorOf(const Settings& settings) {
    const pid_t supervisor = InstanceHolder(settings.pidFile);
    if (supervisor < 0) {
        Complain("the supervisor's name for %s is held by %s", settings.pidFile,
                 UnknownHolderText(errno));
    }
    return supervisor;
}

// No supervisor holds the pid file: one that was killed may have left a
// warden ending what was left.
int StopUnsupervised(const Settings& settings, int fd) {
    const bool wardened = LockHolder(fd, kWardenByte) != 0;
    if (!AwaitRelease(fd, kWardenByte, 0,
                      static_cast<long long>(settings.stopTimeout) * 1000 + 5000)) {
        Complain("what the relay left still runs (its warden, pid %d)",
                 static_cast<int>(LockHolder(fd, kWardenByte)));
        return kFailed;
    }
    // Left by a supervisor that ended: removed while no new one holds it.
    if (IsStillAt(fd, settings.pidFile) && LockHolder(fd, kSupervisorByte) == 0) {
        unlink(settings.pidFile);
    }
    printf(wardened ? "%s stopped\n" : "%s is not running\n", kServiceName);
    return kOk;
}

}  // namespace

int Start(const Settings& settings) {
    if (const int problem = CheckDaemon(settings.daemon); problem != kOk) {
        return problem;
    }
    int ready[2] = {-1, -1};
    if (!MakePipe(ready)) {
        Complain("cannot make a pipe: %s", strerror(errno));
        return kFailed;
    }
    const pid_t supervisor = fork();
    if (supervisor == 0) {
        close(ready[0]);
        setsid();
        const int root = chdir("/");
        static_cast<void>(root);
        _exit(RunSupervisor(settings, ready[1]));
    }
    close(ready[1]);
    char told[kToldSize] = {};
    ReadTold(ready[0], told);
    if (strncmp(told, "started ", 8) == 0) {
        printf("%s started (pid %s)\n", kServiceName, told + 8);
        return kOk;
    }
    if (strncmp(told, "retrying ", 9) == 0) {
        printf("%s started, not yet running: %s\n", kServiceName, told + 9);
        return kOk;
    }
    if (strncmp(told, "running ", 8) == 0) {
        printf("%s is already running (%s)\n", kServiceName, told + 8);
        ReapChild(supervisor, nullptr);
        return kOk;
    }
    int status = 0;
    if (supervisor < 0 || ReapChild(supervisor, &status) != supervisor) {
        Complain("cannot start the supervisor: %s", strerror(errno));
        return kFailed;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) != kOk ? WEXITSTATUS(status) : kFailed;
}

int Run(const Settings& settings) {
    if (const int problem = CheckDaemon(settings.daemon); problem != kOk) {
        return problem;
    }
    return RunSupervisor(settings, -1);
}

// Ends the supervisor (which ends the relay, then what it left) and
// returns once the kernel has freed its name. Its pid file, when it is
// there, is marked and says how long it may take.
int StopSupervisor(const Settings& settings, pid_t supervisor, const Reading& reading) {
    const int fd = reading.its ? reading.fd : -1;
    const unsigned long said = fd >= 0 ? ReadPidFile(fd).stopTimeout : 0;
    const long long timeout = static_cast<long long>(said > 0 ? said : settings.stopTimeout) * 1000;
    // Marked before the supervisor hears of it: a start that comes meanwhile
    // waits for the end instead of finding it running. The supervisor marks
    // it too, where this cannot (a read-only directory).
    if (fd >= 0) {
        MarkStopping(fd, (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR);
    }
    kill(supervisor, SIGTERM);
    if (!AwaitInstanceEnd(settings.pidFile, supervisor,
                          static_cast<long long>(LongestStop(fd, settings.stopTimeout)) * 1000)) {
        kill(supervisor, SIGKILL);  // its warden ends the rest
        if (!AwaitInstanceEnd(settings.pidFile, supervisor, 5000) ||
            (fd >= 0 && !AwaitRelease(fd, kWardenByte, 0, timeout + 5000))) {
            Complain("could not stop the supervisor (pid %d) and all it started",
                     static_cast<int>(supervisor));
            return kFailed;
        }
    }
    printf("%s stopped\n", kServiceName);
    return kOk;
}

int Stop(const Settings& settings) {
    const pid_t supervisor = SupervisorOf(settings);
    if (supervisor < 0) {
        return kFailed;
    }
    const Reading reading = OpenToRead(settings, supervisor);
    if (supervisor > 0) {
        return StopSupervisor(settings, supervisor, reading);
    }
    const int status = NothingToRead(settings, reading, kOk, kFailed);
    return status >= 0 ? status : StopUnsupervised(settings, reading.fd);
}

int Status(const Settings& settings) {
    const pid_t supervisor = SupervisorOf(settings);
    if (supervisor < 0) {
        return kStatusUnknown;
    }
    const Reading reading = OpenToRead(settings, supervisor);
    if (supervisor == 0) {
        const int status = NothingToRead(settings, reading, kNotRunning, kStatusUnknown);
        if (status >= 0) {
            return status;
        }
        printf("%s is dead, but %s remains\n", kServiceName, settings.pidFile);
        return kFailed;
    }
    if (!reading.its) {
        printf("%s is running (supervisor pid %d, without its pid file %s)\n", kServiceName,
               static_cast<int>(supervisor), settings.pidFile);
        return kOk;
    }
    const PidFileState state = ReadPidFile(reading.fd);
    if (IsStopping(reading.fd)) {
        printf("%s is stopping (supervisor pid %d)\n", kServiceName, static_cast<int>(supervisor));
    } else if (state.relay > 0) {
        printf("%s is running (pid %d, supervised, restarted %u times)\n", kServiceName,
               static_cast<int>(state.relay), state.restarts);
    } else {
        printf("%s is restarting (supervisor pid %d, restarted %u times)\n", kServiceName,
               static_cast<int>(supervisor), state.restarts);
    }
    return kOk;
}
