// Raises events for the benchmark where starting a process costs more than
// what is measured (the emulated board): the moment an event is handed to
// its waiter is taken here, in the raising process.
//
//   usb-bench-probe raise EVENT COUNT
//       COUNT events, each once its waiter is armed; prints when each was
//       handed over, in CLOCK_MONOTONIC nanoseconds, one line each.
//   usb-bench-probe rearm EVENT TRIALS
//       After each of TRIALS events, the microseconds until its waiter is
//       armed again, one line each.
//   usb-bench-probe pairs EVENT GAP_MS TRIALS
//       TRIALS times an event, then a second offered GAP_MS after it, as a
//       platform that keeps nothing offers it; prints how many were taken.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim_common.h"

namespace {

long long Now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void Pause(long long nanoseconds) {
    if (nanoseconds <= 0) {
        return;
    }
    const timespec pause{static_cast<time_t>(nanoseconds / 1000000000LL),
                         static_cast<long>(nanoseconds % 1000000000LL)};
    nanosleep(&pause, nullptr);
}

// Hands one event to its waiter once it is armed; when it was handed over.
// It looks every 20 ms: on the board's one core, a tighter poll would take
// the CPU from the relay it waits for.
long long Raise(const std::string& event) {
    const long long giveUp = Now() + 60000000000LL;
    while (!sim::IsArmed(SIM_PUBLISHER, event) && Now() < giveUp) {
        Pause(20000000);
    }
    long long handedOver = 0;
    if (!sim::RaiseEvent(SIM_PUBLISHER, event, 60, &handedOver)) {
        fprintf(stderr, "usb-bench-probe: no waiter for %s within 60 s\n", event.c_str());
        exit(1);
    }
    return handedOver;
}

int Usage() {
    fprintf(stderr,
            "usage: usb-bench-probe raise EVENT COUNT | rearm EVENT TRIALS |"
            " pairs EVENT GAP_MS TRIALS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return Usage();
    }
    const std::string command = argv[1];
    const std::string event = argv[2];
    const long count = strtol(argv[argc - 1], nullptr, 10);
    if (command == "raise" && argc == 4) {
        for (long n = 0; n < count; ++n) {
            printf("%lld\n", Raise(event));
        }
        return 0;
    }
    if (command == "rearm" && argc == 4) {
        for (long n = 0; n < count; ++n) {
            Raise(event);
            const long long taken = Now();
            while (!sim::IsArmed(SIM_PUBLISHER, event)) {
                Pause(200000);
            }
            printf("%lld\n", (Now() - taken) / 1000);
        }
        return 0;
    }
    if (command == "pairs" && argc == 5) {
        const long long gap = strtoll(argv[3], nullptr, 10) * 1000000;
        long taken = 0;
        for (long n = 0; n < count; ++n) {
            const long long first = Raise(event);
            // Slept, not spun: a spinning probe would hold the one core.
            Pause(gap - (Now() - first));
            taken += sim::OfferEvent(SIM_PUBLISHER, event) ? 1 : 0;
        }
        printf("%ld\n", taken);
        return 0;
    }
    return Usage();
}
