// usb-signal-supervise: keeps one relay running, as its parent.
//
//   usb-signal-supervise start|run|stop|status [NAME=VALUE ...]
//
// What it guarantees, and how:
// - one supervisor and one relay per pid file: an abstract socket named
//   after the pid file, and an fcntl lock on it, held for the supervisor's
//   life and freed by the kernel as it ends, however it ends; whatever
//   happens to the file;
// - the relay is its child, and what the relay starts is in the relay's
//   process group; both are ended before the next relay starts and when it
//   stops, and by a warden in that group when the supervisor is killed;
//   the relay runs nothing before its warden is there;
// - every line the relay prints reaches the log, or is counted as lost;
// - no descriptor of the caller's but 0 to 2 reaches what it starts (the
//   init script keeps the caller's environment from it too), and no path it
//   is given is followed through a link at its own name;
// - nothing polls while the relay runs quietly.
//
// This file reads the action and the settings; supervise_actions.cpp does
// the actions, supervise_loop.cpp the supervising.
#include <cstdio>
#include <cstring>

#include "posix_helpers.h"
#include "supervise_actions.h"
#include "supervise_settings.h"
#include "warden.h"

namespace {

constexpr std::size_t kNamesSize = 128;

int Usage() {
    char names[kNamesSize] = {};
    ListSettingNames(names, sizeof names);
    fprintf(stderr,
            "usage: usb-signal-supervise start|run|stop|status [NAME=VALUE ...]\n"
            "  settings: %s\n",
            names);
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const char* action = argv[1];
    const bool starts = strcmp(action, "start") == 0 || strcmp(action, "run") == 0;
    if (!starts && strcmp(action, "stop") != 0 && strcmp(action, "status") != 0) {
        return Usage();
    }
    Settings settings = DefaultSettings();
    for (int i = 2; i < argc; ++i) {
        const SettingError error = TakeSetting(settings, argv[i]);
        if (error == SettingError::kUnknownName) {
            Complain("unknown setting %s", argv[i]);
            return Usage();
        }
        if (error == SettingError::kBadValue && starts) {
            Complain("%s: must be %s", argv[i], SettingRule(argv[i]));
            return kNotConfigured;
        }
        if (error == SettingError::kBadValue) {
            Complain("warning: %s ignored: must be %s", argv[i], SettingRule(argv[i]));
        }
    }
    if (const char* conflict = SettingsConflict(settings); conflict != nullptr && starts) {
        Complain("%s", conflict);
        return kNotConfigured;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (starts) {
        CloseInheritedDescriptors();
        KeepCommandLine(argv[0]);
    }
    if (strcmp(action, "start") == 0) {
        return Start(settings);
    }
    if (strcmp(action, "run") == 0) {
        return Run(settings);
    }
    return strcmp(action, "stop") == 0 ? Stop(settings) : Status(settings);
}
