#ifndef WARDEN_H
#define WARDEN_H

#include <sys/types.h>

// What the warden of one relay's group needs: the lock file (to hold its
// byte), the read end of the supervisor's lifeline, the relay's output and
// error and the relay.
struct WardenTerms {
    int lock;
    int lifeline;
    int output;
    int errors;
    pid_t relay;
    unsigned long stopTimeout;
};

// The supervisor's argv[0], which a warden rewrites to say what it is.
void KeepCommandLine(char* argv0);

// Forks the warden, in the relay's group when this returns: its pid, or 0
// (errno says why) when it could not be forked or put there.
pid_t StartWarden(const WardenTerms& terms);

#endif
