/*
 * Turns settings words, restart pauses, child statuses and the pid file into values or text, and
 * back. Nothing here opens a file, starts a process or keeps state between calls. Settings begin
 * as defaults and are then changed one NAME=VALUE word at a time, a refused word leaving them as
 * they were. The pid file's writer and reader share one layout, so a change to either needs the
 * same change in the other.
 */
#include "supervise.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef USB_SIGNAL_SBINDIR
#error "USB_SIGNAL_SBINDIR must name where the relay is installed"
#endif

namespace {

constexpr unsigned kFirstPause = 1;
constexpr unsigned kLastPause = 60;
// A relay that ran this long was no relay dying at once.
constexpr long long kHealthyRunMilliseconds = 10000;

// The value of word when it names the setting, else nullptr.
const char* ValueOf(const char* word, const char* name) {
    const std::size_t length = strlen(name);
    // The '=' must follow the name at once: "DAEMON=/x" gives "/x", while "DAEMON" and
    // "DAEMONS=/x" give nullptr. "DAEMON=" gives an empty text, not nullptr, so it counts as a bad
    // value rather than an unknown name.
    return strncmp(word, name, length) == 0 && word[length] == '=' ? word + length + 1 : nullptr;
}

// Digits only, from 1 to limit: no sign, no blank, no suffix.
bool ParseCount(const char* text, unsigned long limit, unsigned long* count) {
    unsigned long value = 0;
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(*text - '0');
        if (value > limit) {
            return false;
        }
    }
    *count = value;
    // Zero is refused only here, after count was written, so callers must look at the result
    // before they use count.
    return value > 0;
}

bool IsAbsolutePath(const char* path) { return path[0] == '/'; }

// Keeps the pointer, not a copy: the word must outlive the settings.
bool TakePath(const char* value, const char** path) {
    if (!IsAbsolutePath(value)) {
        return false;
    }
    *path = value;
    return true;
}

bool TakeYesNo(const char* value, bool* flag) {
    if (strcmp(value, "yes") != 0 && strcmp(value, "no") != 0) {
        return false;
    }
    *flag = value[0] == 'y';
    return true;
}

SettingError Outcome(bool taken) { return taken ? SettingError::kNone : SettingError::kBadValue; }

}  // namespace

Settings DefaultSettings() {
    // Filled by position, in the order of the struct's fields; swapping the two numbers would
    // still compile.
    return {USB_SIGNAL_SBINDIR "/usb-signal-relay",
            "/var/log/usb-signal-relay.log",
            "/var/run/usb-signal-relay.pid",
            1048576,
            10,
            true};
}

// A setting takes its value only when the value is good.
SettingError TakeSetting(Settings& settings, const char* word) {
    const char* value = nullptr;
    unsigned long count = 0;
    if ((value = ValueOf(word, "DAEMON")) != nullptr) {
        return Outcome(TakePath(value, &settings.daemon));
    }
    if ((value = ValueOf(word, "LOGFILE")) != nullptr) {
        return Outcome(TakePath(value, &settings.logFile));
    }
    if ((value = ValueOf(word, "PIDFILE")) != nullptr) {
        return Outcome(TakePath(value, &settings.pidFile));
    }
    if ((value = ValueOf(word, "RESPAWN")) != nullptr) {
        return Outcome(TakeYesNo(value, &settings.respawn));
    }
    if ((value = ValueOf(word, "LOG_MAX_SIZE")) != nullptr) {
        const bool taken = ParseCount(value, kLogMaxSizeLimit, &count);
        settings.logMaxSize = taken ? count : settings.logMaxSize;
        return Outcome(taken);
    }
    if ((value = ValueOf(word, "STOP_TIMEOUT")) != nullptr) {
        const bool taken = ParseCount(value, kStopTimeoutLimit, &count);
        settings.stopTimeout = taken ? static_cast<unsigned>(count) : settings.stopTimeout;
        return Outcome(taken);
    }
    return SettingError::kUnknownName;
}

// Meant for a word refused with kBadValue: an unknown name would also get the path rule. The
// limits are spelled out in the texts and must follow kLogMaxSizeLimit and kStopTimeoutLimit.
const char* SettingRule(const char* word) {
    if (ValueOf(word, "LOG_MAX_SIZE") != nullptr) {
        return "a whole number of bytes from 1 to 1073741824";
    }
    if (ValueOf(word, "STOP_TIMEOUT") != nullptr) {
        return "a whole number of seconds from 1 to 3600";
    }
    if (ValueOf(word, "RESPAWN") != nullptr) {
        return "yes or no";
    }
    return "an absolute path";
}

unsigned NextRespawnPause(unsigned pauseSeconds, long long ranMilliseconds) {
    if (ranMilliseconds >= kHealthyRunMilliseconds) {
        return 0;
    }
    if (pauseSeconds < kFirstPause) {
        return kFirstPause;
    }
    // From 0 the pauses run 1, 2, 4, 8, 16, 32, 60: at 32, already past half of the last pause,
    // the result is the cap instead of 64.
    return pauseSeconds >= kLastPause / 2 ? kLastPause : pauseSeconds * 2;
}

void DescribeEnd(char (&text)[kEndTextSize], int status) {
    if (WIFSIGNALED(status)) {
        snprintf(text, sizeof text, "ended by signal %d (%s)", WTERMSIG(status),
                 strsignal(WTERMSIG(status)));
    } else {
        snprintf(text, sizeof text, "exited with status %d", WEXITSTATUS(status));
    }
}

std::size_t FormatPidFile(char (&text)[kPidFileSize], const PidFileState& state) {
    // Stays empty when there is no relay, so that the file then starts with a newline.
    char relay[16] = {};
    if (state.relay > 0) {
        snprintf(relay, sizeof relay, "%d", static_cast<int>(state.relay));
    }
    const int length = snprintf(text, sizeof text, "%s\nrestarts %u\n%s", relay, state.restarts,
                                state.stopping ? "stopping\n" : "");
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}

bool ParsePidFile(const char* text, PidFileState* state) {
    char* end = nullptr;
    long relay = 0;
    if (*text != '\n') {
        relay = strtol(text, &end, 10);
        if (end == text || *end != '\n' || relay <= 0) {
            return false;
        }
        // Left on the newline, not past it, so kRestarts matches whether or not a pid came before.
        text = end;
    }
    constexpr char kRestarts[] = "\nrestarts ";
    if (strncmp(text, kRestarts, sizeof kRestarts - 1) != 0) {
        return false;
    }
    text += sizeof kRestarts - 1;
    const unsigned long restarts = strtoul(text, &end, 10);
    if (end == text || *end != '\n') {
        return false;
    }
    // The state is written only once both numbers have parsed; on failure the caller's state is
    // untouched.
    state->relay = static_cast<pid_t>(relay);
    state->restarts = static_cast<unsigned>(restarts);
    state->stopping = strcmp(end, "\nstopping\n") == 0;
    return true;
}

// A line cut short counts as a line.
std::size_t CountLines(const char* bytes, std::size_t size) {
    // Counts the unfinished last line up front: "a\nb" gives 1 + 1 = 2, "a\n" gives 0 + 1 = 1.
    // Testing size first keeps an empty buffer from being read at size - 1.
    std::size_t lines = size > 0 && bytes[size - 1] != '\n' ? 1 : 0;
    for (std::size_t i = 0; i < size; ++i) {
        lines += bytes[i] == '\n' ? 1 : 0;
    }
    return lines;
}
