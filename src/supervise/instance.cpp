/*
 * Ties a pid file's path to a listening abstract Unix socket, and asks the kernel who listens
 * there. The supervisor's side makes a socket, binds it and then has to keep calling
 * AnswerCallers, or Answers fails for it. The asking side connects afresh for every question and
 * keeps nothing between calls. Both sides build the address from the path's bytes, so they must
 * spell the path alike to meet.
 */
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
// Callers connect and close: a few at once wait to be accepted.
constexpr int kBacklog = 32;

// "\0usb-signal-relay PATH", or the path's hash where the whole name would
// not fit: two paths never share a name by being cut short.
socklen_t InstanceAddress(const char* pidFile, sockaddr_un* address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    char* name = address->sun_path + 1;  // abstract: no file in any directory
    const std::size_t room = sizeof address->sun_path - 1;
    // The prefix has 17 characters and room is 107 on Linux, so a path of up to 89 characters is
    // used as it is and one of 90 is hashed.
    if (sizeof kPrefix - 1 + strlen(pidFile) < room) {
        snprintf(name, room, "%s%s", kPrefix, pidFile);
    } else {
        unsigned long long hash = 14695981039346656037ULL;  // FNV-1a
        for (const char* c = pidFile; *c != '\0'; ++c) {
            // Without the cast a byte above 127 could be sign-extended and change the hash's upper
            // bits.
            hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
        }
        snprintf(name, room, "%s#%016llx", kPrefix, hash);
    }
    // In an abstract name every byte within the length counts, zeros too, so the length ends at
    // the last character. "/run/a.pid" gives 2 + 1 + 27 = 30.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strlen(name));
}

}  // namespace

// Not blocking: neither accept with no caller left nor connect to a holder
// that does not accept may hold anyone up.
int NewInstanceSocket() {
    const int fd = KeepFromPrograms(socket(AF_UNIX, SOCK_STREAM, 0));
    if (fd >= 0) {
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    return fd;
}

// On false the descriptor stays open and is the caller's to close; if only listen failed, it holds
// the name until then.
bool BindInstance(int fd, const char* pidFile) {
    sockaddr_un address{};
    const socklen_t length = InstanceAddress(pidFile, &address);
    return bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
           listen(fd, kBacklog) == 0;
}

NameHolder WhoHoldsName(const char* pidFile) {
    sockaddr_un address{};
    const socklen_t length = InstanceAddress(pidFile, &address);
    const int fd = NewInstanceSocket();
    if (fd < 0) {
        // Nothing could be asked, so the name counts as held rather than free.
        return {NameHolder::kUnanswered, 0, 0};
    }
    NameHolder holder{NameHolder::kNone, 0, 0};
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        // The kernel names the holder at connect, accepted or not.
        ucred credentials{};
        socklen_t size = sizeof credentials;
        // The kernel gives pid 0 for a process outside this PID namespace.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
            credentials.pid <= 0) {
            holder.kind = NameHolder::kUnseen;
        } else {
            holder = {credentials.uid == geteuid() ? NameHolder::kOurs : NameHolder::kForeign,
                      credentials.pid, credentials.uid};
        }
    } else if (errno != ECONNREFUSED && errno != ENOENT) {
        // A full queue fails with EAGAIN here, as the socket does not block; the two errors
        // excluded mean that no one listens.
        holder.kind = NameHolder::kUnanswered;
    }
    close(fd);
    return holder;
}

void DescribeHolder(const NameHolder& holder, char* text, unsigned long size) {
    switch (holder.kind) {
        case NameHolder::kForeign:
            snprintf(text, size, "another user's process (uid %lu, pid %d)",
                     static_cast<unsigned long>(holder.uid), static_cast<int>(holder.pid));
            break;
        case NameHolder::kUnanswered:
            snprintf(text, size, "%s", "a socket that does not accept");
            break;
        case NameHolder::kUnseen:
            snprintf(text, size, "%s", "a process this PID namespace cannot see");
            break;
        case NameHolder::kOurs:
            snprintf(text, size, "pid %d", static_cast<int>(holder.pid));
            break;
        case NameHolder::kNone:
            snprintf(text, size, "%s", "a socket that does not listen");
            break;
    }
}

bool HoldsName(const char* pidFile, pid_t pid) {
    const NameHolder holder = WhoHoldsName(pidFile);
    // Doubt counts as held; another user's process or another pid of ours means that pid has lost
    // the name.
    return holder.kind == NameHolder::kUnanswered || holder.kind == NameHolder::kUnseen ||
           (holder.kind == NameHolder::kOurs && holder.pid == pid);
}

bool Answers(const char* pidFile, pid_t pid, long long milliseconds) {
    sockaddr_un address{};
    const socklen_t length = InstanceAddress(pidFile, &address);
    const int fd = NewInstanceSocket();
    ucred credentials{};
    socklen_t size = sizeof credentials;
    bool answered = false;
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
        credentials.pid == pid) {
        const long long deadline = MonotonicMilliseconds() + milliseconds;
        char byte = 0;
        // The time left is taken from a fixed deadline, so interruptions do not extend it: of 2000
        // ms, a signal after 300 leaves 1700. Zero milliseconds never polls and gives false.
        for (long long left = milliseconds; left > 0 && !answered;
             left = deadline - MonotonicMilliseconds()) {
            pollfd readable = {fd, POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(left)) > 0) {
                const ssize_t got = read(fd, &byte, 1);
                answered = got == 1;
                if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
                    break;  // closed without a word: it is ending
                }
            }
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    return answered;
}

bool AnswerCallers(int instance) {
    int caller = -1;
    while ((caller = accept(instance, nullptr, nullptr)) >= 0) {
        const ssize_t said = write(caller, "!", 1);  // alive; a caller gone costs nothing
        static_cast<void>(said);
        close(caller);
    }
    // The first two mean the queue is empty; after the others, callers may still be queued for the
    // next call.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED;
}
