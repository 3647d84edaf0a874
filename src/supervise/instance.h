#ifndef INSTANCE_H
#define INSTANCE_H

#include <sys/types.h>

// The supervisor of a pid file is one instance: an abstract Unix socket
// named after the pid file's path, bound for the supervisor's life. Only
// the kernel holds the name, frees it as its holder ends, and names the
// holder to whoever connects; removing or replacing the pid file changes
// nothing of it.

// Binds the name: the listening descriptor; -1 with errno (EADDRINUSE:
// another supervisor holds it).
int ClaimInstance(const char* pidFile);
// Who holds the name: 0 no one; -1 with errno ESRCH, a process this PID
// namespace cannot see, or EPERM, another user's: any user can bind an
// abstract name, and only a holder of this user's is taken for a supervisor.
pid_t InstanceHolder(const char* pidFile);
// What -1 from InstanceHolder means, for a message.
const char* UnknownHolderText(int error);
// Polls, for at most the time given, until holder holds the name no more.
bool AwaitInstanceEnd(const char* pidFile, pid_t holder, long long milliseconds);
// Accepts and closes the connections of those who asked who holds it.
void AnswerCallers(int instance);

#endif
