// The check's entry and its rows of files: the relay, /proc, the run
// directory and the log, each as the supervisor will open it.
#include "check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "commands.h"
#include "exit_status.h"
#include "kernel.h"
#include "path_gate.h"
#include "posix_helpers.h"
#include "row.h"
#include "usb_commands.h"

namespace {

bool CheckProc() {
    if (access("/proc/self/stat", R_OK) == 0) {
        return PrintRow(true, "/proc", "mounted");
    }
    return PrintRow(
        false, "/proc",
        "not mounted (%s): killall finds %s by name there, so no signal would reach it; "
        "mount it at boot (mount -t proc proc /proc)",
        strerror(errno), kApplicationName);
}

// The directory of path, when it is there; false when it is missing.
bool DirectoryOf(const char* path, char (&directory)[kPathSize]) {
    snprintf(directory, sizeof directory, "%s", path);
    char* slash = strrchr(directory, '/');
    if (slash == nullptr) {
        snprintf(directory, sizeof directory, ".");
    } else {
        *(slash == directory ? slash + 1 : slash) = '\0';
    }
    struct stat status {};
    return PathStatus(directory, &status) == 0;
}

// The pid file's directory passes the gate and its file system keeps
// fcntl locks: tried on a file of the check's own, removed at once.
bool CheckRunDirectory(const char* pidFile) {
    char directory[kPathSize] = {};
    Refusal refusal{};
    // The gate start passes, before anything is made.
    if (!MayReplace(pidFile, &refusal)) {
        return PrintRow(false, "run directory",
                        "PIDFILE %s: %s; the supervisor will not start: use a directory of root's "
                        "that no one else may write (a tmpfs is best)",
                        pidFile, RefusalText(refusal));
    }
    if (!DirectoryOf(pidFile, directory)) {
        return PrintRow(true, "run directory", "%s is missing: start makes it (its locks untried)",
                        directory);
    }
    char probe[kPathSize] = {};
    snprintf(probe, sizeof probe, "%s.check", pidFile);
    const int fd = OpenGated(probe, O_RDWR | O_CREAT, 0600, FileKind::kRegular, &refusal);
    if (fd < 0) {
        return PrintRow(false, "run directory", "cannot make %s: %s", probe, RefusalText(refusal));
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool locked = fcntl(fd, F_SETLK, &lock) == 0;
    const int error = errno;
    unlink(probe);
    close(fd);
    if (!locked) {
        return PrintRow(false, "run directory",
                        "%s keeps no fcntl locks (%s): one supervisor per pid file rests on them; "
                        "put PIDFILE on a tmpfs",
                        directory, strerror(error));
    }
    return PrintRow(true, "run directory", "%s passes the gate and keeps fcntl locks", directory);
}

// Whether the log there passes the gate, opened as the supervisor opens
// it, without waiting for a reader; a FIFO only to read: a writer's close
// would be its reader's end of file, so whether it has one is start's to
// find.
bool LogPasses(const char* logFile, bool* fifo, Refusal* refusal) {
    struct stat status {};
    if (LinkStatus(logFile, &status) != 0) {
        return MayReplace(logFile, refusal);
    }
    *fifo = S_ISFIFO(status.st_mode);
    int fd = OpenGated(logFile, (*fifo ? O_RDONLY : O_WRONLY | O_APPEND) | O_NONBLOCK | O_NOCTTY, 0,
                       FileKind::kLog, refusal);
    const bool passes = fd >= 0;
    CloseIfOpen(fd);
    return passes;
}

bool CheckLogDirectory(const char* logFile) {
    char directory[kPathSize] = {};
    char rotated[kPathSize] = {};
    snprintf(rotated, sizeof rotated, "%s.1", logFile);
    Refusal refusal{};
    bool fifo = false;
    const char* refused = nullptr;
    if (!DirectoryOf(logFile, directory)) {
        if (MayReplace(logFile, &refusal)) {
            return PrintRow(true, "log", "%s is missing: start makes it", directory);
        }
        refused = logFile;
    } else if (!LogPasses(logFile, &fifo, &refusal)) {
        refused = logFile;
    } else if (!MayReplace(rotated, &refusal)) {
        refused = rotated;
    }
    if (refused != nullptr) {
        return PrintRow(false, "log",
                        "%s: %s; the supervisor will not start: use a directory of root's that no "
                        "one else may write",
                        refused, RefusalText(refusal));
    }
    return PrintRow(true, "log", "%s%s and %s pass the gate", logFile,
                    fifo ? " (a FIFO, left to its reader: start needs one)" : "", rotated);
}

// DAEMON's row, and the log's for LOGFILE=syslog: LOGGER, as start takes it.
bool CheckProgram(const char* row, const char* setting, const char* program) {
    struct stat status {};
    if (PathStatus(program, &status) != 0) {
        return PrintRow(false, row, "%s %s: %s", setting, program, strerror(errno));
    }
    if (!S_ISREG(status.st_mode) || (status.st_mode & S_IXUSR) == 0) {
        return PrintRow(false, row, "%s %s is not an executable file", setting, program);
    }
    Refusal refusal{};
    if (!MayRun(program, &refusal)) {
        return PrintRow(false, row, "%s %s: %s; the supervisor will not run it", setting, program,
                        RefusalText(refusal));
    }
    return true;
}

bool CheckRelay(const char* daemon) {
    return CheckProgram("relay", "DAEMON", daemon) &&
           PrintRow(true, "relay", "%s is there to run", daemon);
}

bool CheckLog(const Settings& settings) {
    if (!LogsToSyslog(settings)) {
        return CheckLogDirectory(settings.logFile);
    }
    return CheckProgram("log", "LOGGER", settings.logger) &&
           PrintRow(true, "log", "to syslog through %s -t %s, which is there to run",
                    settings.logger, kServiceName);
}

// Its children's ends are waited for in the kernel (sigtimedwait):
// SIGCHLD blocked, and at its default, as one ignored would have them
// reaped unseen.
void BlockChildEnds() {
    SetDisposition(SIGCHLD, SIG_DFL);
    sigset_t childEnded;
    sigemptyset(&childEnded);
    sigaddset(&childEnded, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childEnded, nullptr);
}

}  // namespace

int RunCheck(const Settings& settings, pid_t supervisor) {
    BlockChildEnds();
    RelayUser found{};
    const RelayUser* user = nullptr;
    if (settings.user != nullptr) {
        if (!FindRelayUser(settings.user, &found)) {
            PrintError("USER=%s: no such user on this system", settings.user);
            return kNotConfigured;
        }
        user = &found;
    }
    printf("usb-signal-relay %s: checking this device for the relay, as user %s, with PATH=%s\n",
           USB_SIGNAL_VERSION, user != nullptr ? user->name : "root", PathInForce());
    const bool rows[] = {
        CheckRelay(settings.daemon),
        CheckShell(user),
        CheckWaitTool(user, supervisor),
        CheckProc(),
        CheckKillall(user),
        CheckRunDirectory(settings.pidFile),
        CheckLog(settings),
        CheckKernel(),
        CheckThread(user),
    };
    const int failed = static_cast<int>(std::count(std::begin(rows), std::end(rows), false));
    if (failed == 0) {
        printf("every row holds: the relay can run on this device\n");
        return kOk;
    }
    printf("%d of %d rows fail: the relay cannot run as it should here until they hold\n", failed,
           static_cast<int>(sizeof rows / sizeof rows[0]));
    return kFailed;
}
