// Stand-in for the device's application: reports every USB signal it
// receives, one line each on stdout, and ends cleanly on SIGTERM or SIGINT.
//
// With --monotonic it stamps lines with CLOCK_MONOTONIC nanoseconds instead
// of the time of day, for measuring latency; with --unstamped it leaves the
// stamp to whoever reads its lines (the demo's usb-sim-lines).
//
// It writes its pid to $USB_SIM_DIR/PagoraApp.pid once it is ready, that is
// once the USB signals are blocked and can no longer kill it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "sim_common.h"

namespace {

const char* EventOfSignal(int signalNumber) {
    switch (signalNumber) {
        case 41:
            return "usbConfigured";
        case 42:
            return "usbUnconfigured";
        case 43:
            return "usbPlugOut";
        case 44:
            return "usbPlugIn";
        default:
            return nullptr;
    }
}

bool monotonicStamps = false;
bool unstamped = false;

void Report(int signalNumber) {
    timespec now{};
    if (unstamped) {
        printf("PagoraApp signal %d %s\n", signalNumber, EventOfSignal(signalNumber));
        fflush(stdout);
        return;
    }
    if (monotonicStamps) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        printf("%lld PagoraApp signal %d %s\n",
               static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, signalNumber,
               EventOfSignal(signalNumber));
        fflush(stdout);
        return;
    }
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    printf("%02d:%02d:%02d.%03ld PagoraApp signal %d %s\n", local.tm_hour, local.tm_min,
           local.tm_sec, now.tv_nsec / 1000000, signalNumber, EventOfSignal(signalNumber));
    fflush(stdout);
}

void WritePidFile(const std::string& path) {
    const std::string temporary = path + ".new";
    FILE* file = fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        perror(temporary.c_str());
        _exit(1);
    }
    fprintf(file, "%d\n", getpid());
    fclose(file);
    rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    monotonicStamps = argc == 2 && std::string(argv[1]) == "--monotonic";
    unstamped = argc == 2 && std::string(argv[1]) == "--unstamped";
    sigset_t awaited;
    sigemptyset(&awaited);
    for (int n = 41; n <= 44; ++n) {
        sigaddset(&awaited, n);
    }
    sigset_t usbOnly = awaited;
    sigaddset(&awaited, SIGTERM);
    sigaddset(&awaited, SIGINT);
    sigprocmask(SIG_BLOCK, &awaited, nullptr);

    const std::string pidFile = sim::RuntimeDir() + "/PagoraApp.pid";
    WritePidFile(pidFile);
    for (;;) {
        const int signalNumber = sigwaitinfo(&awaited, nullptr);
        if (signalNumber == SIGTERM || signalNumber == SIGINT) {
            break;
        }
        if (EventOfSignal(signalNumber) != nullptr) {
            Report(signalNumber);
        }
    }
    // Pending USB signals are taken after SIGTERM (lowest number first):
    // report them before going.
    const timespec noWait{};
    for (int n; (n = sigtimedwait(&usbOnly, nullptr, &noWait)) > 0;) {
        Report(n);
    }
    unlink(pidFile.c_str());
    return 0;
}
