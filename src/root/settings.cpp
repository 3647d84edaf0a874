#include "settings.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "path_gate.h"

#ifndef USB_SIGNAL_SBINDIR
#error "USB_SIGNAL_SBINDIR must name where the relay is installed"
#endif

namespace {

enum class Kind { kPath, kLog, kCount, kYesNo, kName };

// Every setting once: its name, what its value must be, and where it goes.
struct SettingEntry {
    const char* name;
    Kind kind;
    const char* rule;
    const char* Settings::*path;
    unsigned long Settings::*count;
    unsigned long limit;
    bool Settings::*flag;
};

constexpr SettingEntry kSettingTable[] = {
    {"DAEMON", Kind::kPath, "an absolute path", &Settings::daemon, nullptr, 0, nullptr},
    {"LOGFILE", Kind::kLog, "an absolute path, or syslog", &Settings::logFile, nullptr, 0, nullptr},
    {"PIDFILE", Kind::kPath, "an absolute path", &Settings::pidFile, nullptr, 0, nullptr},
    {"LOG_MAX_SIZE", Kind::kCount, "a whole number of bytes from 1 to 1073741824", nullptr,
     &Settings::logMaxSize, kLogMaxSizeLimit, nullptr},
    {"STOP_TIMEOUT", Kind::kCount, "a whole number of seconds from 1 to 3600", nullptr,
     &Settings::stopTimeout, kStopTimeoutLimit, nullptr},
    {"RESPAWN", Kind::kYesNo, "yes or no", nullptr, nullptr, 0, &Settings::respawn},
    {"USER", Kind::kName, "a user's name or uid", &Settings::user, nullptr, 0, nullptr},
    {"LOGGER", Kind::kPath, "an absolute path", &Settings::logger, nullptr, 0, nullptr},
};

// The value of word when it names the setting, else nullptr.
const char* ValueOf(const char* word, const char* name) {
    const std::size_t length = strlen(name);
    return strncmp(word, name, length) == 0 && word[length] == '=' ? word + length + 1 : nullptr;
}

const SettingEntry* EntryOf(const char* word, const char** value) {
    const SettingEntry* entry = std::find_if(
        std::begin(kSettingTable), std::end(kSettingTable),
        [word](const SettingEntry& one) { return ValueOf(word, one.name) != nullptr; });
    if (entry == std::end(kSettingTable)) {
        return nullptr;
    }
    *value = ValueOf(word, entry->name);
    return entry;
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
        const auto digit = static_cast<unsigned long>(*text - '0');
        // Checked before it is taken: unsigned long has 32 bits on the device.
        if (value > (limit - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    *count = value;
    return value > 0;
}

bool Take(const SettingEntry& entry, const char* value, Settings& settings) {
    switch (entry.kind) {
        case Kind::kLog:
            if (strcmp(value, kSyslogLog) == 0) {
                settings.*entry.path = value;
                return true;
            }
            [[fallthrough]];
        case Kind::kPath:
            if (value[0] != '/') {
                return false;
            }
            settings.*entry.path = value;
            return true;
        case Kind::kCount: {
            unsigned long count = 0;
            if (!ParseCount(value, entry.limit, &count)) {
                return false;
            }
            settings.*entry.count = count;
            return true;
        }
        case Kind::kYesNo:
            if (strcmp(value, "yes") != 0 && strcmp(value, "no") != 0) {
                return false;
            }
            settings.*entry.flag = value[0] == 'y';
            return true;
        case Kind::kName:
            if (value[0] == '\0' || strpbrk(value, "/: \t\n") != nullptr) {
                return false;
            }
            settings.*entry.path = value;
            return true;
    }
    return false;
}

constexpr std::size_t kNameSize = 4096;

// The log's two names and the run files' three: no two may be one file,
// however spelt (a rotation, or the pid file's replacement, would take the
// other file with it, and its lock). Every pair is compared where the
// settings are taken, before start makes anything.
struct RunName {
    const char* Settings::*path;
    const char* suffix;
    const char* setting;
};
constexpr RunName kRunNames[] = {
    {&Settings::logFile, "", "LOGFILE"},         {&Settings::logFile, ".1", "LOGFILE.1"},
    {&Settings::pidFile, "", "PIDFILE"},         {&Settings::pidFile, ".locks", "PIDFILE.locks"},
    {&Settings::pidFile, ".new", "PIDFILE.new"},
};
constexpr std::size_t kRunNameCount = std::size(kRunNames);

}  // namespace

Settings DefaultSettings() {
    return {USB_SIGNAL_SBINDIR "/usb-signal-relay",
            "/var/log/usb-signal-relay.log",
            "/var/run/usb-signal-relay.pid",
            1048576,
            10,
            true,
            nullptr,
            "/usr/bin/logger"};
}

bool LogsToSyslog(const Settings& settings) { return strcmp(settings.logFile, kSyslogLog) == 0; }

// A setting takes its value only when the value is good.
SettingError TakeSetting(Settings& settings, const char* word) {
    const char* value = nullptr;
    const SettingEntry* entry = EntryOf(word, &value);
    if (entry == nullptr) {
        return SettingError::kUnknownName;
    }
    return Take(*entry, value, settings) ? SettingError::kNone : SettingError::kBadValue;
}

const char* SettingRule(const char* word) {
    const char* value = nullptr;
    const SettingEntry* entry = EntryOf(word, &value);
    return entry != nullptr ? entry->rule : "";
}

bool SettingsConflict(const Settings& settings, char* said, std::size_t size) {
    // "syslog" names no file: a name without a directory is one of none.
    char names[kRunNameCount][kNameSize] = {};
    for (std::size_t i = 0; i < kRunNameCount; ++i) {
        // One too long is left out here, and refused as it is opened.
        const int length = snprintf(names[i], sizeof names[i], "%s%s", settings.*kRunNames[i].path,
                                    kRunNames[i].suffix);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof names[i]) {
            names[i][0] = '\0';
        }
    }
    for (std::size_t i = 0; i < kRunNameCount; ++i) {
        for (std::size_t j = i + 1; j < kRunNameCount; ++j) {
            if (NameOneFile(names[i], names[j])) {
                snprintf(said, size, "%s must differ from %s", kRunNames[i].setting,
                         kRunNames[j].setting);
                return true;
            }
        }
    }
    return false;
}

bool FindRelayUser(const char* user, RelayUser* found) {
    char* end = nullptr;
    const unsigned long uid = strtoul(user, &end, 10);
    const passwd* entry =
        *end == '\0' && end != user ? getpwuid(static_cast<uid_t>(uid)) : getpwnam(user);
    if (entry == nullptr) {
        return false;
    }
    found->uid = entry->pw_uid;
    found->gid = entry->pw_gid;
    snprintf(found->name, sizeof found->name, "%s", entry->pw_name);
    return true;
}

bool BecomeRelayUser(const RelayUser* user) {
    return user == nullptr || (initgroups(user->name, user->gid) == 0 && setgid(user->gid) == 0 &&
                               setuid(user->uid) == 0);
}

void ListSettingNames(char* text, std::size_t size) {
    std::size_t length = 0;
    text[0] = '\0';
    for (const SettingEntry& entry : kSettingTable) {
        const int added =
            snprintf(text + length, size - length, "%s%s", length > 0 ? ", " : "", entry.name);
        if (added < 0 || static_cast<std::size_t>(added) >= size - length) {
            return;
        }
        length += static_cast<std::size_t>(added);
    }
}
