// The check's rows of the kernel and the C library (kernel.h).
#include "kernel.h"

#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "child_setup.h"
#include "posix_helpers.h"
#include "row.h"

namespace {

// What the relay's watchers run on (its threads' stacks).
constexpr std::size_t kWatcherStackSize = 16384;

// The probes' children, set up as every child is, run no program.
ChildSetup ProbeChild(int output) {
    return {{-1, output, -1}, ChildPlace::kOwnSession, 0, nullptr, 0, {0, 0}, {-1, -1}};
}

// What the supervisor asks of the kernel: waitid with WNOWAIT, and the
// parent-death signal.
bool TryWaitWithoutReaping() {
    const pid_t child = fork();
    if (child == 0) {
        SetUpChild(ProbeChild(-1));
        _exit(kProbeExit);
    }
    siginfo_t info{};
    const bool seen = child > 0 &&
                      waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0 &&
                      info.si_status == kProbeExit;
    int status = 0;
    return ReapChild(child, &status) == child && seen;
}

// Whether the pipe's last writer went within the bound.
bool WritersGone(int fd) {
    pollfd readable{fd, POLLIN, 0};
    char byte = 0;
    return poll(&readable, 1, kSignalMilliseconds) == 1 && read(fd, &byte, 1) == 0;
}

// A grandchild with the parent-death signal set must end with its parent:
// the pipe it holds closes then.
bool TryParentDeathSignal() {
    int ends[2] = {-1, -1};
    if (!MakePipe(ends)) {
        return false;
    }
    const pid_t parent = fork();
    if (parent == 0) {
        SetUpChild(ProbeChild(ends[1]));
        const pid_t self = getpid();
        if (fork() == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const char ready = getppid() == self ? 'r' : 'x';
            WriteAll(STDOUT_FILENO, &ready, 1);
        }
        sleep(kTargetSeconds);
        _exit(0);
    }
    close(ends[1]);
    const bool ready = parent > 0 && ReadByteWithin(ends[0]) == 'r';
    if (parent > 0) {
        kill(parent, SIGKILL);
        // Unreaped until its group is signalled: the group's id stays ours.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(parent), &info, WEXITED | WNOWAIT) != 0 &&
               errno == EINTR) {
        }
    }
    const bool ended = ready && WritersGone(ends[0]);
    if (parent > 0) {
        kill(-parent, SIGKILL);
        ReapChild(parent, nullptr);
    }
    close(ends[0]);
    return ended;
}

}  // namespace

bool CheckKernel() {
    const char* missing = !TryWaitWithoutReaping()  ? "waitid with WNOWAIT"
                          : !TryParentDeathSignal() ? "parent-death signal"
                                                    : nullptr;
    if (missing != nullptr) {
        return PrintRow(false, "kernel", "no %s: the supervisor needs Linux 2.6.9 or later",
                        missing);
    }
    return PrintRow(true, "kernel", "waitid with WNOWAIT, parent-death signal");
}

namespace {

void* RunSystem(void* status) {
    *static_cast<int*>(status) = system("exit 7");
    return nullptr;
}

}  // namespace

// A 16 KiB thread runs system(), as each of the relay's watchers does.
bool CheckThread(const RelayUser* user) {
    const pid_t check = getpid();
    const pid_t child = fork();
    if (child == 0) {
        int status = -1;
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, kWatcherStackSize);
        pthread_t thread{};
        const ChildSetup setup{{-1, -1, -1}, ChildPlace::kOwnSession, 0,       user,
                               check,        {SIGINT, SIGQUIT},       {-1, -1}};
        if (!SetUpChild(setup) || pthread_create(&thread, &attributes, RunSystem, &status) != 0) {
            _exit(2);
        }
        pthread_join(thread, nullptr);
        _exit(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == kProbeExit ? 0 : 1);
    }
    int status = -1;
    const bool ran = child > 0 && ReapChild(child, &status) == child && WIFEXITED(status);
    if (ran && WEXITSTATUS(status) == 0) {
        return PrintRow(true, "threads", "a thread of 16 KiB runs a command by system()");
    }
    char text[kSaidSize] = {};
    DescribeStatus(status, text);
    return PrintRow(false, "threads",
                    "%s (%s): the relay's four watchers are such threads; it needs glibc's NPTL",
                    ran && WEXITSTATUS(status) == 2 ? "no thread of 16 KiB could be made"
                                                    : "a thread of 16 KiB could not run system()",
                    text);
}
