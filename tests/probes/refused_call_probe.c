/* Imports functions that glibc 2.4's ARM EABI port sends to system calls
 * EABI kernels refuse (alarm first): the ABI check must refuse the build. */
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

int main(void) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    char byte = 0;
    struct msghdr message = {0};
    return (int)alarm(1) + (int)time(NULL) + connect(fd, NULL, 0) +
           (int)recvfrom(fd, &byte, 1, 0, NULL, NULL) + (int)sendmsg(fd, &message, 0) +
           utime("/", NULL);
}
