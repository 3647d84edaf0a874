// The floor of the design for one event: run the wait command, log, run the
// kill command, through system(), and nothing else. Single-threaded.
// With "direct", a candidate that is not shipped: the same commands started
// without a shell, as system() starts its shell (posix_spawn), so that the
// shell's cost per event shows.
//
//   usb-relay-floor EVENT SIGNAL [direct]
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int RunDirect(char** argv) {
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    return waitpid(child, &status, 0) == child ? status : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool direct = argc == 4 && strcmp(argv[3], "direct") == 0;
    if (argc != 3 && !direct) {
        fprintf(stderr, "usage: usb-relay-floor EVENT SIGNAL [direct]\n");
        return 2;
    }
    char wait[128] = {};
    char kill[64] = {};
    snprintf(wait, sizeof wait, "vorp-wait-event -s 0 %s  %s", USB_SIGNAL_PUBLISHER, argv[1]);
    snprintf(kill, sizeof kill, "killall -%s PagoraApp", argv[2]);
    char publisher[] = USB_SIGNAL_PUBLISHER;
    char tool[] = "vorp-wait-event";
    char single[] = "-s";
    char zero[] = "0";
    char killall[] = "killall";
    char app[] = "PagoraApp";
    char number[16] = {};
    snprintf(number, sizeof number, "-%s", argv[2]);
    char* waitArgs[] = {tool, single, zero, publisher, argv[1], nullptr};
    char* killArgs[] = {killall, number, app, nullptr};
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (;;) {
        if ((direct ? RunDirect(waitArgs) : system(wait)) != -1) {
            printf("UsbSignal %s\n", argv[1]);
            if (direct) {
                RunDirect(killArgs);
            } else {
                system(kill);
            }
        }
    }
}
