// The check's output, one line a row, and the waits its rows share.
#include "row.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "path_gate.h"  // kPathSize

bool PrintRow(bool ok, const char* row, const char* format, ...) {
    char text[2 * kSaidSize + kPathSize] = {};
    va_list arguments;
    va_start(arguments, format);
    // The analyzer misses the va_start just above.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    printf("%-4s %s: %s\n", ok ? "ok" : "FAIL", row, text);
    return ok;
}

const char* PathInForce() {
    const char* path = getenv("PATH");
    return path != nullptr ? path : "(unset)";
}

void DescribeStatus(int status, char (&text)[kSaidSize]) {
    if (WIFSIGNALED(status)) {
        snprintf(text, sizeof text, "killed by signal %d", WTERMSIG(status));
    } else {
        snprintf(text, sizeof text, "exit status %d", WEXITSTATUS(status));
    }
}

// The next byte the target reports within the bound, or -1.
int ReadByteWithin(int fd) {
    pollfd readable{fd, POLLIN, 0};
    char byte = 0;
    if (poll(&readable, 1, kSignalMilliseconds) == 1 && read(fd, &byte, 1) == 1) {
        return byte;
    }
    return -1;
}
