// The floor of the design for one event: run the wait command, log, run the
// kill command, through system(), and nothing else. Single-threaded.
//
//   usb-relay-floor EVENT SIGNAL
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: usb-relay-floor EVENT SIGNAL\n");
        return 2;
    }
    char wait[128] = {};
    char kill[64] = {};
    snprintf(wait, sizeof wait, "vorp-wait-event -s 0 %s  %s", USB_SIGNAL_PUBLISHER, argv[1]);
    snprintf(kill, sizeof kill, "killall -%s PagoraApp", argv[2]);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (;;) {
        if (system(wait) != -1) {
            printf("UsbSignal %s\n", argv[1]);
            system(kill);
        }
    }
}
