#include "log_file.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>

#include "posix_helpers.h"
#include "settings.h"
#include "usb_commands.h"

namespace {

constexpr char kCutMark[] = " [line cut]\n";
constexpr std::size_t kCutMarkSize = sizeof kCutMark - 1;
// A line's text, before its end or its cut mark.
constexpr std::size_t kLongestText = kLongestLogLine - kCutMarkSize;
// A note is never cut.
constexpr std::size_t kNoteSize = kLongestText;
constexpr char kRelayMark[] = "relay: ";
constexpr std::size_t kRelayMarkSize = sizeof kRelayMark - 1;
constexpr char kEventLine[] = "UsbSignal ";
constexpr std::size_t kEventLineSize = sizeof kEventLine - 1;

void OldLogName(const LogFile& log, char (&name)[kPathSize]) {
    snprintf(name, sizeof name, "%s.1", log.path);
}

// "2026-12-16 08:00:00 usb-signal-relay: " and the note, as one line. The
// date by gettimeofday: glibc 2.4's ARM EABI time() may be a system call
// that EABI kernels refuse, and would date the line 1969.
// Undated to syslog, which dates each message itself.
std::size_t FormatNote(char (&line)[kNoteSize], bool dated, const char* format, va_list values) {
    std::size_t length = 0;
    if (dated) {
        timeval now{};
        gettimeofday(&now, nullptr);
        const time_t seconds = now.tv_sec;
        struct tm local {};
        localtime_r(&seconds, &local);
        length = strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S ", &local);
    }
    snprintf(line + length, sizeof line - length, "%s: ", kServiceName);
    length = strnlen(line, sizeof line - 1);
    // The analyzer misses the caller's va_start.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    vsnprintf(line + length, sizeof line - length - 1, format, values);
    length = strnlen(line, sizeof line - 1);
    line[length] = '\n';
    return length + 1;
}

std::size_t FormatNoteOf(char (&line)[kNoteSize], bool dated, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
std::size_t FormatNoteOf(char (&line)[kNoteSize], bool dated, const char* format, ...) {
    va_list values;
    va_start(values, format);
    const std::size_t length = FormatNote(line, dated, format, values);
    va_end(values);
    return length;
}

// Writes what it can and notes whether a line was left open.
std::size_t WriteBytes(LogFile& log, const char* bytes, std::size_t size) {
    const std::size_t written = WriteAll(log.fd, bytes, size);
    if (written > 0) {
        log.lineOpen = bytes[written - 1] != '\n';
    }
    if (written < size) {
        log.dropError = errno;
        log.rotationRefused = false;
    }
    return written;
}

// Every line begins on a line of its own, also after one cut short by a
// full disk or a power cut.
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
    const char* why = log.rotationRefused ? "it could not be rotated to " : "";
    std::size_t length = 0;
    if (log.syslog) {
        length = FormatNoteOf(note, false,
                              "%lu lines of the log were lost: the logger could not take them (%s)",
                              log.droppedLines, strerror(log.dropError));
    } else {
        length = FormatNoteOf(note, true, "%lu lines of the log were lost: %s%s", log.droppedLines,
                              why, log.rotationRefused ? old : strerror(log.dropError));
    }
    if (StartLine(log) && WriteBytes(log, note, length) == length) {
        log.droppedLines = 0;
        RotateLog(log);
    }
}

// Opens the log again when it was removed or moved away: the relay's lines
// would go on into a file no one sees.
void FollowLogPath(LogFile& log) {
    if (log.syslog || (log.fd >= 0 && (!log.isFile || IsStillAt(log.fd, log.path)))) {
        return;
    }
    ReopenLog(log);
}

// One whole line, with one write, so that the log is rotated at its end.
// Lines that cannot be written (a full or read-only file system, a log that
// cannot be rotated) are counted, and the count is written as soon as
// writing works again.
void WriteLine(LogFile& log, const char* line, std::size_t size) {
    WriteLostCountNow(log);
    if (log.fd < 0 || log.droppedLines > 0 || !StartLine(log) || !HasRoom(log) ||
        WriteBytes(log, line, size) != size) {
        ++log.droppedLines;
        return;
    }
    RotateLog(log);
}

bool IsEventLine(const char* text, std::size_t size) {
    if (size <= kEventLineSize || memcmp(text, kEventLine, kEventLineSize) != 0) {
        return false;
    }
    return std::any_of(std::begin(kUsbSignalTable), std::end(kUsbSignalTable),
                       [text, size](const UsbSignalEntry& entry) {
                           const std::size_t name = strlen(entry.eventName);
                           return size - kEventLineSize == name &&
                                  memcmp(text + kEventLineSize, entry.eventName, name) == 0;
                       });
}

// The line so far, ended by end: an event's without the mark.
void WriteRelayLine(LogFile& log, RelayLines& lines, const char* end, std::size_t endSize) {
    const std::size_t text = lines.length - kRelayMarkSize;
    const bool event =
        lines.events && endSize == 1 && IsEventLine(lines.line + kRelayMarkSize, text);
    memcpy(lines.line + lines.length, end, endSize);
    const std::size_t from = event ? kRelayMarkSize : 0;
    WriteLine(log, lines.line + from, lines.length + endSize - from);
    lines.length = kRelayMarkSize;
}

// One byte of a line: printable ASCII as it is, any other as \xNN. Past
// the bound the line is written with its cut mark, the rest dropped.
void TakeByte(LogFile& log, RelayLines& lines, unsigned char byte) {
    static const char kDigits[] = "0123456789abcdef";
    const bool plain = byte >= 0x20 && byte < 0x7f && byte != '\\';
    const std::size_t size = plain ? 1 : 4;
    if (lines.length + size > kLongestText) {
        WriteRelayLine(log, lines, kCutMark, kCutMarkSize);
        lines.cutting = true;
        return;
    }
    char* at = lines.line + lines.length;
    if (plain) {
        at[0] = static_cast<char>(byte);
    } else {
        at[0] = '\\';
        at[1] = 'x';
        at[2] = kDigits[byte >> 4];
        at[3] = kDigits[byte & 0xf];
    }
    lines.length += size;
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
    return {path, maxSize, -1, false, false, 0, 0, false, strcmp(path, kSyslogLog) == 0};
}

void AttachLogger(LogFile& log, int pipe) {
    CloseIfOpen(log.fd);
    log.fd = pipe;
    log.lineOpen = false;
    if (pipe < 0) {
        log.dropError = EPIPE;
    }
}

bool OpenLog(LogFile& log, Refusal* refusal) {
    FinishRotation(log);
    // Not blocking: a terminal or pipe that is not read costs lines, never
    // the relay's progress.
    log.fd = OpenGated(log.path, O_WRONLY | O_APPEND | O_CREAT, 0644, FileKind::kLog, refusal);
    log.isFile = false;
    log.lineOpen = false;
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
    if (log.syslog) {
        return;
    }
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

void LogLine(LogFile& log, const char* format, ...) {
    char line[kNoteSize] = {};
    va_list values;
    va_start(values, format);
    const std::size_t length = FormatNote(line, !log.syslog, format, values);
    va_end(values);
    WriteLine(log, line, length);
}

bool RemoveOldLog(LogFile& log, dev_t device) {
    char old[kPathSize] = {};
    OldLogName(log, old);
    struct stat status {};
    Refusal refusal{};
    if (log.syslog || !MayReplace(old, &refusal) || LinkStatus(old, &status) != 0 ||
        status.st_dev != device || unlink(old) != 0) {
        return false;
    }
    LogLine(log, "removed %s to make room", old);
    return true;
}

RelayLines MakeRelayLines(bool events) {
    RelayLines lines{events, false, kRelayMarkSize, {}};
    memcpy(lines.line, kRelayMark, kRelayMarkSize);
    return lines;
}

void WriteRelayOutput(LogFile& log, RelayLines& lines, const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] == '\n') {
            if (!lines.cutting) {
                WriteRelayLine(log, lines, "\n", 1);
            }
            lines.cutting = false;
        } else if (!lines.cutting) {
            TakeByte(log, lines, static_cast<unsigned char>(bytes[i]));
        }
    }
}

void EndRelayOutput(LogFile& log, RelayLines& lines) {
    if (lines.length > kRelayMarkSize) {
        WriteRelayLine(log, lines, "\n", 1);
    }
    lines.cutting = false;
}
