#ifndef CLAIM_H
#define CLAIM_H

#include "instance.h"
#include "supervise_settings.h"

// The one supervisor of a pid file: the holder of its lock file's first
// byte, which decides, and of its name, a second witness that covers a
// removed lock file (instance.h). What start, run, stop and status believe
// of a holder is what the kernel says: the lock's holder, the name's holder
// and whether that answers.
struct Instance {
    int lock;             // the lock file, its supervisor byte held
    int name;             // the name's socket; -1 when held by another
    NameHolder squatter;  // who held the name instead
};

// Claims the instance for this supervisor. When another has it: in the
// background (report >= 0) one that runs is reported to start, and one
// that stops is waited for as long as it may take; in the foreground
// (report < 0) any is waited for, without end. A stop asked (SIGTERM or
// SIGINT, by way of the signal pipe) ends a wait. False, with the action's
// exit status, when this supervisor is not to run.
bool ClaimInstance(const Settings& settings, int signals, int report, Instance* instance,
                   int* status);

// How long an ending holder may take to free what the kernel holds for it
// (its lock, then its name, or the other way round), and to answer.
constexpr long long kHolderGraceMilliseconds = 2000;

#endif
