#include "monotonic_clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

// Straight to the kernel: the device's libc.so.6 does not export
// clock_gettime (librt.so.1 did), and the time of day may jump.
long long MonotonicMilliseconds() {
    timespec now{};
    if (syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) != 0) {
        return 0;
    }
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
