#ifndef LOG_FILE_H
#define LOG_FILE_H

#include <sys/types.h>

#include <cstddef>

#include "path_gate.h"

// The relay's log, which the supervisor writes: the relay's lines as they
// come and its own dated lines. Past maxSize it becomes "PATH.1"; lines
// that cannot be written are counted and the count written when it can be.
// Whatever its writers do, each file stays within maxSize and a line, and
// no line is longer than kLongestLogLine: the rest of a longer one is cut.
struct LogFile {
    const char* path;
    unsigned long maxSize;
    int fd;
    bool isFile;             // a terminal or a FIFO is neither followed nor rotated
    bool lineOpen;           // its last byte ends no line
    std::size_t lineLength;  // of the line being written
    bool cutting;            // the rest of a line past the bound is dropped
    unsigned long droppedLines;
    int dropError;
    bool rotationRefused;  // the lines were dropped because PATH.1 could not be replaced
};

constexpr std::size_t kLongestLogLine = 512;

LogFile MakeLogFile(const char* path, unsigned long maxSize);
// False when it cannot be opened, with the reason. A line an earlier
// writer left cut short is finished before the next is written, and a
// rotation a power cut left half done is finished first.
bool OpenLog(LogFile& log, Refusal* refusal);
// Whether PATH.1 may be replaced by a rotation: missing, or a regular file.
bool MayRotateLog(const LogFile& log, Refusal* refusal);
// Closes and opens it again, as after a move by a log rotation tool.
void ReopenLog(LogFile& log);
// Becomes PATH.1 when past maxSize.
void RotateLog(LogFile& log);
void WriteLog(LogFile& log, const char* bytes, std::size_t size);
// Writes the count of the lines that could not be written, if it can be
// now: no later line need come for it to be written.
void WriteLostCountNow(LogFile& log);
// One dated line of the supervisor's own, on a line of its own.
void Note(LogFile& log, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Removes PATH.1 to make room on the file system device; says so in the log.
bool RemoveOldLog(LogFile& log, dev_t device);

// A line cut short counts as a line.
std::size_t CountLines(const char* bytes, std::size_t size);

#endif
