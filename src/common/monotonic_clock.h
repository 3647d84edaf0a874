#ifndef MONOTONIC_CLOCK_H
#define MONOTONIC_CLOCK_H

// Milliseconds on a clock that no setting of the time of day moves.
extern "C" long long MonotonicMilliseconds();

#endif
