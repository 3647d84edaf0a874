#ifndef CLAIM_H
#define CLAIM_H

#include "settings.h"

// The one supervisor of a pid file: the holder of its lock file's first
// byte, which the kernel frees as the holder ends, however it ends. The
// lock alone decides: what start, run, stop and status believe of a holder
// is what F_GETLK says.
struct Instance {
    int lock;  // the lock file, its supervisor byte held
};

// Claims the instance for this supervisor. When another has it: in the
// background (report >= 0) one that runs is reported to start, and one
// that stops is waited for as long as it may take; in the foreground
// (report < 0) any is waited for, without end. Where the lock file opens
// only to read, no wait can take its lock: it fails, saying why. A stop asked (SIGTERM or
// SIGINT, by way of the signal pipe) ends a wait. False, with the action's
// exit status, when this supervisor is not to run.
bool ClaimInstance(const Settings& settings, int signals, int report, Instance* instance,
                   int* status);

#endif
