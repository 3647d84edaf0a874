/* A PagoraApp that receives the USB signals of usb-signal-relay: copy it.
 *
 * It blocks the four signals (and SIGTERM, SIGINT) before anything else, so
 * that none can kill it or be lost, then takes them one at a time with
 * sigwaitinfo. It prints one line per signal, e.g.
 *
 *     44 usbPlugIn plugged=yes configured=no
 *
 * The state comes from counts, not from the last signal: signals of
 * different events may arrive in any order (a busy or stopped process gets
 * the queued ones lowest number first), and each event's count is exact
 * for as long as the platform keeps every event for the relay. Counts are
 * hints all the same: an event can be lost (two of one kind within the
 * relay's blind window, on a platform that keeps nothing; any while the
 * relay restarts) or spurious (a wait tool that fails counts as an event).
 * Where the application can read the USB state itself, it should do so on
 * every signal and at start, and take the signal as "look again".
 * It ends, with status 0, on SIGTERM or SIGINT.
 *
 * Start it with the four signals already blocked, so that an event between
 * its exec and its sigprocmask cannot kill it:
 *     with-usb-signals-blocked /usr/bin/PagoraApp
 *
 * Plain C99 and libc. Build: cc -std=c99 -o PagoraApp receiver.c
 * killall finds the application by its name: the program must be named
 * PagoraApp.
 */
#define _POSIX_C_SOURCE 199309L
#include <signal.h>
#include <stdio.h>

enum { kUsbConfigured = 41, kUsbUnconfigured, kUsbPlugOut, kUsbPlugIn };

static const char* EventName(int signalNumber) {
    switch (signalNumber) {
        case kUsbConfigured:
            return "usbConfigured";
        case kUsbUnconfigured:
            return "usbUnconfigured";
        case kUsbPlugOut:
            return "usbPlugOut";
        case kUsbPlugIn:
            return "usbPlugIn";
        default:
            return "unknown";
    }
}

int main(void) {
    /* Counted since this process started: what came before is not known. */
    unsigned long counts[kUsbPlugIn + 1] = {0};
    sigset_t awaited;
    sigemptyset(&awaited);
    for (int n = kUsbConfigured; n <= kUsbPlugIn; ++n) {
        sigaddset(&awaited, n);
    }
    sigaddset(&awaited, SIGTERM);
    sigaddset(&awaited, SIGINT);
    /* Before any thread exists, so that every thread inherits the mask.
     * Already blocked when launched through with-usb-signals-blocked. An
     * application with handlers instead installs them with sigaction first,
     * then unblocks the four with sigprocmask(SIG_UNBLOCK, ...). */
    if (sigprocmask(SIG_BLOCK, &awaited, NULL) != 0) {
        perror("sigprocmask");
        return 1;
    }
    for (;;) {
        const int signalNumber = sigwaitinfo(&awaited, NULL);
        if (signalNumber < 0) {
            continue; /* EINTR: a signal outside the set, e.g. SIGCONT */
        }
        if (signalNumber == SIGTERM || signalNumber == SIGINT) {
            return 0;
        }
        ++counts[signalNumber];
        const int plugged = counts[kUsbPlugIn] > counts[kUsbPlugOut];
        const int configured = counts[kUsbConfigured] > counts[kUsbUnconfigured];
        printf("%d %s plugged=%s configured=%s\n", signalNumber, EventName(signalNumber),
               plugged ? "yes" : "no", configured ? "yes" : "no");
        fflush(stdout);
    }
}
