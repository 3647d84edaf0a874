#include "supervise_settings.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "posix_helpers.h"

#ifndef USB_SIGNAL_SBINDIR
#error "USB_SIGNAL_SBINDIR must name where the relay is installed"
#endif

namespace {

enum class Kind { kPath, kCount, kYesNo, kName };

// Every setting once: its name, what its value must be, and where it goes.
struct SettingEntry {
    const char* name;
    Kind kind;
    const char* rule;
    // The entry's kind decides which of path, count and flag is set. The others are nullptr and
    // must not be applied to a Settings. A name uses path too.
    const char* Settings::*path;
    unsigned long Settings::*count;
    unsigned long limit;
    bool Settings::*flag;
};

constexpr SettingEntry kSettingTable[] = {
    {"DAEMON", Kind::kPath, "an absolute path", &Settings::daemon, nullptr, 0, nullptr},
    {"LOGFILE", Kind::kPath, "an absolute path", &Settings::logFile, nullptr, 0, nullptr},
    {"PIDFILE", Kind::kPath, "an absolute path", &Settings::pidFile, nullptr, 0, nullptr},
    {"LOG_MAX_SIZE", Kind::kCount, "a whole number of bytes from 1 to 1073741824", nullptr,
     &Settings::logMaxSize, kLogMaxSizeLimit, nullptr},
    {"STOP_TIMEOUT", Kind::kCount, "a whole number of seconds from 1 to 3600", nullptr,
     &Settings::stopTimeout, kStopTimeoutLimit, nullptr},
    {"RESPAWN", Kind::kYesNo, "yes or no", nullptr, nullptr, 0, &Settings::respawn},
    {"USER", Kind::kName, "a user's name or uid", &Settings::user, nullptr, 0, nullptr},
};

// The value of word when it names the setting, else nullptr.
const char* ValueOf(const char* word, const char* name) {
    const std::size_t length = strlen(name);
    // The '=' must follow at once: USERS=x does not match USER, since word[4] is 'S'. An empty
    // value still matches and is left for Take to judge.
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
            // With limit 3600, "3600" passes because 360 is not above (3600 - 0) / 10 = 360, but
            // "3601" fails because 360 is above 3599 / 10 = 359.
            return false;
        }
        value = value * 10 + digit;
    }
    *count = value;
    // Zero is refused only here, after *count is written, so Take parses into a local and copies
    // it on success.
    return value > 0;
}

bool Take(const SettingEntry& entry, const char* value, Settings& settings) {
    switch (entry.kind) {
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

// path and suffix as one name, its directory apart: "/a//./b" is "/a" and
// "b". False when it does not fit.
bool SplitName(const char* path, const char* suffix, char (&directory)[kNameSize],
               const char** base) {
    char joined[kNameSize] = {};
    const int length = snprintf(joined, sizeof joined, "%s%s", path, suffix);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof joined) {
        return false;
    }
    // Each component once, without "." or empty ones.
    std::size_t kept = 0;
    for (const char* part = joined; *part != '\0';) {
        const std::size_t size = strcspn(part, "/");
        if (size > 0 && !(size == 1 && part[0] == '.')) {
            directory[kept++] = '/';
            memcpy(directory + kept, part, size);
            kept += size;
        }
        part += size + (part[size] == '/' ? 1 : 0);
    }
    directory[kept] = '\0';
    char* slash = strrchr(directory, '/');
    if (slash == nullptr || slash[1] == '\0') {
        return false;
    }
    *slash = '\0';
    *base = slash + 1;
    return true;
}

// Whether the two names are one: the same last component in the same
// directory, by its text or, when it is there, by the file system.
bool NameOneFile(const char* first, const char* firstSuffix, const char* second,
                 const char* secondSuffix) {
    char firstDirectory[kNameSize] = {};
    char secondDirectory[kNameSize] = {};
    const char* firstBase = nullptr;
    const char* secondBase = nullptr;
    if (!SplitName(first, firstSuffix, firstDirectory, &firstBase) ||
        !SplitName(second, secondSuffix, secondDirectory, &secondBase) ||
        strcmp(firstBase, secondBase) != 0) {
        return false;
    }
    if (strcmp(firstDirectory, secondDirectory) == 0) {
        return true;
    }
    struct stat firstStatus {};
    struct stat secondStatus {};
    return PathStatus(firstDirectory[0] != '\0' ? firstDirectory : "/", &firstStatus) == 0 &&
           PathStatus(secondDirectory[0] != '\0' ? secondDirectory : "/", &secondStatus) == 0 &&
           firstStatus.st_dev == secondStatus.st_dev && firstStatus.st_ino == secondStatus.st_ino;
}

// The log's two names against the run files' three: a rotation, or the
// pid file's replacement, would take the other file with it, and its lock.
struct NamePair {
    const char* logSuffix;
    const char* pidSuffix;
    const char* conflict;
};
constexpr NamePair kNamePairs[] = {
    {"", "", "LOGFILE must differ from PIDFILE"},
    {"", ".locks", "LOGFILE must differ from PIDFILE.locks"},
    {"", ".new", "LOGFILE must differ from PIDFILE.new"},
    {".1", "", "LOGFILE.1 must differ from PIDFILE"},
    {".1", ".locks", "LOGFILE.1 must differ from PIDFILE.locks"},
    {".1", ".new", "LOGFILE.1 must differ from PIDFILE.new"},
};

}  // namespace

Settings DefaultSettings() {
    // The values are matched by position, so their order must follow the fields of Settings.
    return {USB_SIGNAL_SBINDIR "/usb-signal-relay",
            "/var/log/usb-signal-relay.log",
            "/var/run/usb-signal-relay.pid",
            1048576,
            10,
            true,
            nullptr};
}

// A setting takes its value only when the value is good.
SettingError TakeSetting(Settings& settings, const char* word) {
    const char* value = nullptr;
    const SettingEntry* entry = EntryOf(word, &value);
    if (entry == nullptr) {
        return SettingError::kUnknownName;
    }
    // After a bad value the setting keeps what it had, which lets a caller warn and go on. When a
    // name is repeated, the last good value wins.
    return Take(*entry, value, settings) ? SettingError::kNone : SettingError::kBadValue;
}

const char* SettingRule(const char* word) {
    const char* value = nullptr;
    const SettingEntry* entry = EntryOf(word, &value);
    return entry != nullptr ? entry->rule : "";
}

const char* SettingsConflict(const Settings& settings) {
    const NamePair* pair = std::find_if(
        std::begin(kNamePairs), std::end(kNamePairs), [&settings](const NamePair& one) {
            return NameOneFile(settings.logFile, one.logSuffix, settings.pidFile, one.pidSuffix);
        });
    return pair != std::end(kNamePairs) ? pair->conflict : nullptr;
}

bool FindRelayUser(const char* user, RelayUser* found) {
    char* end = nullptr;
    const unsigned long uid = strtoul(user, &end, 10);
    // Only text that is a number to its end is a uid: "1000" is, "7up" is looked up as a name.
    // Without end != user, empty text would count as uid 0.
    const passwd* entry =
        *end == '\0' && end != user ? getpwuid(static_cast<uid_t>(uid)) : getpwnam(user);
    if (entry == nullptr) {
        return false;
    }
    // The entry lies in storage the C library may reuse at the next lookup, so its parts are
    // copied out.
    found->uid = entry->pw_uid;
    found->gid = entry->pw_gid;
    snprintf(found->name, sizeof found->name, "%s", entry->pw_name);
    return true;
}

bool BecomeRelayUser(const RelayUser* user) {
    // The uid goes last, because setting groups needs the privilege that setuid gives up. The
    // first failure ends the chain, and earlier steps are not undone.
    return user == nullptr || (initgroups(user->name, user->gid) == 0 && setgid(user->gid) == 0 &&
                               setuid(user->uid) == 0);
}

void ListSettingNames(char* text, std::size_t size) {
    std::size_t length = 0;
    text[0] = '\0';
    for (const SettingEntry& entry : kSettingTable) {
        const int added =
            snprintf(text + length, size - length, "%s%s", length > 0 ? ", " : "", entry.name);
        // snprintf returns the length it wanted, so a name that does not fit ends the list, cut
        // but terminated. This also keeps size - length above zero.
        if (added < 0 || static_cast<std::size_t>(added) >= size - length) {
            return;
        }
        length += static_cast<std::size_t>(added);
    }
}
