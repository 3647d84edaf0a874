#ifndef BACKOFF_H
#define BACKOFF_H

// The pause before trying again what keeps failing at once: 1 s, doubling
// to 60 s. A watcher's wait tool, a watcher that cannot be created and a
// relay that dies young all wait so, neither spinning nor waiting long.
constexpr unsigned kFirstPause = 1;
constexpr unsigned kLastPause = 60;

constexpr unsigned NextPause(unsigned pauseSeconds) {
    if (pauseSeconds < kFirstPause) {
        return kFirstPause;
    }
    return pauseSeconds >= kLastPause / 2 ? kLastPause : pauseSeconds * 2;
}

#endif
