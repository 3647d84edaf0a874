#ifndef CHILD_SETUP_H
#define CHILD_SETUP_H

// The one way a child of the supervisor's or of the check's is set up,
// just after its fork: its place among the processes, its three
// descriptors and no other, its user, signals and parent (the rule is
// child_setup.cpp's file-top comment).
#include <sys/types.h>

#include "settings.h"

// Where a child stands among the processes.
enum class ChildPlace {
    kOwnSession,  // setsid(): a session and a group of its own
    kOwnGroup,    // the relay: a group of its own, which its warden joins
    kRelayGroup,  // the warden: in the relay's group
};

// Everything a child of the supervisor's or of check's is given.
struct ChildSetup {
    int standard[3];  // what becomes 0, 1 and 2; -1: /dev/null
    ChildPlace place;
    pid_t group;            // kRelayGroup: the relay's pid
    const RelayUser* user;  // nullptr: stays root
    pid_t parent;           // not 0: the child ends with it (and at once if it is gone)
    int ignored[2];         // signals it ignores (0: none); all others at their defaults
    int untilExec[2];       // close-on-exec descriptors it keeps until it runs a program; -1
};

// In a child, just forked: sets it up as the rule in child_setup.cpp says.
// false, with errno, when it could not take its place or become the user.
bool SetUpChild(const ChildSetup& setup);

// Closes every descriptor from first on, but those kept (-1: none): from
// /proc/self/fd where it is mounted, else up to the hard limit, so that a
// low soft limit hides none.
void CloseDescriptorsFrom(int first, const int (&kept)[2]);

#endif
