// One way to start a child. Every process the supervisor or check starts
// (the relay, its warden, the logger of LOGFILE=syslog, each shell, tool
// and target of check, the child that runs check's thread row) is set up
// here, and only here:
// - no controlling terminal: a session of its own (setsid), or, for the
//   relay and its warden, who must share a process group and so a session,
//   a group of their own in the supervisor's session with the terminal let
//   go (TIOCNOTTY: for a process that leads no session it drops its own
//   tie only, and no other can take one back); nothing of the relay's user
//   can then open /dev/tty and type into the caller's (TIOCSTI);
// - descriptors 0 to 2 only, each named by its starter (/dev/null when
//   none), and until it runs its program the close-on-exec ones that tell
//   its starter whether it could;
// - the relay's user (or root), umask 022, working directory /, the
//   supervisor's environment (drained of what the shell cannot name at its
//   start), every signal at its default but the ones named ignored, none
//   blocked; ended with its parent where it asks to be.
// What holds it up: the supervisor closes what it inherited once, at its
// start, and opens everything close-on-exec (FD_CLOEXEC right after the
// open or pipe: Linux 2.6.14 has no O_CLOEXEC), so no child can inherit
// more, whatever the soft limit; and a child that runs no program closes
// here what it has beyond its three.
// Another process of the relay's user may still trace one (the kernel lets
// a user trace its own programs once they have run exec): it finds in it
// nothing that user does not have already, which is why nothing more is
// done against it.
#include "child_setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "posix_helpers.h"

namespace {

// The kernel's most descriptors per process (NR_OPEN).
constexpr int kMostDescriptors = 1 << 20;

bool Kept(int fd, const int (&kept)[2]) { return fd == kept[0] || fd == kept[1]; }

bool TakePlace(const ChildSetup& setup) {
    if (setup.place == ChildPlace::kOwnSession) {
        return setsid() >= 0;
    }
    if (setpgid(0, setup.place == ChildPlace::kOwnGroup ? 0 : setup.group) != 0) {
        return false;
    }
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (terminal >= 0) {
        ioctl(terminal, TIOCNOTTY);
        close(terminal);
    }
    return true;
}

}  // namespace

void CloseDescriptorsFrom(int first, const int (&kept)[2]) {
    DIR* listed = opendir("/proc/self/fd");
    if (listed != nullptr) {
        const int own = dirfd(listed);
        // The kernel lists them by number: closing the ones passed moves none.
        for (const dirent* entry = readdir(listed); entry != nullptr; entry = readdir(listed)) {
            char* end = nullptr;
            const long fd = strtol(entry->d_name, &end, 10);
            if (*end == '\0' && end != entry->d_name && fd >= first && fd != own &&
                !Kept(static_cast<int>(fd), kept)) {
                close(static_cast<int>(fd));
            }
        }
        closedir(listed);
        return;
    }
    struct rlimit limit {};
    const int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max < kMostDescriptors
                         ? static_cast<int>(limit.rlim_max)
                         : kMostDescriptors;
    for (int fd = first; fd < last; ++fd) {
        if (!Kept(fd, kept)) {
            close(fd);
        }
    }
}

bool SetUpChild(const ChildSetup& setup) {
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        SetDisposition(signalNumber, SIG_DFL);
    }
    for (const int signalNumber : setup.ignored) {
        if (signalNumber > 0) {
            SetDisposition(signalNumber, SIG_IGN);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        const int from = setup.standard[fd] >= 0 ? setup.standard[fd] : NullDescriptor();
        if (from == fd) {
            fcntl(fd, F_SETFD, 0);
        } else {
            dup2(from, fd);
        }
    }
    CloseDescriptorsFrom(STDERR_FILENO + 1, setup.untilExec);
    if (!TakePlace(setup)) {
        return false;
    }
    umask(022);
    if (chdir("/") != 0 || !BecomeRelayUser(setup.user)) {
        return false;
    }
    // After the user changes, which clears it.
    if (setup.parent != 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != setup.parent) {
            _exit(1);
        }
    }
    return true;
}
