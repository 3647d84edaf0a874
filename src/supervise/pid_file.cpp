#include "pid_file.h"

#include <fcntl.h>
#include <poll.h>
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

TakenPidFile Failed(int fd, int error) {
    if (fd >= 0) {
        close(fd);
    }
    return {Taking::kNotTaken, -1, 0, error};
}

}  // namespace

std::size_t FormatPidFile(char (&text)[kPidFileSize], const PidFileState& state) {
    char relay[16] = {};
    if (state.relay > 0) {
        snprintf(relay, sizeof relay, "%d", static_cast<int>(state.relay));
    }
    const int length =
        snprintf(text, sizeof text, "%s\nrestarts %u\nstop-timeout %lu\n%s", relay, state.restarts,
                 state.stopTimeout, state.stopping ? "stopping\n" : "");
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

bool ParsePidFile(const char* text, PidFileState* state) {
    char* end = nullptr;
    long relay = 0;
    if (*text != '\n') {
        relay = strtol(text, &end, 10);
        if (end == text || *end != '\n' || relay <= 0) {
            return false;
        }
        text = end;
    }
    constexpr char kRestarts[] = "\nrestarts ";
    if (strncmp(text, kRestarts, sizeof kRestarts - 1) != 0) {
        return false;
    }
    text += sizeof kRestarts - 1;
    const unsigned long restarts = strtoul(text, &end, 10);
    if (end == text || *end != '\n') {
        return false;
    }
    state->relay = static_cast<pid_t>(relay);
    state->restarts = static_cast<unsigned>(restarts);
    state->stopTimeout = 0;
    constexpr char kStopTimeout[] = "\nstop-timeout ";
    if (strncmp(end, kStopTimeout, sizeof kStopTimeout - 1) == 0) {
        text = end + sizeof kStopTimeout - 1;
        state->stopTimeout = strtoul(text, &end, 10);
        if (end == text || *end != '\n') {
            return false;
        }
    }
    state->stopping = strcmp(end, "\nstopping\n") == 0;
    return true;
}

bool LockByte(int fd, off_t byte) {
    struct flock lock = ByteLock(F_WRLCK, byte);
    return fcntl(fd, F_SETLK, &lock) == 0;
}

bool AwaitByte(int fd, off_t byte) {
    struct flock lock = ByteLock(F_WRLCK, byte);
    int result = 0;
    while ((result = fcntl(fd, F_SETLKW, &lock)) != 0 && errno == EINTR) {
    }
    return result == 0;
}

pid_t LockHolder(int fd, off_t byte) {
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
    for (pid_t holder = LockHolder(fd, byte); pid == 0 ? holder != 0 : holder == pid;
         holder = LockHolder(fd, byte)) {
        if (MonotonicMilliseconds() >= deadline) {
            return false;
        }
        poll(nullptr, 0, static_cast<int>(kPollMilliseconds));
    }
    return true;
}

PidFileState ReadPidFile(int fd) {
    char content[kPidFileSize] = {};
    PidFileState state{};
    if (pread(fd, content, sizeof content - 1, 0) <= 0 || !ParsePidFile(content, &state)) {
        state = PidFileState{};
    }
    return state;
}

bool MarkStopping(int fd, bool writable) {
    struct flock lock = ByteLock(F_RDLCK, kStoppingByte);
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        return false;
    }
    PidFileState state = ReadPidFile(fd);
    state.stopping = true;
    return !writable || WritePidFile(fd, state);
}

bool IsStopping(int fd) { return ReadPidFile(fd).stopping && LockHolder(fd, kStoppingByte) != 0; }

unsigned long LongestStop(int fd, unsigned long stopTimeout) {
    const unsigned long said = ReadPidFile(fd).stopTimeout;
    return 3 * (said > 0 ? said : stopTimeout) + 5;
}

bool WritePidFile(int fd, const PidFileState& state) {
    char text[kPidFileSize] = {};
    return ReplaceContent(fd, text, FormatPidFile(text, state));
}

TakenPidFile TakePidFile(const char* path) {
    for (;;) {
        const int fd = OpenRegularFile(path, O_RDWR | O_CREAT);
        if (fd < 0) {
            return Failed(-1, errno);
        }
        if (!LockByte(fd, kSupervisorByte)) {
            const int error = errno;
            const pid_t holder = LockHolder(fd, kSupervisorByte);
            if (error != EAGAIN && error != EACCES) {
                return Failed(fd, error);
            }
            close(fd);
            if (holder == 0) {
                continue;  // released meanwhile
            }
            return {Taking::kHeld, -1, holder, 0};
        }
        // The file may have been removed, and made anew, since it was opened.
        if (IsStillAt(fd, path)) {
            return {Taking::kTaken, fd, 0, 0};
        }
        close(fd);
    }
}
