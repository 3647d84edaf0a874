#ifndef WARDEN_H
#define WARDEN_H

// A group id is signalled only while the kernel keeps it ours: while the
// relay, or a child of the supervisor in that group, is unreaped. Once the
// last member ends, the id is free, and a new session anywhere may get it;
// a kill(-id) then would reach that session. The warden signals the group
// only as one of its members; the supervisor only before it reaps the
// relay, or through KillLeftGroup's child in the group.

#include <sys/types.h>

// What the warden of one relay's group needs: the lock file (to hold its
// byte), the read end of the supervisor's death pipe, the relay's output and
// error and the relay.
struct WardenTerms {
    int lock;
    int deathPipe;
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

// SIGKILL to what is left of a group whose relay is reaped and whose warden
// is gone: sent only once a child forked for it has joined the group, which
// the kernel allows only into a group of the supervisor's own session, and
// which then keeps the id from going elsewhere. So a group of another
// session is never signalled; one of the supervisor's session is taken as
// the relay's, which holds under start and init (a session of its own) but
// not for a run by hand in a shell's session, whose other jobs' groups may
// take the id. False, and nothing sent, when it could not join: the group
// has ended, and its id may be another session's.
bool KillLeftGroup(pid_t group);

#endif
