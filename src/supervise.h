#ifndef SUPERVISE_H
#define SUPERVISE_H

#include <sys/types.h>

#include <cstddef>

// What the supervisor is told, as NAME=VALUE words named as in the init
// script's defaults file. The texts stay where they are (the command line).
struct Settings {
    const char* daemon;
    const char* logFile;
    const char* pidFile;
    unsigned long logMaxSize;  // bytes
    unsigned stopTimeout;      // seconds
    bool respawn;
};

enum class SettingError {
    kNone,
    kUnknownName,
    kBadValue,
};

constexpr unsigned long kLogMaxSizeLimit = 1UL << 30;
constexpr unsigned kStopTimeoutLimit = 3600;

Settings DefaultSettings();
SettingError TakeSetting(Settings& settings, const char* word);
// What a word of TakeSetting's must look like, for its error message.
const char* SettingRule(const char* word);

// The pause before the next relay: at once after one that ran 10 s or more;
// else 1 s, doubling to 60 s while relays keep dying young.
unsigned NextRespawnPause(unsigned pauseSeconds, long long ranMilliseconds);

constexpr std::size_t kEndTextSize = 64;
// "exited with status 1", "ended by signal 9 (Killed)".
void DescribeEnd(char (&text)[kEndTextSize], int status);

// The pid file: the relay's pid on its first line (empty between two
// relays), how often it was restarted, and whether the supervisor stops.
struct PidFileState {
    pid_t relay;
    unsigned restarts;
    bool stopping;
};
constexpr std::size_t kPidFileSize = 48;
std::size_t FormatPidFile(char (&text)[kPidFileSize], const PidFileState& state);
bool ParsePidFile(const char* text, PidFileState* state);

std::size_t CountLines(const char* bytes, std::size_t size);

#endif
