#ifndef INSTANCE_H
#define INSTANCE_H

#include <sys/types.h>

// The supervisor of a pid file also holds a name: an abstract Unix socket
// named after the pid file's path, bound for its life. Only the kernel
// holds the name, frees it as its holder ends, and names the holder to
// whoever connects, even one it never accepts; removing the run files
// changes nothing of it. But any user can bind any such name: it is a
// second witness, never the one that decides (the lock file's lock does).

struct NameHolder {
    enum Kind {
        kNone,        // no one listens on it
        kOurs,        // a process of this user's: pid
        kForeign,     // another user's process: pid and uid
        kUnanswered,  // its queue is full: the holder does not accept
        kUnseen,      // a process this PID namespace cannot see
    } kind;
    pid_t pid;
    uid_t uid;
};

// Makes a socket to bind the name to.
int NewInstanceSocket();
// Binds the name to it and listens: false with errno (EADDRINUSE: held).
bool BindInstance(int fd, const char* pidFile);
NameHolder WhoHoldsName(const char* pidFile);
// "another user's process (uid 1000, pid 77)", for a message.
void DescribeHolder(const NameHolder& holder, char* text, unsigned long size);
// Whether the holder holds the name still; one that does not answer does.
bool HoldsName(const char* pidFile, pid_t pid);
// Whether the holder of the name is pid and answers within the time given:
// a process that is ending, or stopped, does not.
bool Answers(const char* pidFile, pid_t pid, long long milliseconds);
// Answers those who asked who holds it, each with a byte: false when one
// could not be accepted (out of descriptors).
bool AnswerCallers(int instance);

#endif
