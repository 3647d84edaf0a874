#ifndef SETTINGS_H
#define SETTINGS_H

// The settings of the supervisor and the check, one table of NAME=VALUE
// words (settings.cpp): each word taken only when its value passes its
// rule, the rules said in the messages, and the relay's user looked up.
// Nothing here opens a file or starts a process.
#include <sys/types.h>

#include <cstddef>

// What the supervisor is told, as NAME=VALUE words named as in the init
// script's defaults file. The texts stay where they are (the command line).
struct Settings {
    const char* daemon;
    const char* logFile;
    const char* pidFile;
    unsigned long logMaxSize;   // bytes
    unsigned long stopTimeout;  // seconds
    bool respawn;
    const char* user;    // the relay's, a name or a uid; nullptr: the supervisor's
    const char* logger;  // with LOGFILE=syslog, the program that passes the lines on
};

// LOGFILE=syslog: the lines go to the device's syslog through LOGGER, run
// as USER, and no file is written.
constexpr char kSyslogLog[] = "syslog";
bool LogsToSyslog(const Settings& settings);

// The relay's user as this system knows it.
struct RelayUser {
    uid_t uid;
    gid_t gid;
    char name[64];
};
bool FindRelayUser(const char* user, RelayUser* found);
// In a child: the relay's user, groups first (nullptr: stays root).
bool BecomeRelayUser(const RelayUser* user);

enum class SettingError {
    kNone,
    kUnknownName,
    kBadValue,
};

constexpr unsigned long kLogMaxSizeLimit = 1UL << 30;
constexpr unsigned long kStopTimeoutLimit = 3600;

Settings DefaultSettings();
SettingError TakeSetting(Settings& settings, const char* word);
// What a word of TakeSetting's must look like, for its error message.
const char* SettingRule(const char* word);
// Whether the settings taken together are wrong, and what is wrong with
// them into said.
bool SettingsConflict(const Settings& settings, char* said, std::size_t size);
// "DAEMON, LOGFILE, ...": every setting's name, for the usage line.
void ListSettingNames(char* text, std::size_t size);

#endif
