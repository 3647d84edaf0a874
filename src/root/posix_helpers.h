#ifndef POSIX_HELPERS_H
#define POSIX_HELPERS_H

// The small system calls' wrappers that the supervisor and the check share:
// stat by glibc 2.4's names, close-on-exec, pipes, whole writes, a line on
// standard error, /dev/null kept, reaping, the environment drained, signal
// dispositions. Below every other file of theirs: it includes none.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// stat(), fstat() and lstat(), which glibc 2.4 offers only through
// __xstat, __fxstat and __lxstat.
int PathStatus(const char* path, struct stat* status);
int FileStatus(int fd, struct stat* status);
int LinkStatus(const char* path, struct stat* status);
// Whether fd is still the file at path: not removed, nor replaced by another.
bool IsStillAt(int fd, const char* path);

// FD_CLOEXEC, set right after a descriptor is made: Linux 2.6.14 knows no
// O_CLOEXEC, and the supervisor has one thread. Returns fd.
int SetCloseOnExec(int fd);
bool MakePipe(int (&ends)[2]);
void CloseIfOpen(int& fd);
void ClosePipe(int (&ends)[2]);

// Writes what it can; errno says why it stopped short.
std::size_t WriteAll(int fd, const char* bytes, std::size_t size);

// The service's name, which its messages begin with.
constexpr char kServiceName[] = "usb-signal-relay";
// One line on standard error: "usb-signal-relay: ...", an error or a
// warning for whoever ran the action.
void PrintError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// /dev/null, opened once at the start and kept: letting go of the
// caller's descriptors then needs no descriptor free. -1 when it could
// not be opened then, and not now.
void OpenNullDescriptor();
int NullDescriptor();
// Standard input, output and error from /dev/null.
void LetGoOfStandard();

// waitpid() for one child, again when a signal cuts it short.
pid_t ReapChild(pid_t pid, int* status);

// Drops from the environment every variable whose name the shell cannot
// name, and so cannot unset: what a shell would import from one (a bash
// function named after a command) would run as root.
void DropUnnamableVariables();

void SetDisposition(int signalNumber, void (*handler)(int));
// Around a fork: a signal that comes before the child has set its own
// dispositions would run the parent's handler in the child.
sigset_t BlockSignals();
void RestoreSignals(const sigset_t& saved);

#endif
