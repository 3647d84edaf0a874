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

// Opens the log again when it was removed or moved away: the relay's lines
// would go on into a file no one sees.
void FollowLogPath(LogFile& log) {
    if (log.fd >= 0 && (!log.isFile || IsStillAt(log.fd, log.path))) {
        return;
    }
    CloseIfOpen(log.fd);
    OpenLog(log);
}

// "2026-12-16 08:00:00 usb-signal-relay: " and the note, as one line.
std::size_t FormatNote(char (&line)[kNoteSize], const char* format, va_list values) {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    std::size_t length = strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S ", &local);
    snprintf(line + length, sizeof line - length, "%s: ", kServiceName);
    length = strnlen(line, sizeof line - 1);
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

void WriteLostCount(LogFile& log) {
    char note[kNoteSize] = {};
    const std::size_t length = FormatNoteOf(note, "%lu lines of the log were lost: %s",
                                            log.droppedLines, strerror(log.dropError));
    if (WriteAll(log.fd, note, length) == length) {
        log.droppedLines = 0;
    } else {
        log.dropError = errno;
    }
}

}  // namespace

LogFile MakeLogFile(const char* path, unsigned long maxSize) {
    return {path, maxSize, -1, false, 0, 0};
}

bool OpenLog(LogFile& log) {
    // Not blocking: a terminal or pipe that is not read costs lines, never
    // the relay's progress.
    log.fd = KeepFromPrograms(
        open(log.path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK, 0644));
    if (log.fd < 0) {
        log.dropError = errno;
        log.isFile = false;
        return false;
    }
    struct stat status {};
    log.isFile = FileStatus(log.fd, &status) == 0 && S_ISREG(status.st_mode);
    return true;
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
        CloseIfOpen(log.fd);
        OpenLog(log);
    }
}

// Lines that cannot be written (a full or read-only file system) are
// counted, and the count is written as soon as writing works again.
void WriteLog(LogFile& log, const char* bytes, std::size_t size) {
    FollowLogPath(log);
    if (log.fd >= 0 && log.droppedLines > 0) {
        WriteLostCount(log);
    }
    std::size_t written = 0;
    if (log.fd >= 0 && log.droppedLines == 0) {
        written = WriteAll(log.fd, bytes, size);
        if (written == size) {
            if (bytes[size - 1] == '\n') {
                RotateLog(log);
            }
            return;
        }
        log.dropError = errno;
    }
    log.droppedLines += CountLines(bytes + written, size - written);
}

void Note(LogFile& log, const char* format, ...) {
    char line[kNoteSize] = {};
    va_list values;
    va_start(values, format);
    const std::size_t length = FormatNote(line, format, values);
    va_end(values);
    WriteLog(log, line, length);
}

bool RemoveOldLog(LogFile& log) {
    char old[kPathSize] = {};
    OldLogName(log, old);
    if (unlink(old) != 0) {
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
