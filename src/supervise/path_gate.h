#ifndef PATH_GATE_H
#define PATH_GATE_H

#include <sys/types.h>

#include <cstddef>

// The one gate for every path the supervisor opens, creates or removes as
// root: the pid file and its lock file, the log and LOGFILE.1, the
// settings file. The paths come from outside, and so does whatever other
// users can put at them, so a path passes only when no one but root (or
// the supervisor's own user) can have put anything on its way:
// - every directory it passes through belongs to root and no one else may
//   write it, or it is sticky (/tmp) and what the path takes from it
//   belongs to root;
// - a symbolic link on the way is followed only there, where only root can
//   have made it; a symbolic link at the file's own name, never;
// - the file itself belongs to root and is a regular file with one name
//   (no hard link to another file); a log may also be a terminal or a FIFO.
// What is checked is the opened descriptor, so nothing can be swapped in
// between a look and an open.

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
// The descriptor is kept from the programs started here.
int OpenGated(const char* path, int flags, mode_t mode, FileKind kind, Refusal* refusal);

// Whether the directories on the way to path pass, and the name at path,
// when there is one, is a regular file of root's: what may be renamed
// over or removed.
bool MayReplace(const char* path, Refusal* refusal);

#endif
