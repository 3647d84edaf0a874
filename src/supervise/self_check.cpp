#include "self_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "check_rows.h"
#include "path_gate.h"
#include "pid_file.h"
#include "posix_helpers.h"
#include "supervise_actions.h"
#include "usb_commands.h"

// Returns ok unchanged, so a check can print its row and return its verdict in one statement.
// Padding to four characters lines "ok" up with "FAIL"; text longer than the buffer is cut.
bool Say(bool ok, const char* row, const char* format, ...) {
    char text[2 * kSaidSize + kRunPathSize] = {};
    va_list arguments;
    va_start(arguments, format);
    // The analyzer misses the va_start just above.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    printf("%-4s %s: %s\n", ok ? "ok" : "FAIL", row, text);
    return ok;
}

const char* PathInForce() {
    const char* path = getenv("PATH");
    return path != nullptr ? path : "(unset)";
}

namespace {

bool CheckProc() {
    // An empty /proc directory is not enough: this entry is there only when the proc file system
    // is mounted.
    if (access("/proc/self/stat", R_OK) == 0) {
        return Say(true, "/proc", "mounted");
    }
    return Say(false, "/proc",
               "not mounted (%s): killall finds %s by name there, so no signal would reach it; "
               "mount it at boot (mount -t proc proc /proc)",
               strerror(errno), kApplicationName);
}

// The directory of path, when it is there; false when it is missing.
bool DirectoryOf(const char* path, char (&directory)[kRunPathSize]) {
    snprintf(directory, sizeof directory, "%s", path);
    // "/run/a.pid" gives "/run", "/a.pid" gives "/" and "a.pid" gives ".". The buffer is filled
    // even when the result is false, because callers name the missing directory in their row.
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
    char directory[kRunPathSize] = {};
    Refusal refusal{};
    // The gate start passes, before anything is made.
    if (!MayReplace(pidFile, &refusal)) {
        return Say(false, "run directory",
                   "PIDFILE %s: %s; the supervisor will not start: use a directory of root's "
                   "that no one else may write (a tmpfs is best)",
                   pidFile, RefusalText(refusal));
    }
    if (!DirectoryOf(pidFile, directory)) {
        return Say(true, "run directory", "%s is missing: start makes it (its locks untried)",
                   directory);
    }
    char probe[kRunPathSize] = {};
    snprintf(probe, sizeof probe, "%s.check", pidFile);
    const int fd = OpenGated(probe, O_RDWR | O_CREAT, 0600, FileKind::kRegular, &refusal);
    if (fd < 0) {
        return Say(false, "run directory", "cannot make %s: %s", probe, RefusalText(refusal));
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool locked = fcntl(fd, F_SETLK, &lock) == 0;
    const int error = errno;
    unlink(probe);
    close(fd);
    if (!locked) {
        return Say(false, "run directory",
                   "%s keeps no fcntl locks (%s): one supervisor per pid file rests on them; "
                   "put PIDFILE on a tmpfs",
                   directory, strerror(error));
    }
    return Say(true, "run directory", "%s passes the gate and keeps fcntl locks", directory);
}

bool CheckLogDirectory(const char* logFile) {
    char directory[kRunPathSize] = {};
    char rotated[kRunPathSize] = {};
    snprintf(rotated, sizeof rotated, "%s.1", logFile);
    Refusal refusal{};
    if (!DirectoryOf(logFile, directory)) {
        if (MayReplace(logFile, &refusal)) {
            return Say(true, "log", "%s is missing: start makes it", directory);
        }
        return Say(false, "log",
                   "%s: %s; the supervisor will not start: use a directory of root's that no "
                   "one else may write",
                   logFile, RefusalText(refusal));
    }
    struct stat status {};
    const char* refused = nullptr;
    bool fifo = false;
    if (LinkStatus(logFile, &status) == 0) {
        // Opened as the supervisor opens it, without waiting for a reader;
        // a FIFO only to read: a writer's close would be its reader's end
        // of file, so whether it has one is start's to find.
        fifo = S_ISFIFO(status.st_mode);
        int fd = OpenGated(logFile, (fifo ? O_RDONLY : O_WRONLY | O_APPEND) | O_NONBLOCK | O_NOCTTY,
                           0, FileKind::kLog, &refusal);
        refused = fd < 0 ? logFile : nullptr;
        CloseIfOpen(fd);
    } else if (!MayReplace(logFile, &refusal)) {
        refused = logFile;
    }
    if (refused == nullptr && !MayReplace(rotated, &refusal)) {
        refused = rotated;
    }
    if (refused != nullptr) {
        return Say(false, "log",
                   "%s: %s; the supervisor will not start: use a directory of root's that no "
                   "one else may write",
                   refused, RefusalText(refusal));
    }
    return Say(true, "log", "%s%s and %s pass the gate", logFile,
               fifo ? " (a FIFO, left to its reader: start needs one)" : "", rotated);
}

// Who holds the supervisor's lock of the pid file; 0 when no one does.
pid_t RunningSupervisor(const char* pidFile) {
    Refusal refusal{};
    int fd = OpenLockFile(pidFile, false, &refusal);
    // Asking for the holder takes no lock, so a running supervisor is not disturbed. A lock file
    // that cannot be opened counts as no supervisor; a holder that cannot be seen comes back as
    // -1.
    const pid_t holder = fd >= 0 ? LockHolder(fd, kSupervisorByte) : 0;
    CloseIfOpen(fd);
    return holder;
}

bool CheckRelay(const char* daemon) {
    struct stat status {};
    if (PathStatus(daemon, &status) != 0) {
        return Say(false, "relay", "DAEMON %s: %s", daemon, strerror(errno));
    }
    if (!S_ISREG(status.st_mode) || (status.st_mode & S_IXUSR) == 0) {
        return Say(false, "relay", "DAEMON %s is not an executable file", daemon);
    }
    Refusal refusal{};
    if (!MayRun(daemon, &refusal)) {
        return Say(false, "relay", "DAEMON %s: %s; the supervisor will not run it", daemon,
                   RefusalText(refusal));
    }
    return Say(true, "relay", "%s is there to run", daemon);
}

}  // namespace

int SelfCheck(const Settings& settings) {
    RelayUser found{};
    const RelayUser* user = nullptr;
    if (settings.user != nullptr) {
        if (!FindRelayUser(settings.user, &found)) {
            Complain("USER=%s: no such user on this system", settings.user);
            return kNotConfigured;
        }
        user = &found;
    }
    printf("usb-signal-relay %s: checking this device for the relay, as user %s, with PATH=%s\n",
           USB_SIGNAL_VERSION, user != nullptr ? user->name : "root", PathInForce());
    const bool rows[] = {
        CheckRelay(settings.daemon),
        CheckShell(user),
        CheckWaitTool(user, RunningSupervisor(settings.pidFile)),
        CheckProc(),
        CheckKillall(user),
        CheckRunDirectory(settings.pidFile),
        CheckLogDirectory(settings.logFile),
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
