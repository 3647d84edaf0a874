#ifndef PID_FILE_H
#define PID_FILE_H

#include <sys/types.h>

#include <cstddef>

// The pid file: the relay's pid on its first line (empty between two
// relays), how often it was restarted, the supervisor's STOP_TIMEOUT (which
// a stop waits by), and whether the supervisor stops.
struct PidFileState {
    pid_t relay;
    unsigned restarts;
    unsigned long stopTimeout;  // 0: not said (an older supervisor's file)
    bool stopping;
};
constexpr std::size_t kPidFileSize = 64;
std::size_t FormatPidFile(char (&text)[kPidFileSize], const PidFileState& state);
bool ParsePidFile(const char* text, PidFileState* state);

// Its bytes that are locked: the first by the supervisor for its whole
// life, the second by the warden of the relay's group, the third (shared)
// by whoever stops the supervisor, for as long as it does. The kernel drops
// a lock with its holder, however it ends.
constexpr off_t kSupervisorByte = 0;
constexpr off_t kWardenByte = 1;
constexpr off_t kStoppingByte = 2;

// Takes the byte, if no one holds it; or waits until it can.
bool LockByte(int fd, off_t byte);
bool AwaitByte(int fd, off_t byte);
// Who holds the byte: 0 no one; -1 a process this PID namespace cannot see.
pid_t LockHolder(int fd, off_t byte);
// Polls, for at most the time given, until pid holds the byte no more
// (0: until no one does).
bool AwaitRelease(int fd, off_t byte, pid_t pid, long long milliseconds);

PidFileState ReadPidFile(int fd);
// The longest a supervisor takes to stop, in seconds: the relay, what the
// relay left, then the killing of that, each within its STOP_TIMEOUT (the
// caller's when the file does not say the supervisor's).
unsigned long LongestStop(int fd, unsigned long stopTimeout);
// Marks the supervisor as stopping: the mark holds while the caller lives,
// so that a stop killed before it could signal leaves none behind.
bool MarkStopping(int fd, bool writable);
// Whether the supervisor stops: marked so by one that still stops it.
bool IsStopping(int fd);
bool WritePidFile(int fd, const PidFileState& state);

enum class Taking {
    kTaken,     // fd holds the supervisor byte
    kHeld,      // held by holder: a supervisor the instance does not show
                // (another network namespace's, or an older version's)
    kNotTaken,  // error says why
};
struct TakenPidFile {
    Taking outcome;
    int fd;
    pid_t holder;
    int error;
};
// Opens the pid file and takes its supervisor byte. Supervisors wait for
// each other by their instance, not here.
TakenPidFile TakePidFile(const char* path);

#endif
