#ifndef RESPAWN_H
#define RESPAWN_H

#include <cstddef>

// The pause before the next relay: at once after one that ran 10 s or more;
// else 1 s, doubling to 60 s while relays keep dying young.
unsigned NextRespawnPause(unsigned pauseSeconds, long long ranMilliseconds);

// Whether a relay that could not be started may start later: a fork or a
// pipe refused for a process, descriptor or memory limit.
bool IsPassingFailure(int error);

constexpr std::size_t kEndTextSize = 64;
// "exited with status 1", "ended by signal 9 (Killed)".
void DescribeEnd(char (&text)[kEndTextSize], int status);

#endif
