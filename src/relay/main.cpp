#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "usb_signal.h"

namespace {

constexpr std::size_t kWatcherStackSize = 16384;
constexpr unsigned kIdleSleepSeconds = 1000000000;

struct Watcher {
    const char* eventName;
    bool running;
    bool failed;  // its failure has been reported
};

int CreateUsbSignalThread(const char* eventName) {
    pthread_attr_t attributes;
    pthread_t thread;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kWatcherStackSize);
    const int error =
        pthread_create(&thread, &attributes, ThreadUsbSignal, const_cast<char*>(eventName));
    pthread_attr_destroy(&attributes);
    return error;
}

// Starts, in start-up order, the watchers that do not run yet; a failure is
// reported once per watcher, and so is its late start. True once all run.
bool StartMissingWatchers(Watcher (&watchers)[4]) {
    bool allRunning = true;
    for (Watcher& watcher : watchers) {
        if (watcher.running) {
            continue;
        }
        const int error = CreateUsbSignalThread(watcher.eventName);
        watcher.running = error == 0;
        if (watcher.running && watcher.failed) {
            fprintf(stderr, "usb-signal-relay: the %s watcher has started\n", watcher.eventName);
        } else if (!watcher.running && !watcher.failed) {
            fprintf(stderr, "usb-signal-relay: cannot start the %s watcher: %s; retrying\n",
                    watcher.eventName, strerror(error));
            watcher.failed = true;
        }
        allRunning = allRunning && watcher.running;
    }
    return allRunning;
}

}  // namespace

int main() {
    KeepEventLinesApart();
    TakeOverInheritedSignals();
    Watcher watchers[] = {
        {kUsbConfigured, false, false},
        {kUsbUnconfigured, false, false},
        {kUsbPlugOut, false, false},
        {kUsbPlugIn, false, false},
    };
    // A thread that could not be created (a passing EAGAIN at boot) is
    // created later: the main thread has nothing else to do.
    for (unsigned pauseSeconds = 0; !StartMissingWatchers(watchers);) {
        pauseSeconds = NextPause(pauseSeconds);
        sleep(pauseSeconds);
    }
    for (;;) {
        sleep(kIdleSleepSeconds);
    }
}
