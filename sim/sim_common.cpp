/*
 * Passes one event at a time from a raising process to a listening one over a Unix stream socket,
 * as a byte 'E' answered by 'A'. RaiseEvent and OfferEvent both build the socket path, take that
 * event's lock and call Deliver; the first repeats until a deadline, the second tries once and
 * counts a miss. The processes share no memory: the lock and the dropped count are files beside
 * the socket, named by its path plus a suffix. A missing waiter is an ordinary false, while an
 * unusable directory, lock or count file ends the process through Fail.
 */
#include "sim_common.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace sim {

namespace {

[[noreturn]] void Fail(const std::string& message) {
    fprintf(stderr, "%s\n", message.c_str());
    exit(1);
}

// Gives a connected descriptor that the caller closes, or -1 when connect fails. Deliver reads
// errno straight after a -1, so a call added on that path must not change it.
int ConnectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf would cut a long path silently; WaiterSocketPath has refused such paths before they
    // get here.
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = CloseOnExec(socket(AF_UNIX, SOCK_STREAM, 0));
    if (fd < 0) {
        Fail(std::string("socket: ") + strerror(errno));
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One publisher per event at a time, so that an acknowledgement always
// belongs to the occurrence just sent.
int LockEvent(const std::string& socketPath) {
    const std::string lockPath = socketPath + ".lock";
    const int fd = CloseOnExec(open(lockPath.c_str(), O_RDWR | O_CREAT, 0600));
    // flock blocks until the other publisher is done. The lock goes with the descriptor, so
    // callers release it by closing, and the file itself stays.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        Fail("cannot lock " + lockPath + ": " + strerror(errno));
    }
    return fd;
}

// One occurrence to the waiter listening now. A waiter that is just going
// away may take the connection and close it: no acknowledgement, not
// delivered. error gets why the connection failed, or 0.
bool Deliver(const std::string& socketPath, int* error) {
    const int fd = ConnectTo(socketPath);
    *error = fd < 0 ? errno : 0;
    if (fd < 0) {
        return false;
    }
    char reply = 0;
    // MSG_NOSIGNAL turns a waiter that has already closed into a failed send instead of a SIGPIPE
    // that would end this process. The read returns 0 when the waiter closes without answering,
    // which also counts as not delivered, with *error still 0.
    const bool delivered =
        send(fd, "E", 1, MSG_NOSIGNAL) == 1 && read(fd, &reply, 1) == 1 && reply == 'A';
    close(fd);
    return delivered;
}

// A missing or unreadable count is 0, so the first drop needs no file prepared.
long ReadCount(const std::string& path) {
    long count = 0;
    if (FILE* file = fopen(path.c_str(), "r")) {
        if (fscanf(file, "%ld", &count) != 1) {
            count = 0;
        }
        fclose(file);
    }
    return count;
}

void WriteCount(const std::string& path, long count) {
    FILE* file = fopen(path.c_str(), "w");
    if (file == nullptr) {
        Fail("cannot write " + path + ": " + strerror(errno));
    }
    fprintf(file, "%ld\n", count);
    fclose(file);
}

}  // namespace

int CloseOnExec(int fd) {
    if (fd >= 0) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return fd;
}

std::string RuntimeDir() {
    const char* configured = getenv("USB_SIM_DIR");
    // An empty USB_SIM_DIR is treated as unset.
    const std::string dir = configured != nullptr && *configured != '\0'
                                ? configured
                                : "/tmp/usb-sim-" + std::to_string(getuid());
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        Fail("cannot create " + dir + ": " + strerror(errno));
    }
    struct stat info {};
    // mkdir accepts a path that exists, so what is there is checked here. lstat does not follow
    // links: a symbolic link is refused even when it leads to a directory.
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
        Fail(dir + " is not a directory of ours: set USB_SIM_DIR to one");
    }
    return dir;
}

std::string WaiterSocketPath(const std::string& publisher, const std::string& event) {
    std::string path = RuntimeDir() + "/" + event + "@" + publisher;
    // The terminating zero must fit too: with Linux's 108 bytes, 107 characters pass and 108 do
    // not.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        Fail("runtime directory path too long for a socket: " + path);
    }
    return path;
}

bool IsPlainName(const std::string& name) {
    if (name.empty() || name[0] == '.' || name[0] == '-') {
        return false;
    }
    for (const char c : name) {
        // A slash fails this test, so a name cannot lead out of the runtime directory. The cast
        // matters because isalnum is undefined for negative char values.
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

bool RaiseEvent(const std::string& publisher, const std::string& event, double timeoutSeconds,
                long long* handedOver, long retryMicroseconds, Looks* looks) {
    const std::string path = WaiterSocketPath(publisher, event);
    const int lock = LockEvent(path);
    // Counted from when the lock is held: waiting behind another publisher does not use up the
    // timeout.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    Looks made{};
    auto lastLook = std::chrono::steady_clock::now();
    bool delivered = false;
    for (auto now = lastLook; !delivered && now < deadline;
         now = std::chrono::steady_clock::now()) {
        // The first gap is 0, as now starts equal to lastLook. Later ones hold the delivery
        // attempt and the sleep, so a 2000 microsecond retry gives a little over 0.002 s.
        made.longestGapSeconds =
            std::max(made.longestGapSeconds, std::chrono::duration<double>(now - lastLook).count());
        lastLook = now;
        ++made.count;
        // Stamped before the attempt and overwritten by each retry, so after a success it holds
        // the start of the attempt that worked, not the time of its acknowledgement.
        if (handedOver != nullptr) {
            *handedOver = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
        }
        delivered = Deliver(path, &made.lastError);
        if (!delivered) {
            std::this_thread::sleep_for(std::chrono::microseconds(retryMicroseconds));
        }
    }
    // The time from the last look to the end counts too: a raiser that did
    // not run through its deadline did not look.
    made.longestGapSeconds = std::max(
        made.longestGapSeconds,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - lastLook).count());
    close(lock);
    if (looks != nullptr) {
        *looks = made;
    }
    return delivered;
}

bool OfferEvent(const std::string& publisher, const std::string& event) {
    const std::string path = WaiterSocketPath(publisher, event);
    const int lock = LockEvent(path);
    int error = 0;
    const bool delivered = Deliver(path, &error);
    if (!delivered) {
        // Must stay under the lock: two offers that both read 4 would both write 5, and one drop
        // would go uncounted.
        WriteCount(path + ".dropped", ReadCount(path + ".dropped") + 1);
    }
    close(lock);
    return delivered;
}

long DroppedCount(const std::string& publisher, const std::string& event) {
    return ReadCount(WaiterSocketPath(publisher, event) + ".dropped");
}

// Connects and closes without sending the 'E', and takes no lock, so it can look while a raise is
// in progress.
bool IsArmed(const std::string& publisher, const std::string& event) {
    const int fd = ConnectTo(WaiterSocketPath(publisher, event));
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

}  // namespace sim
