// Stand-in for the platform's event-wait tool: blocks until the named event
// is published for the named publisher, then exits 0.
//
//   vorp-wait-event -s 0 PUBLISHER EVENT
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim_common.h"

namespace {

int Usage() {
    fprintf(stderr,
            "usage: vorp-wait-event -s 0 PUBLISHER EVENT\n"
            "Blocks until EVENT is published for PUBLISHER (see usb-sim-event), then exits 0.\n");
    return 2;
}

int Listen(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const int fd = sim::CloseOnExec(socket(AF_UNIX, SOCK_STREAM, 0));
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 4) != 0) {
        fprintf(stderr, "vorp-wait-event: cannot listen on %s: %s\n", path.c_str(),
                strerror(errno));
        return -1;
    }
    return fd;
}

// Takes connections until one carries an occurrence; a connection closed
// without one is a publisher probing whether we are armed.
bool AwaitOccurrence(int listener) {
    for (;;) {
        const int fd = sim::CloseOnExec(accept(listener, nullptr, nullptr));
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return false;
        }
        char message = 0;
        const bool occurred = read(fd, &message, 1) == 1 && message == 'E';
        if (occurred) {
            close(listener);
            send(fd, "A", 1, MSG_NOSIGNAL);
        }
        close(fd);
        if (occurred) {
            return true;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || strcmp(argv[1], "-s") != 0 || strcmp(argv[2], "0") != 0 ||
        !sim::IsPlainName(argv[3]) || !sim::IsPlainName(argv[4])) {
        return Usage();
    }
    const int listener = Listen(sim::WaiterSocketPath(argv[3], argv[4]));
    if (listener < 0 || !AwaitOccurrence(listener)) {
        return 1;
    }
    return 0;
}
