#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "usb_signal.h"

namespace {

constexpr std::size_t kWatcherStackSize = 16384;
constexpr unsigned kIdleSleepSeconds = 1000000000;

// The relay only ever ends by a signal: stdout is line-buffered so that every
// log line has reached its file or pipe before the next one is formatted.
char stdoutLineBuffer[256];

void CreateUsbSignalThread(const char* eventName) {
    pthread_attr_t attributes;
    pthread_t thread;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kWatcherStackSize);
    const int error = pthread_create(&thread, &attributes, ThreadUsbSignal,
                                     const_cast<char*>(eventName));
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        fprintf(stderr, "usb-signal-relay: cannot start the %s watcher: %s\n", eventName,
                strerror(error));
    }
}

}  // namespace

int main() {
    setvbuf(stdout, stdoutLineBuffer, _IOLBF, sizeof stdoutLineBuffer);
    CreateUsbSignalThread(kUsbConfigured);
    CreateUsbSignalThread(kUsbUnconfigured);
    CreateUsbSignalThread(kUsbPlugOut);
    CreateUsbSignalThread(kUsbPlugIn);
    for (;;) {
        sleep(kIdleSleepSeconds);
    }
}
