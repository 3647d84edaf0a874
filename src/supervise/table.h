#ifndef TABLE_H
#define TABLE_H

#include <sys/types.h>

#include "claim.h"
#include "log_file.h"
#include "logger.h"
#include "pid_file.h"
#include "relay_start.h"
#include "settings.h"

// The supervisor's states, from its claim to its end.
enum class State {
    kStarting,       // before the first relay: an earlier relay's warden may still be ending
    kRelaying,       // the relay runs, its warden with it
    kEndingRelay,    // SIGTERM went to the relay (stop, or no warden could be had)
    kEndingGroup,    // the relay has ended, unreaped: SIGTERM went to its group
    kKillingGroup,   // SIGKILL went to the group, which still holds the relay's output
    kEmptyingGroup,  // the relay reaped and its warden gone: what is left of the group ends
    kPausing,        // before the next relay
    kDone,
    kCount,
};

// What happens to it: signals, the relay's output, the clock.
enum class Event {
    kRelayEnded,       // SIGCHLD: the relay has exited (not reaped)
    kWardenEnded,      // SIGCHLD: the warden was killed on its own (reaped)
    kWardenNotForked,  // and no other could be forked
    kStop,             // SIGTERM or SIGINT
    kHangUp,           // SIGHUP
    kUnknownSignal,    // any other byte on the signal pipe
    kDeadline,         // the state's next step is due
    kOutput,           // the relay's output can be read
    kOutputClosed,     // no process holds the relay's output any more
    kExecReport,       // the relay's child tells whether it runs the relay
    kCount,
};

struct Supervisor {
    Settings settings;
    pid_t self;
    Instance instance;
    PidFile pidFile;
    LogFile log;
    Logger logger;     // LOGFILE=syslog only
    int signals[2];    // written by the signal handler
    int deathPipe[2];  // its write end is the supervisor's alone
    int report;        // to start, until the first relay runs; -1
    Relay relay;
    RelayLines outputLines;  // the relay's, cut into lines apart
    RelayLines errorLines;
    int relayStatus;  // once reaped
    bool relayReaped;
    bool firstRelay;  // none has run yet: a failure that does not pass ends it
    RelayUser user;   // with switchUser, whom the relay runs as
    bool switchUser;
    unsigned pause;
    unsigned restarts;
    State state;
    long long deadline;       // of the state's next step; -1: none
    long long since;          // when the state began
    long long groupDeadline;  // when what the relay left gets SIGKILL
    bool stopping;
    // The pid file says "stopping" by a mark not its own: a stop at work,
    // or the last moments of one whose supervisor has already ended.
    bool markBorrowed;
    // The pid file could not be written (a full or read-only run
    // directory): written again as soon as it can be.
    bool pidFileStale;
    int exitStatus;
    bool keepPidFile;  // RESPAWN=no: for status to say the relay is dead
};

// The state × event table: every cell decided in table.cpp.
void Dispatch(Supervisor& s, Event event);

// Writes the pid file from the supervisor's state.
bool RecordState(Supervisor& s);

#endif
