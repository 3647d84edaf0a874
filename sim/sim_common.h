// Shared by the stand-ins of the device platform: where their state lives and
// how an event's waiter is found. They run on the device's kernels too
// (2.6.18 on the board): no SOCK_CLOEXEC, accept4 or O_CLOEXEC (2.6.23 to
// 2.6.28); descriptors are marked close-on-exec after they are made.
#ifndef SIM_COMMON_H
#define SIM_COMMON_H

#include <string>

namespace sim {

// The runtime directory: $USB_SIM_DIR, or /tmp/usb-sim-<uid>. Created (mode
// 0700) when missing. Exits with a message when it cannot be used.
std::string RuntimeDir();

// The socket on which the waiter of one event listens.
std::string WaiterSocketPath(const std::string& publisher, const std::string& event);

// fd, marked close-on-exec; -1 stays -1.
int CloseOnExec(int fd);

// A name safe to use as part of a file name and a shell word.
bool IsPlainName(const std::string& name);

// How a raise looked for its waiter. A longest gap near the timeout says
// that the raiser itself did not run, not that no waiter came.
struct Looks {
    long count;
    double longestGapSeconds;  // between two looks, or the last one and the end
    int lastError;             // why the last connection failed; 0: no acknowledgement
};

// How often a raise looks for its waiter, unless told.
constexpr long kRetryMicroseconds = 2000;

// Publishes one event to its armed waiter. Waits up to timeoutSeconds for the
// waiter to be armed, looking every retryMicroseconds; false when none came.
// handedOver, when given, gets the moment it went to the waiter
// (CLOCK_MONOTONIC nanoseconds); looks how it looked.
bool RaiseEvent(const std::string& publisher, const std::string& event, double timeoutSeconds,
                long long* handedOver = nullptr, long retryMicroseconds = kRetryMicroseconds,
                Looks* looks = nullptr);

// Publishes one event as a platform that keeps nothing may: to the waiter
// armed at this moment, or to no one. A dropped occurrence is counted; false
// when it was dropped.
bool OfferEvent(const std::string& publisher, const std::string& event);

// How many occurrences of the event OfferEvent has dropped.
long DroppedCount(const std::string& publisher, const std::string& event);

// True when a waiter for the event is listening now.
bool IsArmed(const std::string& publisher, const std::string& event);

}  // namespace sim

#endif
