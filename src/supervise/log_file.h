#ifndef LOG_FILE_H
#define LOG_FILE_H

#include <sys/types.h>

#include <cstddef>

#include "path_gate.h"

// The relay's log, which the supervisor writes. Its rule: the log keeps
// whole lines of each writer, and says whose each line is.
// - The relay's standard output and standard error come apart (two pipes),
//   and each is cut into lines on its own: a line is written only whole,
//   with one write, so that no writer's line breaks or prefixes another's
//   (a shell that says "sh: " and the rest apart, as an event's line goes).
// - A line of the relay's standard output that is exactly an event's,
//   "UsbSignal EVENT" for one of the four, is written as it is; the
//   supervisor's own are dated ("2026-12-16 08:00:00 usb-signal-relay: ");
//   every other line of the relay's or its tools', on either stream, is
//   written after "relay: ", with each byte but printable ASCII, and the
//   backslash, as \xNN: none can pass for the supervisor's or an event's,
//   or act on the terminal of whoever reads it.
// - No line is longer than kLongestLogLine: the rest of a longer one is
//   cut with a mark. A line without end is written once it ends, once it
//   reaches that bound, or once its writer closes its end.
// Past maxSize the log becomes "PATH.1"; lines that cannot be written are
// counted and the count written when it can be. Whatever its writers do,
// each file stays within maxSize and a line.
// PATH and PATH.1 lie where root alone writes (path_gate.h): each is the
// file root made there, whatever other names it has elsewhere.
// To syslog (LOGFILE=syslog) the same lines go, each one message, undated
// (syslogd dates them), down a pipe to the logger the supervisor runs
// (logger.h), with one write that never waits: a line the pipe cannot take
// whole, or written while no logger runs, is lost, counted as above. No
// file is opened, followed or rotated.
struct LogFile {
    const char* path;
    unsigned long maxSize;
    int fd;
    bool isFile;    // a terminal or a FIFO is neither followed nor rotated
    bool lineOpen;  // its last byte ends no line: a write cut short, a power cut
    unsigned long droppedLines;
    int dropError;
    bool rotationRefused;  // the lines were dropped because PATH.1 could not be replaced
    bool syslog;           // fd: the logger's pipe, -1 while none runs
};

constexpr std::size_t kLongestLogLine = 512;

LogFile MakeLogFile(const char* path, unsigned long maxSize);
// False when it cannot be opened, with the reason. A line an earlier
// writer left cut short is finished before the next is written, and a
// rotation a power cut left half done is finished first.
bool OpenLog(LogFile& log, Refusal* refusal);
// Whether PATH.1 may be replaced by a rotation: missing, or a regular file.
bool MayRotateLog(const LogFile& log, Refusal* refusal);
// To syslog: the lines go to the logger's pipe from now on (-1: none runs).
void AttachLogger(LogFile& log, int pipe);
// Closes and opens it again, as after a move by a log rotation tool.
void ReopenLog(LogFile& log);
// Becomes PATH.1 when past maxSize.
void RotateLog(LogFile& log);
// Writes the count of the lines that could not be written, if it can be
// now: no later line need come for it to be written.
void WriteLostCountNow(LogFile& log);
// One dated line of the supervisor's own, on a line of its own.
void LogLine(LogFile& log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Removes PATH.1 to make room on the file system device; says so in the log.
bool RemoveOldLog(LogFile& log, dev_t device);

// One of the relay's streams, cut into lines as its bytes come.
struct RelayLines {
    bool events;   // standard output: its event lines are written as they are
    bool cutting;  // the rest of a line past the bound is dropped
    std::size_t length;
    char line[kLongestLogLine];  // "relay: " and the line so far, escaped
};

RelayLines MakeRelayLines(bool events);
// Writes each line that the bytes end; the start of one waits for its end.
void WriteRelayOutput(LogFile& log, RelayLines& lines, const char* bytes, std::size_t size);
// The stream has closed: a line it left without end is written.
void EndRelayOutput(LogFile& log, RelayLines& lines);

#endif
