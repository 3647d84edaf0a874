#include "warden.h"

#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "child_setup.h"
#include "monotonic_clock.h"
#include "pid_file.h"
#include "posix_helpers.h"

namespace {

// The warden's descriptors, once set up.
constexpr int kLock = 0;
constexpr int kDeathPipe = 1;
constexpr int kOutput = 2;
constexpr std::size_t kChunkSize = 4096;

char* commandLine = nullptr;

// In ps a warden shows as usb-signal-warden, with the supervisor's words.
void NameWarden() {
    static const char kWarden[] = "usb-signal-warden";
    constexpr std::size_t kLength = sizeof kWarden - 1;
    prctl(PR_SET_NAME, kWarden);  // the kernel keeps its first 15 bytes
    if (commandLine == nullptr) {
        return;
    }
    char* base = strrchr(commandLine, '/');
    base = base != nullptr ? base + 1 : commandLine;
    const std::size_t room = strlen(base);
    if (room >= kLength) {
        memcpy(base, kWarden, kLength);
        memset(base + kLength, 0, room - kLength);
    }
}

// Reads what is left of the relay's output and error until no process
// holds either, for at most the time given: none of the group is held up
// by a full pipe.
void DrainUntilClosed(int output, int errors, long long milliseconds) {
    const long long deadline = MonotonicMilliseconds() + milliseconds;
    char chunk[kChunkSize] = {};
    struct pollfd readable[2] = {{output, POLLIN, 0}, {errors, POLLIN, 0}};
    for (long long left = milliseconds; left > 0 && (readable[0].fd >= 0 || readable[1].fd >= 0);
         left = deadline - MonotonicMilliseconds()) {
        if (poll(readable, 2, static_cast<int>(left)) <= 0) {
            continue;
        }
        for (struct pollfd& end : readable) {
            // poll() passes over a descriptor of -1.
            if (end.revents != 0 && read(end.fd, chunk, sizeof chunk) == 0) {
                end.fd = -1;
            }
        }
    }
}

// The warden: a member of the relay's group, so that while the group lives
// its id is the relay's pid and no other program's; it signals the group
// and the relay only as such a member. When the supervisor
// ends (SIGKILL, out of memory), its death pipe reads as closed: the warden
// ends the relay, then what the relay left, as the supervisor would have.
// Set up as every child is (child_setup.cpp), its three descriptors are
// the lock file (0), the death pipe (1) and the relay's output (2), none of
// which takes a write; it runs no program, and keeps one more, the relay's
// error. It ignores the group's SIGTERM, meant for the others, and SIGHUP:
// the kernel hangs up a group left orphaned with a stopped member (the
// warden stopped, then the supervisor killed), and continues it, and the
// warden then does its work.
[[noreturn]] void RunWarden(const WardenTerms& terms) {
    const ChildSetup setup{{terms.lock, terms.deathPipe, terms.output},
                           ChildPlace::kRelayGroup,
                           terms.relay,
                           nullptr,
                           0,
                           {SIGTERM, SIGHUP},
                           {terms.errors, -1}};
    if (!SetUpChild(setup)) {
        _exit(1);
    }
    NameWarden();
    // An earlier warden may still be ending its group: this one waits for
    // it, in the group already, rather than ending and being forked anew.
    if (!AwaitByte(kLock, kWardenByte)) {
        _exit(1);
    }
    char byte = 0;
    ssize_t got = 0;
    do {
        got = read(kDeathPipe, &byte, 1);
    } while (got > 0 || (got < 0 && errno == EINTR));
    kill(terms.relay, SIGKILL);  // the relay first: no ending wait tool is an event
    kill(-terms.relay, SIGTERM);
    DrainUntilClosed(kOutput, terms.errors, static_cast<long long>(terms.stopTimeout) * 1000);
    kill(-terms.relay, SIGKILL);
    _exit(0);
}

}  // namespace

void KeepCommandLine(char* argv0) { commandLine = argv0; }

pid_t StartWarden(const WardenTerms& terms) {
    const sigset_t saved = BlockSignals();
    const pid_t pid = fork();
    if (pid == 0) {
        RunWarden(terms);
    }
    const int forkError = errno;
    RestoreSignals(saved);
    errno = forkError;
    // In the relay's group before the relay may run, as the warden also
    // puts itself: whichever comes first.
    if (pid > 0 && setpgid(pid, terms.relay) != 0) {
        const int error = errno;
        kill(pid, SIGKILL);
        ReapChild(pid, nullptr);
        errno = error;
        return 0;
    }
    return pid > 0 ? pid : 0;
}

bool KillLeftGroup(pid_t group) {
    const pid_t parent = getpid();
    const sigset_t saved = BlockSignals();  // the child takes none of the handlers
    const pid_t keeper = fork();
    if (keeper == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(0);
        }
        for (;;) {
            pause();  // every signal blocked: until SIGKILL
        }
    }
    RestoreSignals(saved);
    if (keeper < 0) {
        return false;
    }
    const bool ours = setpgid(keeper, group) == 0;
    kill(ours ? -group : keeper, SIGKILL);
    ReapChild(keeper, nullptr);
    return ours;
}
