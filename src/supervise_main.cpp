// usb-signal-supervise: keeps one relay running, as its parent.
//
//   usb-signal-supervise start|run|stop|status [NAME=VALUE ...]
//
// The kernel vouches for everything it knows: the relay is its child, whose
// pid is its own until it reaps it; the relay leads a process group that a
// warden process of the supervisor's keeps while it runs, so the group's id
// cannot go to another program; an fcntl lock on the pid file, held for
// the supervisor's life, is free as soon as it ends, however it ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "monotonic_clock.h"
#include "supervise.h"

namespace {

constexpr char kName[] = "usb-signal-relay";

// Exit statuses of an LSB init script's actions.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNotRunning = 3;
constexpr int kStatusUnknown = 4;
constexpr int kNotInstalled = 5;
constexpr int kNotConfigured = 6;

// The bytes of the pid file that are locked: the first by the supervisor
// for its whole life, the second by the warden of the relay's group.
constexpr off_t kSupervisorByte = 0;
constexpr off_t kWardenByte = 1;
constexpr int kHeld = -2;

constexpr int kDescriptorsToClose = 1024;
constexpr std::size_t kPathSize = 4096;
constexpr std::size_t kNoteSize = 512;
constexpr std::size_t kChunkSize = 4096;
constexpr long long kPollMilliseconds = 50;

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
    int lock;  // the pid file
    int log;
    bool logIsFile;
    unsigned long droppedLines;
    int dropError;
    int signals[2];   // written by the signal handler
    int lifeline[2];  // its write end is the supervisor's alone
    int output;       // the relay's standard output and error
    pid_t relay;
    pid_t warden;
    long long relayStarted;
    unsigned pause;
    unsigned restarts;
    Phase phase;
    long long deadline;  // of the phase's next step; -1: none
    bool stopping;
};

int signalPipe = -1;

// Formats are literals of this file; a template keeps them printf's.
template <typename... Values>
void Complain(const char* format, Values... values) {
    char line[kNoteSize] = {};
    snprintf(line, sizeof line, format, values...);
    fprintf(stderr, "%s: %s\n", kName, line);
}

// stat() and fstat(), which glibc 2.4 offers only through __xstat and __fxstat.
int PathStatus(const char* path, struct stat* status) {
#ifdef GLIBC24_STAT_VERSION
    return __xstat(GLIBC24_STAT_VERSION, path, status);
#else
    return stat(path, status);
#endif
}

int FileStatus(int fd, struct stat* status) {
#ifdef GLIBC24_STAT_VERSION
    return __fxstat(GLIBC24_STAT_VERSION, fd, status);
#else
    return fstat(fd, status);
#endif
}

bool SameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Linux 2.6.14 knows no O_CLOEXEC: a descriptor is kept from the programs
// started here right after it is made. The supervisor has one thread.
int KeepFromPrograms(int fd) {
    if (fd >= 0) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
}

bool MakePipe(int (&ends)[2]) {
    if (pipe(ends) != 0) {
        return false;
    }
    KeepFromPrograms(ends[0]);
    KeepFromPrograms(ends[1]);
    return true;
}

void CloseIfOpen(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

struct flock ByteLock(short type, off_t byte) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

// Who holds the byte: 0 no one; -1 a process this PID namespace cannot see.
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

// Polls, for at most the time given, until pid holds the byte no more
// (0: until no one does).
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

void OnAlarm(int /*signalNumber*/) {}

// Waits for the supervisor byte, for at most seconds (0: without end).
bool AwaitSupervisorByte(int fd, unsigned seconds) {
    struct flock lock = ByteLock(F_WRLCK, kSupervisorByte);
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = OnAlarm;
    sigaction(SIGALRM, &action, nullptr);
    alarm(seconds);
    const bool taken = fcntl(fd, F_SETLKW, &lock) == 0;
    const int error = errno;
    alarm(0);
    errno = error;
    return taken;
}

// Opens the pid file and takes its supervisor byte: the descriptor; -1 with
// errno when it cannot be opened or locked; kHeld when a supervisor holds
// it (its pid in *holder). A supervisor that is stopping is waited for, for
// at most the time it may take; with wait, any supervisor, without end.
int TakePidFile(const Settings& settings, bool wait, pid_t* holder) {
    for (;;) {
        const int fd = KeepFromPrograms(open(settings.pidFile, O_RDWR | O_CREAT | O_NOCTTY, 0644));
        if (fd < 0) {
            return -1;
        }
        struct flock lock = ByteLock(F_WRLCK, kSupervisorByte);
        if (fcntl(fd, F_SETLK, &lock) != 0) {
            const int error = errno;
            *holder = LockHolder(fd, kSupervisorByte);
            const bool stopping = ReadPidFile(fd).stopping;
            if (error != EAGAIN && error != EACCES) {
                close(fd);
                errno = error;
                return -1;
            }
            if (*holder == 0) {
                close(fd);
                continue;  // released meanwhile
            }
            if (!wait && !stopping) {
                close(fd);
                return kHeld;
            }
            if (wait) {
                Complain("waiting for the supervisor that runs (pid %d) to end",
                         static_cast<int>(*holder));
            }
            if (!AwaitSupervisorByte(fd, wait ? 0 : 2 * settings.stopTimeout + 5)) {
                const int waitError = errno;
                close(fd);
                errno = waitError;
                return -1;
            }
        }
        // The file may have been removed, and made anew, since it was opened.
        struct stat opened {};
        struct stat atPath {};
        if (FileStatus(fd, &opened) == 0 && PathStatus(settings.pidFile, &atPath) == 0 &&
            SameFile(opened, atPath)) {
            return fd;
        }
        close(fd);
    }
}

// Makes the directories above path that are missing, as mkdir -p does.
void MakeParents(const char* path) {
    char directory[kPathSize] = {};
    snprintf(directory, sizeof directory, "%s", path);
    for (char* slash = strchr(directory + 1, '/'); slash != nullptr;
         slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        mkdir(directory, 0755);
        *slash = '/';
    }
}

// ---- the log ---------------------------------------------------------------

std::size_t Stamp(char (&line)[kNoteSize]) {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    const std::size_t length = strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S ", &local);
    return length +
           static_cast<std::size_t>(snprintf(line + length, sizeof line - length, "%s: ", kName));
}

void OpenLog(Supervisor& s) {
    // Not blocking: a terminal or pipe that is not read costs lines, never
    // the relay's progress.
    s.log = KeepFromPrograms(
        open(s.settings.logFile, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK, 0644));
    struct stat status {};
    s.logIsFile = s.log >= 0 && FileStatus(s.log, &status) == 0 && S_ISREG(status.st_mode);
    if (s.log < 0) {
        s.dropError = errno;
    }
}

// Opens the log again when it was removed or moved away: the relay's lines
// would go on into a file no one sees.
void FollowLogPath(Supervisor& s) {
    struct stat opened {};
    struct stat atPath {};
    if (s.log >= 0 && (!s.logIsFile || (FileStatus(s.log, &opened) == 0 &&
                                        PathStatus(s.settings.logFile, &atPath) == 0 &&
                                        SameFile(opened, atPath)))) {
        return;
    }
    CloseIfOpen(s.log);
    OpenLog(s);
}

// Past LOG_MAX_SIZE the log becomes LOGFILE.1, in place of the one before,
// and a new log begins: no line is lost, none written twice.
void RotateLog(Supervisor& s) {
    struct stat status {};
    if (!s.logIsFile || FileStatus(s.log, &status) != 0 ||
        static_cast<unsigned long>(status.st_size) <= s.settings.logMaxSize) {
        return;
    }
    char kept[kPathSize] = {};
    snprintf(kept, sizeof kept, "%s.1", s.settings.logFile);
    if (rename(s.settings.logFile, kept) == 0) {
        CloseIfOpen(s.log);
        OpenLog(s);
    }
}

// Writes what it can; errno says why it stopped short.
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

void WriteLostCount(Supervisor& s) {
    char note[kNoteSize] = {};
    const std::size_t stamp = Stamp(note);
    snprintf(note + stamp, sizeof note - stamp - 1, "%lu lines of the log were lost: %s",
             s.droppedLines, strerror(s.dropError));
    const std::size_t length = strnlen(note, sizeof note - 1);
    note[length] = '\n';
    if (WriteAll(s.log, note, length + 1) == length + 1) {
        s.droppedLines = 0;
    } else {
        s.dropError = errno;
    }
}

// Lines that cannot be written (a full or read-only file system) are
// counted, and the count is written as soon as writing works again.
void WriteLog(Supervisor& s, const char* bytes, std::size_t size) {
    FollowLogPath(s);
    if (s.log >= 0 && s.droppedLines > 0) {
        WriteLostCount(s);
    }
    std::size_t written = 0;
    if (s.log >= 0 && s.droppedLines == 0) {
        written = WriteAll(s.log, bytes, size);
        if (written == size) {
            if (bytes[size - 1] == '\n') {
                RotateLog(s);
            }
            return;
        }
        s.dropError = errno;
    }
    s.droppedLines += CountLines(bytes + written, size - written);
}

// One dated line of the supervisor's own.
template <typename... Values>
void Note(Supervisor& s, const char* format, Values... values) {
    char line[kNoteSize] = {};
    const std::size_t stamp = Stamp(line);
    snprintf(line + stamp, sizeof line - stamp - 1, format, values...);
    const std::size_t length = strnlen(line, sizeof line - 1);
    line[length] = '\n';
    WriteLog(s, line, length + 1);
}

void CopyOutput(Supervisor& s);

// ---- the relay and its group -----------------------------------------------

bool WritePidFile(Supervisor& s) {
    char text[kPidFileSize] = {};
    const std::size_t length = FormatPidFile(text, {s.relay, s.restarts, s.stopping});
    return pwrite(s.lock, text, length, 0) == static_cast<ssize_t>(length) &&
           ftruncate(s.lock, static_cast<off_t>(length)) == 0;
}

void SetDisposition(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = handler;
    sigaction(signalNumber, &action, nullptr);
}

// In the child, before the relay runs: a group of its own, ended by the
// kernel with the supervisor, signals as a fresh daemon has them.
[[noreturn]] void ExecRelay(const Supervisor& s, int output, int report) {
    SetDisposition(SIGTERM, SIG_DFL);
    SetDisposition(SIGHUP, SIG_DFL);
    SetDisposition(SIGCHLD, SIG_DFL);
    SetDisposition(SIGPIPE, SIG_DFL);
    // No terminal reaches the relay: a wait tool that ends by one of these
    // is an ordinary end, as for a daemon started with & by a script.
    SetDisposition(SIGINT, SIG_IGN);
    SetDisposition(SIGQUIT, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != s.self) {
        _exit(kFailed);  // the supervisor is gone already
    }
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    char* const arguments[] = {const_cast<char*>(s.settings.daemon), nullptr};
    execv(s.settings.daemon, arguments);
    const int error = errno;
    const ssize_t told = write(report, &error, sizeof error);
    static_cast<void>(told);
    _exit(kFailed);
}

// Reads what is left of the relay's output until no process holds it, for
// at most the time given.
void DrainUntilClosed(int output, long long milliseconds) {
    const long long deadline = MonotonicMilliseconds() + milliseconds;
    char chunk[kChunkSize] = {};
    for (long long left = milliseconds; left > 0; left = deadline - MonotonicMilliseconds()) {
        struct pollfd readable = {output, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left)) > 0 &&
            read(output, chunk, sizeof chunk) == 0) {
            return;
        }
    }
}

// The warden: a member of the relay's group, so that while the group lives
// its id is the relay's pid and no other program's. When the supervisor
// ends (SIGKILL, out of memory), its lifeline reads as closed: the warden
// ends the relay, then what the relay left, as the supervisor would have.
[[noreturn]] void RunWarden(const Supervisor& s) {
    SetDisposition(SIGTERM, SIG_IGN);  // the group's SIGTERM is for the others
    SetDisposition(SIGINT, SIG_DFL);
    SetDisposition(SIGHUP, SIG_DFL);
    SetDisposition(SIGCHLD, SIG_DFL);
    for (int fd = 0; fd < kDescriptorsToClose; ++fd) {
        if (fd != s.lock && fd != s.lifeline[0] && fd != s.output) {
            close(fd);
        }
    }
    struct flock mark = ByteLock(F_WRLCK, kWardenByte);
    if (setpgid(0, s.relay) != 0 || fcntl(s.lock, F_SETLK, &mark) != 0) {
        _exit(kFailed);
    }
    char byte = 0;
    ssize_t got = 0;
    do {
        got = read(s.lifeline[0], &byte, 1);
    } while (got > 0 || (got < 0 && errno == EINTR));
    kill(s.relay, SIGKILL);  // the relay first: no ending wait tool is an event
    kill(-s.relay, SIGTERM);
    DrainUntilClosed(s.output, s.settings.stopTimeout * 1000LL);
    kill(-s.relay, SIGKILL);
    _exit(kOk);
}

void StartWarden(Supervisor& s) {
    const pid_t pid = fork();
    if (pid == 0) {
        RunWarden(s);
    }
    s.warden = pid > 0 ? pid : 0;
}

// Starts the relay; false, with the reason in *error, when it could not be
// run. Its exec is seen through a pipe that the exec closes.
bool StartRelay(Supervisor& s, int* error) {
    int output[2] = {-1, -1};
    int report[2] = {-1, -1};
    if (!MakePipe(output) || !MakePipe(report)) {
        *error = errno;
        CloseIfOpen(output[0]);
        CloseIfOpen(output[1]);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        ExecRelay(s, output[1], report[1]);
    }
    *error = errno;
    if (pid > 0) {
        setpgid(pid, pid);  // as the child does: the warden may join it at once
    }
    close(output[1]);
    close(report[1]);
    ssize_t told = -1;
    while (pid > 0 && (told = read(report[0], error, sizeof *error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (pid < 0 || told > 0) {
        if (pid > 0) {
            waitpid(pid, nullptr, 0);
        }
        close(output[0]);
        return false;
    }
    s.relay = pid;
    s.output = output[0];
    s.relayStarted = MonotonicMilliseconds();
    s.phase = Phase::kRelaying;
    s.deadline = -1;
    StartWarden(s);
    WritePidFile(s);
    return true;
}

long long After(unsigned seconds) { return MonotonicMilliseconds() + seconds * 1000LL; }

void FinishRelay(Supervisor& s);

void EndGroup(Supervisor& s) {
    kill(-s.relay, SIGTERM);
    s.phase = Phase::kEndingGroup;
    s.deadline = After(s.settings.stopTimeout);
    // The relay's exit closes its output before the kernel tells its end:
    // when no process held the output any more, none is left to wait for.
    if (s.output < 0) {
        FinishRelay(s);
    }
}

// The relay has ended and so has what it left: reaps it, says how it ended
// and, unless told to stop, starts the next after a pause.
void FinishRelay(Supervisor& s) {
    if (s.warden > 0) {
        kill(s.warden, SIGKILL);
        waitpid(s.warden, nullptr, 0);
        s.warden = 0;
    }
    CloseIfOpen(s.output);
    int status = 0;
    waitpid(s.relay, &status, 0);
    const pid_t relay = s.relay;
    s.relay = 0;
    char end[kEndTextSize] = {};
    DescribeEnd(end, status);
    if (s.stopping) {
        Note(s, "%s", "stopped");
        s.phase = Phase::kDone;
        return;
    }
    if (!s.settings.respawn) {
        WritePidFile(s);
        Note(s, "the relay (pid %d) %s; not restarted (RESPAWN=no)", static_cast<int>(relay), end);
        s.phase = Phase::kDone;
        return;
    }
    s.pause = NextRespawnPause(s.pause, MonotonicMilliseconds() - s.relayStarted);
    ++s.restarts;
    WritePidFile(s);
    Note(s, "the relay (pid %d) %s; restarting in %u s (restart %u)", static_cast<int>(relay), end,
         s.pause, s.restarts);
    s.phase = Phase::kPausing;
    s.deadline = After(s.pause);
}

void Respawn(Supervisor& s) {
    int error = 0;
    if (StartRelay(s, &error)) {
        return;
    }
    s.pause = NextRespawnPause(s.pause, 0);
    Note(s, "cannot run %s: %s; trying again in %u s", s.settings.daemon, strerror(error), s.pause);
    s.deadline = After(s.pause);
}

void OnStopRequest(Supervisor& s) {
    if (s.stopping) {
        return;
    }
    s.stopping = true;
    WritePidFile(s);  // a start meanwhile waits for the end
    if (s.phase == Phase::kRelaying) {
        // The relay first, so that no wait tool that ends is taken for an event.
        kill(s.relay, SIGTERM);
        s.phase = Phase::kEndingRelay;
        s.deadline = After(s.settings.stopTimeout);
    } else if (s.phase == Phase::kPausing) {
        Note(s, "%s", "stopped");
        s.phase = Phase::kDone;
    }
}

void OnChildEnded(Supervisor& s) {
    if (s.warden > 0 && waitpid(s.warden, nullptr, WNOHANG) == s.warden) {
        s.warden = 0;
        if (s.phase == Phase::kRelaying || s.phase == Phase::kEndingRelay) {
            StartWarden(s);  // it was killed on its own
        }
    }
    if (s.phase != Phase::kRelaying && s.phase != Phase::kEndingRelay) {
        return;
    }
    // Ended, but not reaped: its pid, and so its group's id, stay its own
    // while what it left is ended.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(s.relay), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == s.relay) {
        EndGroup(s);
    }
}

void OnDeadline(Supervisor& s) {
    switch (s.phase) {
        case Phase::kEndingRelay:
            kill(s.relay, SIGKILL);
            s.deadline = -1;
            break;
        case Phase::kEndingGroup:
            kill(-s.relay, SIGKILL);
            s.phase = Phase::kKillingGroup;
            s.deadline = After(s.settings.stopTimeout);
            break;
        case Phase::kKillingGroup:
            Note(s, "a process the relay (pid %d) started holds its output still: left running",
                 static_cast<int>(s.relay));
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
    const ssize_t size = read(s.output, chunk, sizeof chunk);
    if (size > 0) {
        WriteLog(s, chunk, static_cast<std::size_t>(size));
        return;
    }
    if (size < 0 && errno == EINTR) {
        return;
    }
    // No process of the relay's holds its output any more.
    CloseIfOpen(s.output);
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
    return left <= 0 ? 0 : left > 60000 ? 60000 : static_cast<int>(left);
}

void Supervise(Supervisor& s) {
    while (s.phase != Phase::kDone) {
        struct pollfd ready[2] = {{s.signals[0], POLLIN, 0}, {s.output, POLLIN, 0}};
        if (poll(ready, s.output >= 0 ? 2 : 1, Timeout(s.deadline)) > 0) {
            if (s.output >= 0 && ready[1].revents != 0) {
                CopyOutput(s);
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
    struct stat opened {};
    struct stat atPath {};
    if (FileStatus(s.lock, &opened) == 0 && PathStatus(s.settings.pidFile, &atPath) == 0 &&
        SameFile(opened, atPath)) {
        unlink(s.settings.pidFile);
    }
}

// Writes the pid file; on a full file system the old log goes first.
bool RecordStart(Supervisor& s) {
    if (WritePidFile(s)) {
        return true;
    }
    char kept[kPathSize] = {};
    snprintf(kept, sizeof kept, "%s.1", s.settings.logFile);
    if (errno != ENOSPC || unlink(kept) != 0 || !WritePidFile(s)) {
        return false;
    }
    Note(s, "removed %s to make room", kept);
    return true;
}

void Tell(int fd, const char* text) {
    if (fd >= 0) {
        const ssize_t written = write(fd, text, strlen(text));
        static_cast<void>(written);
    }
}

void DetachFromCaller() {
    const int nothing = open("/dev/null", O_RDWR);
    dup2(nothing, STDIN_FILENO);
    dup2(nothing, STDOUT_FILENO);
    dup2(nothing, STDERR_FILENO);
    if (nothing > STDERR_FILENO) {
        close(nothing);
    }
}

// The supervisor's life. ready is the pipe to the start command that waits
// for it (one line, "started PID" or "running ..."), or -1 in the
// foreground, where a supervisor that runs already is waited for instead.
int RunSupervisor(const Settings& settings, int ready) {
    Supervisor s{};
    s.settings = settings;
    s.self = getpid();
    s.lock = s.log = s.output = -1;
    s.phase = Phase::kPausing;
    if (!CatchSignals(s) || !MakePipe(s.lifeline)) {
        Complain("cannot make a pipe: %s", strerror(errno));
        return kFailed;
    }
    MakeParents(settings.pidFile);
    MakeParents(settings.logFile);
    pid_t holder = 0;
    s.lock = TakePidFile(settings, ready < 0, &holder);
    if (s.lock == kHeld) {
        int fd = open(settings.pidFile, O_RDONLY | O_NOCTTY);
        const pid_t relay = fd >= 0 ? ReadPidFile(fd).relay : 0;
        CloseIfOpen(fd);
        char told[kNoteSize] = {};
        if (relay > 0) {
            snprintf(told, sizeof told, "running pid %d", static_cast<int>(relay));
        } else {
            snprintf(told, sizeof told, "running supervisor pid %d, restarting",
                     static_cast<int>(holder));
        }
        Tell(ready, told);
        return kOk;
    }
    if (s.lock < 0 && errno == EINTR && ready < 0) {
        return kOk;  // told to stop while it waited
    }
    if (s.lock < 0 && errno == EINTR) {
        Complain("the supervisor that stops (pid %d) has not ended within %u s",
                 static_cast<int>(holder), 2 * settings.stopTimeout + 5);
        return kFailed;
    }
    if (s.lock < 0) {
        Complain("cannot open the pid file %s: %s", settings.pidFile, strerror(errno));
        return kFailed;
    }
    // What the relay of a supervisor that was killed left is still being ended.
    if (!AwaitRelease(s.lock, kWardenByte, 0, (settings.stopTimeout + 5) * 1000LL)) {
        Complain("what an earlier relay left is still being ended (pid %d)",
                 static_cast<int>(LockHolder(s.lock, kWardenByte)));
    }
    OpenLog(s);
    if (s.log < 0) {
        Complain("cannot write the log file %s: %s", settings.logFile, strerror(s.dropError));
        RemovePidFile(s);
        return kFailed;
    }
    RotateLog(s);
    if (!RecordStart(s)) {
        Complain("cannot write the pid file %s: %s", settings.pidFile, strerror(errno));
        RemovePidFile(s);
        return kFailed;
    }
    Note(s, "%s", "starting");
    int error = 0;
    if (!StartRelay(s, &error)) {
        Complain("cannot run %s: %s", settings.daemon, strerror(error));
        Note(s, "cannot run %s: %s", settings.daemon, strerror(error));
        RemovePidFile(s);
        return kFailed;
    }
    if (ready >= 0) {
        char told[kNoteSize] = {};
        snprintf(told, sizeof told, "started %d", static_cast<int>(s.relay));
        DetachFromCaller();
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
    char told[kNoteSize] = {};
    std::size_t size = 0;
    for (ssize_t got = 1; got != 0 && size < sizeof told - 1;) {
        got = read(ready[0], told + size, sizeof told - 1 - size);
        if (got < 0 && errno != EINTR) {
            break;
        }
        size += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    if (strncmp(told, "started ", 8) == 0) {
        printf("%s started (pid %s)\n", kName, told + 8);
        return kOk;
    }
    if (strncmp(told, "running ", 8) == 0) {
        printf("%s is already running (%s)\n", kName, told + 8);
        waitpid(supervisor, nullptr, 0);
        return kOk;
    }
    int status = 0;
    if (supervisor < 0 || waitpid(supervisor, &status, 0) != supervisor) {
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

// Marks the pid file before the supervisor hears of it: a start that comes
// meanwhile waits for the end instead of finding it running. The
// supervisor marks it too, where this cannot (a read-only directory).
void MarkStopping(const char* path, int fd) {
    PidFileState state = ReadPidFile(fd);
    state.stopping = true;
    char text[kPidFileSize] = {};
    const std::size_t length = FormatPidFile(text, state);
    const int writable = open(path, O_WRONLY | O_NOCTTY);
    if (writable >= 0) {
        const bool written = pwrite(writable, text, length, 0) == static_cast<ssize_t>(length) &&
                             ftruncate(writable, static_cast<off_t>(length)) == 0;
        static_cast<void>(written);
        close(writable);
    }
}

// Ends the supervisor (which ends the relay, then what it left) and
// returns once the kernel has dropped its lock.
int Stop(const Settings& settings) {
    const int fd = KeepFromPrograms(open(settings.pidFile, O_RDONLY | O_NOCTTY));
    if (fd < 0 && errno == ENOENT) {
        printf("%s is not running\n", kName);
        return kOk;
    }
    if (fd < 0) {
        Complain("cannot read the pid file %s: %s", settings.pidFile, strerror(errno));
        return kFailed;
    }
    const pid_t supervisor = LockHolder(fd, kSupervisorByte);
    if (supervisor < 0) {
        Complain("%s is held by a process this PID namespace cannot see", settings.pidFile);
        return kFailed;
    }
    const long long timeout = settings.stopTimeout * 1000LL;
    if (supervisor == 0) {
        // A supervisor that was killed: its warden may be ending what was left.
        const bool wardened = LockHolder(fd, kWardenByte) != 0;
        if (!AwaitRelease(fd, kWardenByte, 0, timeout + 5000)) {
            Complain("what the relay left still runs (its warden, pid %d)",
                     static_cast<int>(LockHolder(fd, kWardenByte)));
            return kFailed;
        }
        unlink(settings.pidFile);
        printf(wardened ? "%s stopped\n" : "%s is not running\n", kName);
        return kOk;
    }
    MarkStopping(settings.pidFile, fd);
    kill(supervisor, SIGTERM);
    // The supervisor ends the relay, then what it left, each within STOP_TIMEOUT.
    if (!AwaitRelease(fd, kSupervisorByte, supervisor, 2 * timeout + 5000)) {
        kill(supervisor, SIGKILL);  // its warden ends the rest
        if (!AwaitRelease(fd, kSupervisorByte, supervisor, 5000) ||
            !AwaitRelease(fd, kWardenByte, 0, timeout + 5000)) {
            Complain("could not stop the supervisor (pid %d) and all it started",
                     static_cast<int>(supervisor));
            return kFailed;
        }
    }
    printf("%s stopped\n", kName);
    return kOk;
}

int Status(const Settings& settings) {
    const int fd = KeepFromPrograms(open(settings.pidFile, O_RDONLY | O_NOCTTY));
    if (fd < 0 && errno == ENOENT) {
        printf("%s is not running\n", kName);
        return kNotRunning;
    }
    if (fd < 0) {
        Complain("cannot read the pid file %s: %s", settings.pidFile, strerror(errno));
        return kStatusUnknown;
    }
    const pid_t supervisor = LockHolder(fd, kSupervisorByte);
    if (supervisor == 0) {
        printf("%s is dead, but %s remains\n", kName, settings.pidFile);
        return kFailed;
    }
    const PidFileState state = ReadPidFile(fd);
    if (state.stopping) {
        printf("%s is stopping (supervisor pid %d)\n", kName, static_cast<int>(supervisor));
    } else if (state.relay > 0) {
        printf("%s is running (pid %d, supervised, restarted %u times)\n", kName,
               static_cast<int>(state.relay), state.restarts);
    } else {
        printf("%s is restarting (supervisor pid %d, restarted %u times)\n", kName,
               static_cast<int>(supervisor), state.restarts);
    }
    return kOk;
}

int Usage() {
    fprintf(stderr,
            "usage: usb-signal-supervise start|run|stop|status [NAME=VALUE ...]\n"
            "  settings: DAEMON, LOGFILE, PIDFILE, LOG_MAX_SIZE, STOP_TIMEOUT, RESPAWN\n");
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const char* action = argv[1];
    const bool starts = strcmp(action, "start") == 0 || strcmp(action, "run") == 0;
    if (!starts && strcmp(action, "stop") != 0 && strcmp(action, "status") != 0) {
        return Usage();
    }
    Settings settings = DefaultSettings();
    for (int i = 2; i < argc; ++i) {
        const SettingError error = TakeSetting(settings, argv[i]);
        if (error == SettingError::kUnknownName) {
            Complain("unknown setting %s", argv[i]);
            return Usage();
        }
        if (error == SettingError::kBadValue && starts) {
            Complain("%s: must be %s", argv[i], SettingRule(argv[i]));
            return kNotConfigured;
        }
        if (error == SettingError::kBadValue) {
            Complain("warning: %s ignored: must be %s", argv[i], SettingRule(argv[i]));
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (strcmp(action, "start") == 0) {
        return Start(settings);
    }
    if (strcmp(action, "run") == 0) {
        return Run(settings);
    }
    return strcmp(action, "stop") == 0 ? Stop(settings) : Status(settings);
}
