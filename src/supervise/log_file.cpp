#include "log_file.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "posix_helpers.h"

namespace {

constexpr std::size_t kPathSize = 4096;
constexpr char kCutMark[] = " [line cut]\n";
constexpr std::size_t kCutMarkSize = sizeof kCutMark - 1;
// A note is never cut.
constexpr std::size_t kNoteSize = kLongestLogLine - kCutMarkSize;

void OldLogName(const LogFile& log, char (&name)[kPathSize]) {
    snprintf(name, sizeof name, "%s.1", log.path);
}

// "2026-12-16 08:00:00 usb-signal-relay: " and the note, as one line. The
// date by gettimeofday: glibc 2.4's ARM EABI time() may be a system call
// that EABI kernels refuse, and would date the line 1969.
std::size_t FormatNote(char (&line)[kNoteSize], const char* format, va_list values) {
    timeval now{};
    gettimeofday(&now, nullptr);
    const time_t seconds = now.tv_sec;
    struct tm local {};
    localtime_r(&seconds, &local);
    std::size_t length = strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S ", &local);
    snprintf(line + length, sizeof line - length, "%s: ", kServiceName);
    length = strnlen(line, sizeof line - 1);
    // The analyzer misses the caller's va_start.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    vsnprintf(line + length, sizeof line - length - 1, format, values);
    length = strnlen(line, sizeof line - 1);
    line[length] = '\n';
    return length + 1;
}

std::size_t FormatNoteOf(char (&line)[kNoteSize], const char* format, ...)
    __attribute__((format(printf, 2, 3)));
std::size_t FormatNoteOf(char (&line)[kNoteSize], const char* format, ...) {
    va_list values;
    va_start(values, format);
    const std::size_t length = FormatNote(line, format, values);
    va_end(values);
    return length;
}

// Writes what it can and notes whether a line was left open.
std::size_t WriteBytes(LogFile& log, const char* bytes, std::size_t size) {
    const std::size_t written = WriteAll(log.fd, bytes, size);
    if (written > 0) {
        log.lineOpen = bytes[written - 1] != '\n';
        log.lineLength = log.lineOpen ? log.lineLength + written : 0;
    }
    if (written < size) {
        log.dropError = errno;
        log.rotationRefused = false;
    }
    return written;
}

// A line of the supervisor's own begins on a line of its own: after a line
// cut short by a full disk or a power cut, or the last words of a relay
// that ended within a line.
bool StartLine(LogFile& log) { return !log.lineOpen || WriteBytes(log, "\n", 1) == 1; }

bool PastSize(const LogFile& log) {
    struct stat status {};
    return log.isFile && FileStatus(log.fd, &status) == 0 &&
           static_cast<unsigned long>(status.st_size) > log.maxSize;
}

// Whether a new line may begin: only within the size, so that a log that
// cannot be rotated keeps its bound, and its lines are counted as lost.
bool HasRoom(LogFile& log) {
    if (log.lineOpen || !PastSize(log)) {
        return true;
    }
    RotateLog(log);
    if (log.fd >= 0 && PastSize(log)) {
        log.rotationRefused = true;
        return false;
    }
    return log.fd >= 0;
}

void WriteLostCount(LogFile& log) {
    char old[kPathSize] = {};
    OldLogName(log, old);
    char note[kNoteSize] = {};
    const std::size_t length = FormatNoteOf(
        note, "%lu lines of the log were lost: %s%s%s", log.droppedLines,
        log.rotationRefused ? "it could not be rotated to " : "", log.rotationRefused ? old : "",
        log.rotationRefused ? "" : strerror(log.dropError));
    if (StartLine(log) && WriteBytes(log, note, length) == length) {
        log.droppedLines = 0;
        RotateLog(log);
    }
}

// Opens the log again when it was removed or moved away: the relay's lines
// would go on into a file no one sees.
void FollowLogPath(LogFile& log) {
    if (log.fd >= 0 && (!log.isFile || IsStillAt(log.fd, log.path))) {
        return;
    }
    ReopenLog(log);
}

// One piece of a line, within the line's bound: past it, the line is cut
// with a mark and the rest of it dropped.
bool WritePiece(LogFile& log, const char* bytes, std::size_t length, bool endsLine) {
    const std::size_t text = length - (endsLine ? 1 : 0);
    const std::size_t room = kLongestLogLine - kCutMarkSize - log.lineLength;
    if (text <= room) {
        return WriteBytes(log, bytes, length) == length;
    }
    log.cutting = !endsLine;
    return WriteBytes(log, bytes, room) == room &&
           WriteBytes(log, kCutMark, kCutMarkSize) == kCutMarkSize;
}

// One line at a time, so that the log is rotated at the first line end
// past its size, however the bytes came. Lines that cannot be written (a
// full or read-only file system, a log that cannot be rotated) are counted,
// and the count is written as soon as writing works again.
void WriteLines(LogFile& log, const char* bytes, std::size_t size, bool ownLine) {
    WriteLostCountNow(log);
    if (log.fd < 0 || log.droppedLines > 0 || (ownLine && !StartLine(log))) {
        log.droppedLines += CountLines(bytes, size);
        return;
    }
    while (size > 0) {
        const void* newline = memchr(bytes, '\n', size);
        const std::size_t length =
            newline != nullptr
                ? static_cast<std::size_t>(static_cast<const char*>(newline) - bytes) + 1
                : size;
        if (log.cutting) {
            log.cutting = newline == nullptr;  // the rest of a cut line goes
        } else if (!HasRoom(log) || !WritePiece(log, bytes, length, newline != nullptr)) {
            log.droppedLines += CountLines(bytes, size);
            return;
        } else if (!log.lineOpen) {
            RotateLog(log);
        }
        bytes += length;
        size -= length;
    }
}

// A rotation renames the log to PATH.1; on a flash file system that renames
// by a link, then an unlink, a power cut between leaves both names on the
// old log, which is then PATH.1 alone.
void FinishRotation(const LogFile& log) {
    char old[kPathSize] = {};
    OldLogName(log, old);
    struct stat current {};
    struct stat kept {};
    Refusal refusal{};
    if (LinkStatus(log.path, &current) == 0 && LinkStatus(old, &kept) == 0 &&
        S_ISREG(current.st_mode) && current.st_dev == kept.st_dev &&
        current.st_ino == kept.st_ino && MayReplace(log.path, &refusal)) {
        unlink(log.path);
    }
}

}  // namespace

LogFile MakeLogFile(const char* path, unsigned long maxSize) {
    return {path, maxSize, -1, false, false, 0, false, 0, 0, false};
}

bool OpenLog(LogFile& log, Refusal* refusal) {
    FinishRotation(log);
    // Not blocking: a terminal or pipe that is not read costs lines, never
    // the relay's progress.
    log.fd = OpenGated(log.path, O_WRONLY | O_APPEND | O_CREAT, 0644, FileKind::kLog, refusal);
    log.isFile = false;
    log.lineOpen = false;
    log.lineLength = 0;
    if (log.fd < 0) {
        log.dropError = refusal->error != 0 ? refusal->error : EPERM;
        log.rotationRefused = false;
        return false;
    }
    struct stat status {};
    log.isFile = FileStatus(log.fd, &status) == 0 && S_ISREG(status.st_mode);
    char last = '\n';
    if (log.isFile && status.st_size > 0 && pread(log.fd, &last, 1, status.st_size - 1) == 1) {
        log.lineOpen = last != '\n';
    }
    return true;
}

bool MayRotateLog(const LogFile& log, Refusal* refusal) {
    char old[kPathSize] = {};
    OldLogName(log, old);
    return !log.isFile || MayReplace(old, refusal);
}

void ReopenLog(LogFile& log) {
    CloseIfOpen(log.fd);
    Refusal refusal{};
    OpenLog(log, &refusal);
}

// Past maxSize the log becomes PATH.1, in place of the one before, and a
// new log begins: no line is lost, none written twice.
void RotateLog(LogFile& log) {
    if (!PastSize(log)) {
        return;
    }
    char old[kPathSize] = {};
    OldLogName(log, old);
    Refusal refusal{};
    if (MayReplace(old, &refusal) && rename(log.path, old) == 0) {
        // The rename left both names (see FinishRotation): rename does
        // nothing between two names of one file.
        if (IsStillAt(log.fd, log.path)) {
            unlink(log.path);
        }
        CloseIfOpen(log.fd);
        OpenLog(log, &refusal);
    }
}

void WriteLostCountNow(LogFile& log) {
    FollowLogPath(log);
    if (log.fd >= 0 && log.droppedLines > 0 && HasRoom(log)) {
        WriteLostCount(log);
    }
}

void WriteLog(LogFile& log, const char* bytes, std::size_t size) {
    WriteLines(log, bytes, size, false);
}

void Note(LogFile& log, const char* format, ...) {
    char line[kNoteSize] = {};
    va_list values;
    va_start(values, format);
    const std::size_t length = FormatNote(line, format, values);
    va_end(values);
    WriteLines(log, line, length, true);
}

bool RemoveOldLog(LogFile& log, dev_t device) {
    char old[kPathSize] = {};
    OldLogName(log, old);
    struct stat status {};
    Refusal refusal{};
    if (!MayReplace(old, &refusal) || LinkStatus(old, &status) != 0 || status.st_dev != device ||
        unlink(old) != 0) {
        return false;
    }
    Note(log, "removed %s to make room", old);
    return true;
}

std::size_t CountLines(const char* bytes, std::size_t size) {
    std::size_t lines = size > 0 && bytes[size - 1] != '\n' ? 1 : 0;
    for (std::size_t i = 0; i < size; ++i) {
        lines += bytes[i] == '\n' ? 1 : 0;
    }
    return lines;
}
