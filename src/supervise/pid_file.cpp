/*
 * Turns a supervisor's state into the pid file's text and back, and asks the kernel, through
 * one-byte record locks on a separate lock file, which process is alive. The text only informs;
 * the locks live on a descriptor from OpenLockFile that the other lock functions take. Such locks
 * belong to the process, so closing any descriptor of the lock file drops all that the process
 * holds on it. WritePidFile keeps the descriptor of what it wrote in the PidFile, and
 * RemovePidFile relies on it to recognise its own file.
 */
#include "pid_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "monotonic_clock.h"
#include "posix_helpers.h"

namespace {

constexpr long long kPollMilliseconds = 50;

struct flock ByteLock(short type, off_t byte) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

bool SetByteLock(int fd, int command, short type, off_t byte) {
    struct flock lock = ByteLock(type, byte);
    return fcntl(fd, command, &lock) == 0;
}

void NewPidFilePath(const char* pidFile, char (&path)[kRunPathSize]) {
    snprintf(path, sizeof path, "%s.new", pidFile);
}

// A line of the prefix and a whole number: the text moves past it.
bool ParseLine(const char** text, const char* prefix, unsigned long* value) {
    const std::size_t length = strlen(prefix);
    const char* digits = *text + length;
    // The digit test refuses the blanks and signs strtoul would accept. A refusal leaves *text
    // where it was, which lets a caller treat a line as optional.
    if (strncmp(*text, prefix, length) != 0 || *digits < '0' || *digits > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    *value = strtoul(digits, &end, 10);
    if (errno != 0 || *end != '\n') {
        return false;
    }
    *text = end + 1;
    return true;
}

// Zero and negative numbers would make kill() address process groups; the upper bound keeps the
// cast to pid_t positive.
bool IsPid(unsigned long value) { return value > 0 && value <= 0x7fffffff; }

}  // namespace

// Supervisor 812, relay 815, 2 restarts and a timeout of 10 give "812", "relay=815", "restarts=2"
// and "stop-timeout=10", a line each. The longest text, with a 64-bit long, is 91 characters, so
// it fits kPidFileSize.
std::size_t FormatPidFile(char (&text)[kPidFileSize], const PidFileState& state) {
    char relay[32] = {};
    if (state.relay > 0) {
        snprintf(relay, sizeof relay, "relay=%d\n", static_cast<int>(state.relay));
    }
    const int length = snprintf(text, sizeof text, "%d\n%srestarts=%u\nstop-timeout=%lu\n%s",
                                static_cast<int>(state.supervisor), relay, state.restarts,
                                state.stopTimeout, state.stopping ? "stopping\n" : "");
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

bool ParsePidFile(const char* text, PidFileState* state) {
    unsigned long supervisor = 0;
    unsigned long relay = 0;
    unsigned long restarts = 0;
    unsigned long stopTimeout = 0;
    // The order of the lines is fixed and must match FormatPidFile. Only the relay's may be
    // absent, leaving relay 0; *state is untouched unless all of them parse.
    if (!ParseLine(&text, "", &supervisor) || !IsPid(supervisor) ||
        (ParseLine(&text, "relay=", &relay) && !IsPid(relay)) ||
        !ParseLine(&text, "restarts=", &restarts) ||
        !ParseLine(&text, "stop-timeout=", &stopTimeout)) {
        return false;
    }
    state->supervisor = static_cast<pid_t>(supervisor);
    state->relay = static_cast<pid_t>(relay);
    state->restarts = static_cast<unsigned>(restarts);
    state->stopTimeout = stopTimeout;
    state->stopping = strcmp(text, "stopping\n") == 0;
    return true;
}

void LockFilePath(const char* pidFile, char (&path)[kRunPathSize]) {
    snprintf(path, sizeof path, "%s.locks", pidFile);
}

int OpenLockFile(const char* pidFile, bool create, Refusal* refusal) {
    char path[kRunPathSize] = {};
    LockFilePath(pidFile, path);
    // An exclusive lock needs a descriptor open for writing; one open only for reading can still
    // ask who holds a byte.
    int fd = OpenGated(path, O_RDWR | (create ? O_CREAT : 0), 0600, FileKind::kRegular, refusal);
    // A read-only run directory still says who holds the locks.
    if (fd < 0 && (refusal->error == EROFS || refusal->error == EACCES)) {
        const Refusal writing = *refusal;
        fd = OpenGated(path, O_RDONLY, 0, FileKind::kRegular, refusal);
        *refusal = fd >= 0 ? writing : *refusal;
    }
    struct stat status {};
    // The mode given to open counts only for a new file: an existing 0644 leaves 044 under this
    // mask and is set back.
    if (fd >= 0 && FileStatus(fd, &status) == 0 && (status.st_mode & 077) != 0) {
        fchmod(fd, 0600);  // whoever could open it could block its locks
    }
    return fd;
}

bool LockByte(int fd, off_t byte) { return SetByteLock(fd, F_SETLK, F_WRLCK, byte); }

bool WaitForByte(int fd, off_t byte) { return SetByteLock(fd, F_SETLKW, F_WRLCK, byte); }

bool AwaitByte(int fd, off_t byte) {
    bool taken = false;
    while (!(taken = WaitForByte(fd, byte)) && errno == EINTR) {
    }
    return taken;
}

bool ShareByte(int fd, off_t byte) { return SetByteLock(fd, F_SETLK, F_RDLCK, byte); }

pid_t LockHolder(int fd, off_t byte) {
    // Asking as a writer makes shared holders show too. The kernel never reports the caller's own
    // lock, so a holder that asks gets 0.
    struct flock lock = ByteLock(F_WRLCK, byte);
    if (fcntl(fd, F_GETLK, &lock) != 0) {
        return -1;
    }
    if (lock.l_type == F_UNLCK) {
        return 0;
    }
    return lock.l_pid > 0 ? lock.l_pid : -1;
}

bool AwaitRelease(int fd, off_t byte, pid_t pid, long long milliseconds) {
    const long long deadline = MonotonicMilliseconds() + milliseconds;
    // The holder is looked at before the clock, so a free byte succeeds even with 0 milliseconds.
    // With a pid given, another process taking the byte counts as release.
    for (pid_t holder = LockHolder(fd, byte); pid == 0 ? holder != 0 : holder == pid;
         holder = LockHolder(fd, byte)) {
        if (MonotonicMilliseconds() >= deadline) {
            return false;
        }
        poll(nullptr, 0, static_cast<int>(kPollMilliseconds));
    }
    return true;
}

bool ReadPidFile(const char* path, PidFileState* state, Refusal* refusal) {
    *state = PidFileState{};
    const int fd = OpenGated(path, O_RDONLY, 0, FileKind::kRegular, refusal);
    if (fd < 0) {
        return false;
    }
    char content[kPidFileSize] = {};
    if (pread(fd, content, sizeof content - 1, 0) <= 0 || !ParsePidFile(content, state)) {
        *state = PidFileState{};
    }
    close(fd);
    return true;
}

unsigned long LongestStop(const PidFileState& state, unsigned long stopTimeout) {
    // A file that says 10 gives 35 seconds, whatever the caller's own timeout.
    return 3 * (state.stopTimeout > 0 ? state.stopTimeout : stopTimeout) + 5;
}

bool WritePidFile(PidFile& file, const PidFileState& state) {
    Refusal refusal{};
    if (!MayReplace(file.path, &refusal)) {
        // A refusal in the gate's own words carries no errno, so callers get EPERM.
        errno = refusal.error != 0 ? refusal.error : EPERM;
        return false;
    }
    // Written aside, then renamed over the file: whole or not at all. A
    // ".new" left by a power cut or another goes first.
    char fresh[kRunPathSize] = {};
    NewPidFilePath(file.path, fresh);
    unlink(fresh);
    const int fd =
        SetCloseOnExec(open(fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0644));
    char text[kPidFileSize] = {};
    const std::size_t size = FormatPidFile(text, state);
    if (fd < 0 || WriteAll(fd, text, size) != size || rename(fresh, file.path) != 0) {
        const int error = errno;
        // O_EXCL means an open descriptor is this call's own new file, the only one to clean up.
        if (fd >= 0) {
            unlink(fresh);
            close(fd);
        }
        errno = error;
        return false;
    }
    CloseIfOpen(file.fd);
    file.fd = fd;
    return true;
}

void RemovePidFile(PidFile& file) {
    Refusal refusal{};
    // The descriptor held open keeps the inode from being reused, so a file another process put
    // there cannot pass for this one.
    if (file.fd >= 0 && IsStillAt(file.fd, file.path) && MayReplace(file.path, &refusal)) {
        unlink(file.path);
    }
    CloseIfOpen(file.fd);
}
