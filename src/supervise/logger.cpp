// The logger for LOGFILE=syslog: the supervisor opens no socket of its own
// (the device's C library reaches them by calls its kernel refuses), so the
// device's own logger takes the lines, each one message. It is started as
// every child is (child_setup.cpp), as the relay's user: it is outside
// input, run as root only when the relay is. Nothing waits on it: the
// pipe's write end does not block, and its end is the supervisor's SIGCHLD.
#include "logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "child_setup.h"
#include "monotonic_clock.h"
#include "posix_helpers.h"

namespace {

constexpr int kNotRun = 127;

// Not ended with the supervisor: it reads the pipe to its end, the
// supervisor's last lines with it, and ends then.
[[noreturn]] void ExecLogger(const char* program, const RelayUser* user, int input) {
    const ChildSetup setup{{input, -1, -1}, ChildPlace::kOwnSession, 0, user, 0, {0, 0}, {-1, -1}};
    if (SetUpChild(setup)) {
        char* const arguments[] = {const_cast<char*>(program), const_cast<char*>("-t"),
                                   const_cast<char*>(kServiceName), nullptr};
        execv(program, arguments);
    }
    _exit(kNotRun);
}

}  // namespace

bool StartLogger(const char* program, const RelayUser* user, Logger* logger, int* pipe) {
    int ends[2] = {-1, -1};
    if (!MakePipe(ends)) {
        return false;
    }
    const sigset_t saved = BlockSignals();  // until the child has its own
    const pid_t pid = fork();
    const int error = errno;
    if (pid == 0) {
        ExecLogger(program, user, ends[0]);
    }
    RestoreSignals(saved);
    close(ends[0]);
    if (pid < 0) {
        close(ends[1]);
        errno = error;
        return false;
    }
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    logger->pid = pid;
    logger->started = MonotonicMilliseconds();
    *pipe = ends[1];
    return true;
}
