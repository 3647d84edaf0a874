/*
 * Wraps system calls in the small forms the supervisor's code shares: error lines, file identity,
 * descriptors, children, environment and signals. Descriptors opened here are marked close-on-exec
 * straight away, so that a program run later does not inherit them. The only state kept between
 * calls is the /dev/null descriptor, opened once and then reused.
 */
#include "posix_helpers.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
constexpr std::size_t kLineSize = 512;
}  // namespace

// A message longer than 511 bytes is cut to fit, not refused.
void PrintError(const char* format, ...) {
    char line[kLineSize] = {};
    va_list values;
    va_start(values, format);
    // The analyzer misses the va_start just above.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    vsnprintf(line, sizeof line, format, values);
    va_end(values);
    fprintf(stderr, "%s: %s\n", kServiceName, line);
}

#ifdef GLIBC24_STAT_VERSION
int PathStatus(const char* path, struct stat* status) {
    return __xstat(GLIBC24_STAT_VERSION, path, status);
}
int FileStatus(int fd, struct stat* status) { return __fxstat(GLIBC24_STAT_VERSION, fd, status); }
int LinkStatus(const char* path, struct stat* status) {
    return __lxstat(GLIBC24_STAT_VERSION, path, status);
}
#else
int PathStatus(const char* path, struct stat* status) { return stat(path, status); }
int FileStatus(int fd, struct stat* status) { return fstat(fd, status); }
int LinkStatus(const char* path, struct stat* status) { return lstat(path, status); }
#endif

// Compares device and inode, so a file renamed over path gives false even with the same contents,
// as does a path that is gone.
bool IsStillAt(int fd, const char* path) {
    struct stat opened {};
    struct stat atPath {};
    return FileStatus(fd, &opened) == 0 && PathStatus(path, &atPath) == 0 &&
           opened.st_dev == atPath.st_dev && opened.st_ino == atPath.st_ino;
}

int SetCloseOnExec(int fd) {
    if (fd >= 0) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
}

bool MakePipe(int (&ends)[2]) {
    if (pipe(ends) != 0) {
        return false;
    }
    SetCloseOnExec(ends[0]);
    SetCloseOnExec(ends[1]);
    return true;
}

// Setting fd to -1 makes a second call harmless: the number may by then belong to another file.
void CloseIfOpen(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void ClosePipe(int (&ends)[2]) {
    CloseIfOpen(ends[0]);
    CloseIfOpen(ends[1]);
}

// A short write goes on where it stopped: if 4 of 10 bytes are taken, the next call offers the
// other 6. A result below size means that a write failed or took nothing.
std::size_t WriteAll(int fd, const char* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t result = write(fd, bytes + done, size - done);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            break;
        }
        done += static_cast<std::size_t>(result);
    }
    return done;
}

namespace {
int nullDescriptor = -1;
}  // namespace

void OpenNullDescriptor() { nullDescriptor = SetCloseOnExec(open("/dev/null", O_RDWR)); }

// A failed open leaves -1, so the next call tries again, and callers may get -1.
int NullDescriptor() {
    if (nullDescriptor < 0) {
        OpenNullDescriptor();
    }
    return nullDescriptor;
}

void LetGoOfStandard() {
    const int nothing = NullDescriptor();
    for (int fd = STDIN_FILENO; nothing >= 0 && fd <= STDERR_FILENO; ++fd) {
        dup2(nothing, fd);
    }
}

pid_t ReapChild(pid_t pid, int* status) {
    pid_t reaped = 0;
    while ((reaped = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
    }
    return reaped;
}

// Packs the kept pointers towards the front of environ in place: of A=1, 1B=2 and C=3, A and C
// stay.
void DropUnnamableVariables() {
    char** kept = environ;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* name = *entry;
        const std::size_t length = strcspn(name, "=");
        const bool named = name[length] == '=' && length > 0 &&
                           strspn(name,
                                  "_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789") == length &&
                           (name[0] < '0' || name[0] > '9');
        if (named) {
            *kept++ = *entry;
        }
    }
    // Null only when environ itself was.
    if (kept != nullptr) {
        *kept = nullptr;
    }
}

sigset_t BlockSignals() {
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &saved);
    return saved;
}

void RestoreSignals(const sigset_t& saved) { sigprocmask(SIG_SETMASK, &saved, nullptr); }

// Without SA_RESTART a handler can interrupt a blocking call, hence the EINTR loops above. A
// refusal, as for SIGKILL, is ignored, which lets SetUpChild pass every number.
void SetDisposition(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = handler;
    sigaction(signalNumber, &action, nullptr);
}
