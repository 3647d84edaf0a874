#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "usb_signal.h"

namespace {

constexpr std::size_t kWatcherStackSize = 16384;
constexpr unsigned kIdleSleepSeconds = 1000000000;

// The relay only ever ends by a signal, which would lose whatever stdout still
// buffers: line-buffered, each log line reaches its file or pipe before its
// signal is sent. Not unbuffered: that path puts an 8 KiB buffer on the
// caller's stack, half of a watcher's.
char stdoutLineBuffer[256];

void CreateUsbSignalThread(const char* eventName) {
    pthread_attr_t attributes;
    pthread_t thread;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kWatcherStackSize);
    const int error =
        pthread_create(&thread, &attributes, ThreadUsbSignal, const_cast<char*>(eventName));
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
