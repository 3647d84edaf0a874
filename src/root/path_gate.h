#ifndef PATH_GATE_H
#define PATH_GATE_H

#include <sys/types.h>

#include <cstddef>

// The one gate for every path the supervisor opens, creates, removes or
// runs as root: the pid file, PIDFILE.locks and PIDFILE.new, the log and
// LOGFILE.1, the settings file, DAEMON. The paths come from outside, and so
// does whatever other users can put at them. The rule: such files lie only
// where root alone writes.
// - The directory that holds the file belongs to root (or the supervisor's
//   own user) and no one else may write it: not sticky, not group-writable.
// - Every directory above it belongs to root and no one else may write it,
//   or it is sticky (/tmp) and what the path takes from it belongs to root.
// - A symbolic link on the way is followed only there, where only root can
//   have made it; a symbolic link at the file's own name, never, but a
//   program's (MayRun).
// - The file itself belongs to root and is a regular file (a log may also
//   be a terminal or a FIFO).
// So whatever is in that directory root made: a second name of it made
// elsewhere (a hard link, which Linux 2.6.14 lets any user make) changes
// nothing, and is not looked at. Missing directories are made (0755) one by
// one, each only after the ones above it have passed. What is checked is
// the opened descriptor, so nothing can be swapped in between a look and an
// open.

// The longest path the gate takes.
constexpr std::size_t kPathSize = 4096;
constexpr std::size_t kRefusalSize = 200;

// Why a path was refused: an errno, or a sentence of the gate's own.
struct Refusal {
    int error;
    char text[kRefusalSize];
};
const char* RefusalText(const Refusal& refusal);

enum class FileKind {
    kRegular,
    kLog,  // a terminal or a FIFO too
};

// Opens path (flags as open's; with O_CREAT the file is made with mode
// when missing, never through a link); -1 with the reason when refused.
// The descriptor is close-on-exec.
int OpenGated(const char* path, int flags, mode_t mode, FileKind kind, Refusal* refusal);

// Whether the directories on the way to path pass, and the name at path,
// when there is one, is a regular file of root's: what may be renamed
// over or removed. A missing directory passes: MakeDirectories would make
// it root's.
bool MayReplace(const char* path, Refusal* refusal);

// Makes the missing directories on the way to path, each once the ones
// above it have passed; false with the reason when one does not pass.
bool MakeDirectories(const char* path, Refusal* refusal);

// Whether two paths name one file, however spelt, as they will once
// MakeDirectories has made their directories: the same last component in
// the same directory, found as the walk finds it (links followed, ".."
// taken where the link led) and told by its identity; a directory not yet
// there, by its names below the deepest one that is. False when either is
// refused: the gate refuses it again where it is used.
bool NameOneFile(const char* first, const char* second);

// Whether path is a program root may run: a file of root's that no one
// else may write, in a directory that passes as above. Its name may be a
// symbolic link (an applet's), followed as one on the way is: its
// directory passes, and so must what it leads to.
bool MayRun(const char* path, Refusal* refusal);

#endif
