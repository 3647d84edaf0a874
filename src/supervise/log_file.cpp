#include "log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "posix_helpers.h"

namespace {

constexpr std::size_t kPathSize = 4096;
constexpr std::size_t kNoteSize = 512;

void OldLogName(const LogFile& log, char (&name)[kPathSize]) {
    snprintf(name, sizeof name, "%s.1", log.path);
}

// "2026-12-16 08:00:00 usb-signal-relay: " and the note, as one line.
std::size_t FormatNote(char (&line)[kNoteSize], const char* format, va_list values) {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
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
    }
    if (written < size) {
        log.dropError = errno;
    }
    return written;
}

// A line of the supervisor's own begins on a line of its own: after a line
// cut short by a full disk or a power cut, or the last words of a relay
// that ended within a line.
bool StartLine(LogFile& log) { return !log.lineOpen || WriteBytes(log, "\n", 1) == 1; }

void WriteLostCount(LogFile& log) {
    char note[kNoteSize] = {};
    const std::size_t length = FormatNoteOf(note, "%lu lines of the log were lost: %s",
                                            log.droppedLines, strerror(log.dropError));
    if (StartLine(log) && WriteBytes(log, note, length) == length) {
        log.droppedLines = 0;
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

// One line at a time, so that the log is rotated at the first line end
// past its size, however the bytes came. Lines that cannot be written (a
// full or read-only file system) are counted, and the count is written as
// soon as writing works again.
void WriteLines(LogFile& log, const char* bytes, std::size_t size, bool ownLine) {
    FollowLogPath(log);
    if (log.fd >= 0 && log.droppedLines > 0) {
        WriteLostCount(log);
    }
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
        const std::size_t written = WriteBytes(log, bytes, length);
        if (written < length) {
            log.droppedLines += CountLines(bytes + written, size - written);
            return;
        }
        if (newline != nullptr) {
            RotateLog(log);
        }
        bytes += length;
        size -= length;
    }
}

}  // namespace

LogFile MakeLogFile(const char* path, unsigned long maxSize) {
    return {path, maxSize, -1, false, false, 0, 0};
}

bool OpenLog(LogFile& log) {
    // Not blocking: a terminal or pipe that is not read costs lines, never
    // the relay's progress.
    // Never through a symbolic link at its own name: the supervisor runs as root.
    log.fd = KeepFromPrograms(
        open(log.path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644));
    log.isFile = false;
    log.lineOpen = false;
    if (log.fd < 0) {
        log.dropError = errno;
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

void ReopenLog(LogFile& log) {
    CloseIfOpen(log.fd);
    OpenLog(log);
}

// Past maxSize the log becomes PATH.1, in place of the one before, and a
// new log begins: no line is lost, none written twice.
void RotateLog(LogFile& log) {
    struct stat status {};
    if (!log.isFile || FileStatus(log.fd, &status) != 0 ||
        static_cast<unsigned long>(status.st_size) <= log.maxSize) {
        return;
    }
    char old[kPathSize] = {};
    OldLogName(log, old);
    if (rename(log.path, old) == 0) {
        // JFFS2 renames by a link, then an unlink: a power cut between
        // leaves both names on the log, which rename then leaves as it is.
        if (IsStillAt(log.fd, log.path)) {
            unlink(log.path);
        }
        CloseIfOpen(log.fd);
        OpenLog(log);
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
    if (PathStatus(old, &status) != 0 || status.st_dev != device || unlink(old) != 0) {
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
