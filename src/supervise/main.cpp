// usb-signal-supervise: keeps one relay running, as its parent.
//
//   usb-signal-supervise start|run|stop|status|reload|check|verify [NAME=VALUE ...]
//   usb-signal-supervise trusted FILE
//   usb-signal-supervise --version | --help
//
// What it guarantees, and how:
// - one supervisor and one relay per pid file: an fcntl lock on a lock
//   file only root can open, held for the supervisor's life and freed by
//   the kernel as it ends, however it ends: that lock alone decides;
// - the relay is its child, and what the relay starts is in the relay's
//   process group; both are ended before the next relay starts and when it
//   stops, and by a warden in that group when the supervisor is killed;
//   the relay runs nothing before its warden is there;
// - every line the relay prints reaches the log, or is counted as lost,
//   whole and marked by whose it is (log_file.h), and no line or file
//   grows past its bound;
// - start, stop and status say only what the kernel vouches for;
// - nothing polls while the relay runs quietly;
// - nothing the device may refuse: glibc 2.4's ARM EABI port sends the
//   socket calls, alarm() and time() to system calls that EABI kernels
//   refuse, so none is used (a timer by setitimer, the date by
//   gettimeofday), and scripts/check-abi refuses a build that imports one.
//
// Whom it trusts. It runs as root, for years. Root is trusted, and so is a
// settings file that is root's alone (the init script asks "trusted" before
// it reads one). No one else is: not the other local users, not the relay's
// own user (USER), not what the relay and the platform's tools write. So:
// - every path it opens, creates, removes or runs passes one gate
//   (path_gate.h): such files lie only where root alone writes, so no link
//   or file there is another user's, and a second name made elsewhere
//   changes nothing;
// - its locks are on a file no other user can open: no other user can
//   keep the relay from starting or make an action lie;
// - every child starts one way (child_setup.cpp): no terminal, umask 022,
//   in /, descriptors 0 to 2 and no other of the caller's, no variable the
//   shell cannot name; what the relay writes is bounded by line and file;
// - it ignores what it cannot act on safely: SIGPIPE, SIGXFSZ (lines are
//   counted as lost instead).
//
// This file reads the action and the settings; actions.cpp does
// the actions, loop.cpp the supervising, src/check the
// integrator's check of a device.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "actions.h"
#include "check.h"
#include "child_setup.h"
#include "exit_status.h"
#include "pid_file.h"
#include "posix_helpers.h"
#include "settings.h"
#include "warden.h"

namespace {

constexpr std::size_t kNamesSize = 128;

// On standard output when asked for (exit 0), else on standard error.
int Usage(FILE* to, int status) {
    char names[kNamesSize] = {};
    ListSettingNames(names, sizeof names);
    fprintf(to,
            "usage: usb-signal-supervise start|run|stop|status|reload|check|verify\n"
            "         [NAME=VALUE ...]\n"
            "       usb-signal-supervise trusted FILE\n"
            "       usb-signal-supervise --version | --help\n"
            "  settings: %s\n",
            names);
    return status;
}

int Usage() { return Usage(stderr, kUsage); }

// Descriptors 0 to 2 open before anything else is made: a pipe or a lock
// made in a closed one would then be overwritten as standard output.
void OpenStandardDescriptors() {
    int fd = -1;
    while ((fd = open("/dev/null", O_RDWR)) >= 0 && fd <= STDERR_FILENO) {
    }
    if (fd > STDERR_FILENO) {
        close(fd);
    }
}

// Who holds the supervisor's lock of the pid file, for the check to leave
// its relay alone; 0 when no one does.
pid_t RunningSupervisor(const char* pidFile) {
    Refusal refusal{};
    int fd = OpenLockFile(pidFile, false, &refusal);
    const pid_t holder = fd >= 0 ? LockHolder(fd, kSupervisorByte) : 0;
    CloseIfOpen(fd);
    return holder;
}

// The process as its caller left it made plain, whatever the action.
void StartPlain() {
    OpenStandardDescriptors();
    // What the caller left open (a secret, a lock, a pipe's end) goes, once:
    // nothing the supervisor or check starts gets it.
    CloseDescriptorsFrom(STDERR_FILENO + 1, {-1, -1});
    OpenNullDescriptor();
    umask(022);
    DropUnnamableVariables();
}

// The words after the action into settings: -1, or the exit status to end
// with. A bad value only warns an action that starts nothing.
int TakeSettings(int argc, char** argv, bool starts, Settings& settings) {
    for (int i = 2; i < argc; ++i) {
        const SettingError error = TakeSetting(settings, argv[i]);
        if (error == SettingError::kUnknownName) {
            PrintError("unknown setting %s", argv[i]);
            return Usage();
        }
        if (error == SettingError::kBadValue && starts) {
            PrintError("%s: must be %s", argv[i], SettingRule(argv[i]));
            return kNotConfigured;
        }
        if (error == SettingError::kBadValue) {
            PrintError("warning: %s ignored: must be %s", argv[i], SettingRule(argv[i]));
        }
    }
    if (char conflict[kNamesSize] = {};
        starts && SettingsConflict(settings, conflict, sizeof conflict)) {
        PrintError("%s", conflict);
        return kNotConfigured;
    }
    return -1;
}

// What the program says of itself, to "--version" or "--help"; -1 for
// any other word.
int AboutItself(const char* word) {
    // The relay's version is the supervisor's: the relay takes no arguments.
    if (strcmp(word, "--version") == 0) {
        printf("usb-signal-supervise (usb-signal-relay) %s\n", USB_SIGNAL_VERSION);
        return kOk;
    }
    if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0) {
        return Usage(stdout, kOk);
    }
    return -1;
}

// The action, its settings taken; the check's apart, before the
// supervisor's leave the caller's directory.
int Act(const char* action, bool starts, const Settings& settings, char* program) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (strcmp(action, "check") == 0) {
        return RunCheck(settings, RunningSupervisor(settings.pidFile));
    }
    if (starts) {
        KeepCommandLine(program);
        // Nothing keeps the caller's directory busy, or is found from it.
        const int root = chdir("/");
        static_cast<void>(root);
    }
    if (strcmp(action, "start") == 0) {
        return Start(settings);
    }
    if (strcmp(action, "run") == 0) {
        return Run(settings);
    }
    if (strcmp(action, "reload") == 0) {
        return Reload(settings);
    }
    return strcmp(action, "stop") == 0 ? Stop(settings) : Status(settings);
}

}  // namespace

int main(int argc, char** argv) {
    StartPlain();
    if (argc == 3 && strcmp(argv[1], "trusted") == 0) {
        return Trusted(argv[2]);
    }
    if (argc < 2) {
        return Usage();
    }
    const char* action = argv[1];
    if (const int said = argc == 2 ? AboutItself(action) : -1; said != -1) {
        return said;
    }
    // The check and verify take the settings as start would; verify then
    // refuses whatever start would refuse, making nothing (restart asks it
    // before it stops anything).
    const bool verifies = strcmp(action, "verify") == 0;
    const bool starts = verifies || strcmp(action, "start") == 0 || strcmp(action, "run") == 0 ||
                        strcmp(action, "check") == 0;
    if (!starts && strcmp(action, "stop") != 0 && strcmp(action, "status") != 0 &&
        strcmp(action, "reload") != 0) {
        return Usage();
    }
    Settings settings = DefaultSettings();
    if (const int refused = TakeSettings(argc, argv, starts, settings); refused != -1) {
        return refused;
    }
    return verifies ? Verify(settings) : Act(action, starts, settings, argv[0]);
}
