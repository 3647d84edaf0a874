#ifndef PID_FILE_H
#define PID_FILE_H

#include <sys/types.h>

#include <cstddef>

#include "path_gate.h"

// The run files of a pid file PATH, in a directory root alone writes (the
// path gate's rule), so that each is the one root made there:
// - PATH itself, text for tools and scripts, readable by all: the
//   supervisor's pid alone on its first line, as a daemon's pid file has
//   it (the process that takes the signals: SIGTERM stops, SIGHUP reopens
//   the log), then "NAME=VALUE" lines: the relay's pid (while one runs),
//   how often it was restarted, the supervisor's STOP_TIMEOUT (which a
//   stop waits by), and "stopping" while it stops. No word after the first
//   line is a number: `kill $(cat PATH)` signals the supervisor alone. It
//   is replaced whole, by a rename, at each change: a reader sees one
//   state or the next, never a mix.
// - PATH.locks, empty and root's alone (mode 0600): its bytes are the
//   locks that say who supervises PATH. No other user can open it, and so
//   none can take, hold or block them; the kernel drops each with its
//   holder, however it ends.
struct PidFileState {
    pid_t supervisor;
    pid_t relay;  // 0: none runs
    unsigned restarts;
    unsigned long stopTimeout;  // 0: not said (an unreadable or older supervisor's file)
    bool stopping;
};
constexpr std::size_t kPidFileSize = 128;
std::size_t FormatPidFile(char (&text)[kPidFileSize], const PidFileState& state);
bool ParsePidFile(const char* text, PidFileState* state);

// The lock file's bytes: the first held by the supervisor for its whole
// life, the second by the warden of the relay's group, the third (shared)
// by whoever stops the supervisor, and by the supervisor once it stops.
constexpr off_t kSupervisorByte = 0;
constexpr off_t kWardenByte = 1;
constexpr off_t kStoppingByte = 2;

constexpr std::size_t kRunPathSize = 4096;
// "PATH.locks".
void LockFilePath(const char* pidFile, char (&path)[kRunPathSize]);
// Opens PATH.locks (made when missing with create), for reading and, where
// it can be, writing (else the reason it cannot stays in *refusal); -1
// with the reason.
int OpenLockFile(const char* pidFile, bool create, Refusal* refusal);

// Takes the byte, if no one holds it.
bool LockByte(int fd, off_t byte);
// Takes the byte, waiting until it is free: false with errno EINTR when a
// signal came first.
bool WaitForByte(int fd, off_t byte);
// The same, again after each signal.
bool AwaitByte(int fd, off_t byte);
// Shares the byte with others who share it.
bool ShareByte(int fd, off_t byte);
// Who holds the byte: 0 no one; -1 a process this PID namespace cannot see.
pid_t LockHolder(int fd, off_t byte);
// Polls, for at most the time given, until pid holds the byte no more
// (0: until no one does).
bool AwaitRelease(int fd, off_t byte, pid_t pid, long long milliseconds);

// Reads the pid file at path: false with the reason when it cannot be read
// (ENOENT: it is not there); garbage reads as an empty state.
bool ReadPidFile(const char* path, PidFileState* state, Refusal* refusal);
// The longest a supervisor takes to stop, in seconds: the relay, what the
// relay left, then the killing of that, each within its STOP_TIMEOUT (the
// caller's when the file does not say the supervisor's).
unsigned long LongestStop(const PidFileState& state, unsigned long stopTimeout);

// The supervisor's pid file: the file it last wrote stays open, so that it
// removes only its own.
struct PidFile {
    const char* path;
    int fd;
};
// Replaces the file's text: false, with errno, when it could not be
// written, and then the file is as it was.
bool WritePidFile(PidFile& file, const PidFileState& state);
// Removes the file when it is still the one last written.
void RemovePidFile(PidFile& file);

#endif
