/* Starts a program with the USB signals 41 to 44 blocked:
 *
 *     with-usb-signals-blocked /usr/bin/PagoraApp [ARG...]
 *
 * Their default action ends a process. An event that comes between the
 * application's exec and its own sigprocmask would kill it; a blocked mask
 * survives exec, so with this launcher such a signal waits, pending, until
 * the application takes it with sigwaitinfo or unblocks it after installing
 * its handlers. Exit status 127 when the program is not found, 126 when it
 * cannot be run, as a shell says.
 *
 * Plain C99 and libc. Build: cc -std=c99 -o with-usb-signals-blocked \
 *     with_usb_signals_blocked.c
 */
#define _POSIX_C_SOURCE 200112L
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum { kFirstUsbSignal = 41, kLastUsbSignal = 44 };

int main(int argc, char** argv) {
    sigset_t usbSignals;
    int signalNumber;
    if (argc < 2) {
        fprintf(stderr, "usage: with-usb-signals-blocked PROGRAM [ARG...]\n");
        return 2;
    }
    sigemptyset(&usbSignals);
    for (signalNumber = kFirstUsbSignal; signalNumber <= kLastUsbSignal; ++signalNumber) {
        sigaddset(&usbSignals, signalNumber);
    }
    if (sigprocmask(SIG_BLOCK, &usbSignals, NULL) != 0) {
        perror("with-usb-signals-blocked: sigprocmask");
        return 126;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "with-usb-signals-blocked: %s: %s\n", argv[1], strerror(errno));
    return errno == ENOENT ? 127 : 126;
}
