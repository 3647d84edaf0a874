// Reads the monotonic clock through clock_gettime pinned to GLIBC_2.4: the
// build's libc.so.6 has that version, glibc 2.4's did not (librt.so.1 had it).
#include <ctime>

__asm__(".symver clock_gettime,clock_gettime@GLIBC_2.4");

int main() {
    timespec now{};
    return clock_gettime(CLOCK_MONOTONIC, &now);
}
