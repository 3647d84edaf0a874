// The stand-in publisher's protocol as C functions, for the benchmark's
// Python driver, which raises events in its own process (no process start
// in what it measures) by the one definition in sim_common.
#include "sim_common.h"

namespace {

// How often a raise looks for its waiter: as often as the benchmark's
// bursts need, four times usb-sim-event's pace.
constexpr long kRetryMicroseconds = 500;

}  // namespace

extern "C" {

int SimIsArmed(const char* event) { return sim::IsArmed(SIM_PUBLISHER, event) ? 1 : 0; }

int SimRaiseEvent(const char* event, double timeoutSeconds) {
    return sim::RaiseEvent(SIM_PUBLISHER, event, timeoutSeconds, nullptr, kRetryMicroseconds) ? 1
                                                                                              : 0;
}

int SimOfferEvent(const char* event) { return sim::OfferEvent(SIM_PUBLISHER, event) ? 1 : 0; }

}  // extern "C"
