#include "instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "monotonic_clock.h"
#include "posix_helpers.h"

namespace {

constexpr char kPrefix[] = "usb-signal-relay ";
constexpr int kBacklog = 8;
constexpr long long kPollMilliseconds = 50;
// A holder whose backlog stays full (stopped with SIGSTOP) is not waited for.
constexpr int kFullBacklogTries = 20;

// "\0usb-signal-relay PATH", or the path's hash where the path is too long.
socklen_t InstanceAddress(const char* pidFile, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    char* name = address->sun_path + 1;  // abstract: no file in any directory
    const std::size_t room = sizeof address->sun_path - 1;
    if (sizeof kPrefix - 1 + strlen(pidFile) <= room) {
        snprintf(name, room, "%s%s", kPrefix, pidFile);
    } else {
        unsigned long long hash = 14695981039346656037ULL;  // FNV-1a
        for (const char* c = pidFile; *c != '\0'; ++c) {
            hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
        }
        snprintf(name, room, "%s#%016llx", kPrefix, hash);
    }
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strlen(name));
}

// Not blocking: neither accept with no caller left nor connect to a holder
// that does not answer may hold anyone up.
int NewSocket() {
    const int fd = KeepFromPrograms(socket(AF_UNIX, SOCK_STREAM, 0));
    if (fd >= 0) {
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    return fd;
}

bool Connect(int fd, const sockaddr_un& address, socklen_t length) {
    for (int tries = 0; tries < kFullBacklogTries; ++tries) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            return true;
        }
        if (errno != EAGAIN) {
            return false;
        }
        poll(nullptr, 0, static_cast<int>(kPollMilliseconds));
    }
    return false;
}

}  // namespace

int ClaimInstance(const char* pidFile) {
    sockaddr_un address{};
    const socklen_t length = InstanceAddress(pidFile, &address);
    int fd = NewSocket();
    if (fd >= 0 && (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
                    listen(fd, kBacklog) != 0)) {
        const int error = errno;
        CloseIfOpen(fd);
        errno = error;
    }
    return fd;
}

pid_t InstanceHolder(const char* pidFile) {
    sockaddr_un address{};
    const socklen_t length = InstanceAddress(pidFile, &address);
    int fd = NewSocket();
    if (fd < 0) {
        return -1;
    }
    pid_t holder = 0;
    if (Connect(fd, address, length)) {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        const bool told = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
                          credentials.pid > 0;
        holder = told && credentials.uid == geteuid() ? credentials.pid : -1;
        errno = !told ? ESRCH : EPERM;
    } else if (errno != ECONNREFUSED && errno != ENOENT) {
        holder = -1;
        errno = ESRCH;
    }
    const int error = errno;
    close(fd);
    errno = error;
    return holder;
}

const char* UnknownHolderText(int error) {
    return error == EPERM ? "another user's process" : "a process this PID namespace cannot see";
}

bool AwaitInstanceEnd(const char* pidFile, pid_t holder, long long milliseconds) {
    const long long deadline = MonotonicMilliseconds() + milliseconds;
    while (InstanceHolder(pidFile) == holder) {
        if (MonotonicMilliseconds() >= deadline) {
            return false;
        }
        poll(nullptr, 0, static_cast<int>(kPollMilliseconds));
    }
    return true;
}

void AnswerCallers(int instance) {
    int caller = -1;
    while ((caller = accept(instance, nullptr, nullptr)) >= 0) {
        close(caller);
    }
}
