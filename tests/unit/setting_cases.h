#ifndef SETTING_CASES_H
#define SETTING_CASES_H

#include "settings.h"

// Every value as a word of the defaults file would give it, and whether it
// is taken. Checked on this PC and, with the device's 32-bit numbers, in
// the ARM build under emulation.
struct SettingCase {
    const char* word;
    SettingError error;
};

constexpr SettingCase kSettingCases[] = {
    {"DAEMON=/opt/relay", SettingError::kNone},
    {"DAEMON=relay", SettingError::kBadValue},
    {"LOGFILE=/var/log/x.log", SettingError::kNone},
    {"LOGFILE=", SettingError::kBadValue},
    {"LOGFILE=syslog", SettingError::kNone},
    {"LOGFILE=syslog.log", SettingError::kBadValue},
    {"LOGFILE=Syslog", SettingError::kBadValue},
    {"LOGGER=/bin/logger", SettingError::kNone},
    {"LOGGER=logger", SettingError::kBadValue},
    {"PIDFILE=run/x.pid", SettingError::kBadValue},
    {"LOG_MAX_SIZE=2048", SettingError::kNone},
    {"LOG_MAX_SIZE=0", SettingError::kBadValue},
    {"LOG_MAX_SIZE=1M", SettingError::kBadValue},
    {"LOG_MAX_SIZE=-5", SettingError::kBadValue},
    {"LOG_MAX_SIZE= 5", SettingError::kBadValue},
    {"LOG_MAX_SIZE=1073741824", SettingError::kNone},
    {"LOG_MAX_SIZE=1073741825", SettingError::kBadValue},
    {"LOG_MAX_SIZE=4294967300", SettingError::kBadValue},  // 4 in 32 bits
    {"LOG_MAX_SIZE=5000000000", SettingError::kBadValue},  // 705032704 in 32 bits
    {"LOG_MAX_SIZE=99999999999999999999999", SettingError::kBadValue},
    {"STOP_TIMEOUT=3", SettingError::kNone},
    {"STOP_TIMEOUT=3.5", SettingError::kBadValue},
    {"STOP_TIMEOUT=3601", SettingError::kBadValue},
    {"STOP_TIMEOUT=4294967297", SettingError::kBadValue},  // 1 in 32 bits
    {"RESPAWN=no", SettingError::kNone},
    {"RESPAWN=maybe", SettingError::kBadValue},
    {"LOG_CHECK_INTERVAL=60", SettingError::kUnknownName},
    {"DAEMONX=/x", SettingError::kUnknownName},
};

#endif
