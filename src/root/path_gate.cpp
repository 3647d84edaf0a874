#include "path_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "posix_helpers.h"

namespace {

constexpr int kMostLinks = 40;  // as the kernel allows, then ELOOP
constexpr int kCreateTries = 5;

bool Refuse(Refusal* refusal, int error) {
    refusal->error = error;
    refusal->text[0] = '\0';
    return false;
}

bool RefuseWith(Refusal* refusal, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool RefuseWith(Refusal* refusal, const char* format, ...) {
    refusal->error = 0;
    va_list values;
    va_start(values, format);
    // The analyzer misses the va_start just above.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    vsnprintf(refusal->text, sizeof refusal->text, format, values);
    va_end(values);
    return false;
}

bool OwnedByUs(const struct stat& status) {
    return status.st_uid == 0 || status.st_uid == geteuid();
}

bool OthersMayWrite(const struct stat& status) {
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A directory to pass through: root's, and no one else may write it but in
// a sticky one, where no one may touch what is not theirs.
bool CheckDirectory(const char* path, const struct stat& status, Refusal* refusal) {
    if (!S_ISDIR(status.st_mode)) {
        return Refuse(refusal, ENOTDIR);
    }
    if (!OwnedByUs(status)) {
        return RefuseWith(refusal, "%s belongs to uid %lu, not root", path,
                          static_cast<unsigned long>(status.st_uid));
    }
    if (OthersMayWrite(status) && (status.st_mode & S_ISVTX) == 0) {
        return RefuseWith(refusal, "%s may be written by other users", path);
    }
    return true;
}

// Cuts the first component off path: into name, and path moves past it.
void NextComponent(const char*& path, char (&name)[kPathSize]) {
    while (*path == '/') {
        ++path;
    }
    std::size_t length = strcspn(path, "/");
    length = length < sizeof name - 1 ? length : sizeof name - 1;
    memcpy(name, path, length);
    name[length] = '\0';
    path += strcspn(path, "/");
}

// "resolved/name" into joined.
bool Join(const char* resolved, const char* name, char (&joined)[kPathSize]) {
    const int length = snprintf(joined, sizeof joined, "%s%s%s", resolved,
                                resolved[strlen(resolved) - 1] == '/' ? "" : "/", name);
    return length > 0 && static_cast<std::size_t>(length) < sizeof joined;
}

void ParentOf(char (&resolved)[kPathSize]) {
    char* slash = strrchr(resolved, '/');
    if (slash != nullptr) {
        slash[slash == resolved ? 1 : 0] = '\0';
    }
}

// Where the walk finds a path's directory: the deepest one on the way that
// is there, and the names below it that MakeDirectories would make.
struct Place {
    dev_t device;
    ino_t inode;
    char missing[kPathSize];  // "/a/b", or "" when the directory is there
};

// A missing directory's name, or "..", after those missing before it.
bool StepBelow(const char* name, Place* place) {
    if (strcmp(name, "..") == 0) {
        *strrchr(place->missing, '/') = '\0';
        return true;
    }
    const std::size_t length = strlen(place->missing);
    const int added =
        snprintf(place->missing + length, sizeof place->missing - length, "/%s", name);
    return added > 0 && static_cast<std::size_t>(added) < sizeof place->missing - length;
}

// Walks the directories that lead to path's last component as the kernel
// would, links included, and checks each on the way: the last one must be
// root's alone. A missing one is made (make) once those above it passed,
// or else passes, since it would be made so; with place, the walk goes on
// below it by name, as the directories would be made.
bool WalkDirectories(const char* path, bool make, Refusal* refusal, Place* place = nullptr) {
    if (path[0] != '/') {
        return Refuse(refusal, EINVAL);
    }
    char resolved[kPathSize] = "/";  // a directory with no link in its path
    char left[kPathSize] = {};       // the directories still to walk
    snprintf(left, sizeof left, "%s", path);
    char* last = strrchr(left, '/');
    *(last == left ? last + 1 : last) = '\0';
    struct stat status {};
    if (LinkStatus("/", &status) != 0) {
        return Refuse(refusal, errno);
    }
    if (!CheckDirectory("/", status, refusal)) {
        return false;
    }
    bool openParent = OthersMayWrite(status);
    int links = 0;
    for (const char* rest = left; *rest != '\0';) {
        char name[kPathSize] = {};
        NextComponent(rest, name);
        if (name[0] == '\0' || strcmp(name, ".") == 0) {
            continue;
        }
        if (place != nullptr && place->missing[0] != '\0') {
            if (!StepBelow(name, place)) {
                return Refuse(refusal, ENAMETOOLONG);
            }
            continue;
        }
        char next[kPathSize] = {};
        if (strcmp(name, "..") == 0) {
            ParentOf(resolved);
            if (LinkStatus(resolved, &status) != 0) {
                return Refuse(refusal, errno);
            }
            openParent = OthersMayWrite(status);
            continue;
        }
        if (!Join(resolved, name, next)) {
            return Refuse(refusal, ENAMETOOLONG);
        }
        if (LinkStatus(next, &status) != 0) {
            if (errno != ENOENT) {
                return Refuse(refusal, errno);
            }
            if (!make) {
                // It passes, as it would be made so; with place, the walk
                // goes on below it by name.
                if (place == nullptr) {
                    return true;
                }
                if (!StepBelow(name, place)) {
                    return Refuse(refusal, ENAMETOOLONG);
                }
                continue;
            }
            if ((mkdir(next, 0755) != 0 && errno != EEXIST) || LinkStatus(next, &status) != 0) {
                return Refuse(refusal, errno);
            }
        }
        if (openParent && !OwnedByUs(status)) {
            return RefuseWith(refusal, "%s belongs to uid %lu, in a directory others may write",
                              next, static_cast<unsigned long>(status.st_uid));
        }
        if (S_ISLNK(status.st_mode)) {
            char target[kPathSize] = {};
            const ssize_t length = readlink(next, target, sizeof target - 1);
            if (length < 0 || ++links > kMostLinks) {
                return Refuse(refusal, length < 0 ? errno : ELOOP);
            }
            // The link's target, then what was left after the link.
            char spliced[kPathSize] = {};
            const int size = snprintf(spliced, sizeof spliced, "%s/%s", target, rest);
            if (size < 0 || static_cast<std::size_t>(size) >= sizeof spliced) {
                return Refuse(refusal, ENAMETOOLONG);
            }
            memcpy(left, spliced, sizeof left);
            rest = left;
            if (target[0] == '/') {
                snprintf(resolved, sizeof resolved, "/");
                LinkStatus("/", &status);
                openParent = OthersMayWrite(status);
            }
            continue;
        }
        if (!CheckDirectory(next, status, refusal)) {
            return false;
        }
        memcpy(resolved, next, sizeof resolved);
        openParent = OthersMayWrite(status);
    }
    if (place != nullptr) {
        if (LinkStatus(resolved, &status) != 0) {
            return Refuse(refusal, errno);
        }
        place->device = status.st_dev;
        place->inode = status.st_ino;
        return true;
    }
    // Sticky or not: what others may put beside the file, root did not make.
    return !openParent || RefuseWith(refusal,
                                     "%s may be written by other users, and the "
                                     "supervisor's files lie only where root alone writes",
                                     resolved);
}

// The opened file: root's, and a regular file; a log may be a terminal or
// a FIFO. Its number of names says nothing: its directory is root's alone.
bool CheckFile(int fd, FileKind kind, Refusal* refusal) {
    struct stat status {};
    if (FileStatus(fd, &status) != 0) {
        return Refuse(refusal, errno);
    }
    if (!OwnedByUs(status)) {
        return RefuseWith(refusal, "belongs to uid %lu, not root",
                          static_cast<unsigned long>(status.st_uid));
    }
    if (S_ISREG(status.st_mode)) {
        return true;
    }
    if (kind == FileKind::kLog && (S_ISFIFO(status.st_mode) || isatty(fd) == 1)) {
        return true;
    }
    return RefuseWith(refusal, "%s",
                      kind == FileKind::kLog ? "neither a regular file, a terminal nor a FIFO"
                                             : "not a regular file");
}

int OpenExisting(const char* path, int flags) {
    return open(path, (flags & ~O_CREAT) | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
}

}  // namespace

const char* RefusalText(const Refusal& refusal) {
    if (refusal.error == ELOOP) {
        return "a symbolic link, which is not followed";
    }
    if (refusal.error == ENXIO) {
        return "a FIFO that no process reads (start its reader first)";
    }
    return refusal.error != 0 ? strerror(refusal.error) : refusal.text;
}

int OpenGated(const char* path, int flags, mode_t mode, FileKind kind, Refusal* refusal) {
    if (!WalkDirectories(path, false, refusal)) {
        return -1;
    }
    int fd = OpenExisting(path, flags);
    // Made only where nothing is yet: never through what another made meanwhile.
    for (int tries = 0; fd < 0 && errno == ENOENT && (flags & O_CREAT) != 0 && tries < kCreateTries;
         ++tries) {
        fd = open(path, flags | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, mode);
        if (fd < 0 && errno == EEXIST) {
            fd = OpenExisting(path, flags);
        }
    }
    if (fd < 0) {
        Refuse(refusal, errno);
        return -1;
    }
    SetCloseOnExec(fd);
    if (!CheckFile(fd, kind, refusal)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool MayReplace(const char* path, Refusal* refusal) {
    if (!WalkDirectories(path, false, refusal)) {
        return false;
    }
    struct stat status {};
    if (LinkStatus(path, &status) != 0) {
        return errno == ENOENT || Refuse(refusal, errno);
    }
    if (S_ISLNK(status.st_mode)) {
        return Refuse(refusal, ELOOP);
    }
    if (S_ISDIR(status.st_mode)) {
        return Refuse(refusal, EISDIR);
    }
    if (!S_ISREG(status.st_mode)) {
        return RefuseWith(refusal, "%s", "not a regular file");
    }
    return OwnedByUs(status) || RefuseWith(refusal, "belongs to uid %lu, not root",
                                           static_cast<unsigned long>(status.st_uid));
}

bool MakeDirectories(const char* path, Refusal* refusal) {
    return WalkDirectories(path, true, refusal);
}

bool NameOneFile(const char* first, const char* second) {
    const char* firstBase = strrchr(first, '/');
    const char* secondBase = strrchr(second, '/');
    if (firstBase == nullptr || secondBase == nullptr || strcmp(firstBase, secondBase) != 0 ||
        strcmp(firstBase, "/") == 0 || strcmp(firstBase, "/.") == 0 ||
        strcmp(firstBase, "/..") == 0) {
        return false;
    }
    Place firstPlace{};
    Place secondPlace{};
    Refusal refusal{};
    return WalkDirectories(first, false, &refusal, &firstPlace) &&
           WalkDirectories(second, false, &refusal, &secondPlace) &&
           firstPlace.device == secondPlace.device && firstPlace.inode == secondPlace.inode &&
           strcmp(firstPlace.missing, secondPlace.missing) == 0;
}

bool MayRun(const char* path, Refusal* refusal) {
    char program[kPathSize] = {};
    snprintf(program, sizeof program, "%s", path);
    for (int links = 0;; ++links) {
        const int fd = OpenGated(program, O_RDONLY, 0, FileKind::kRegular, refusal);
        if (fd >= 0) {
            struct stat status {};
            const int error = FileStatus(fd, &status) == 0 ? 0 : errno;
            close(fd);
            if (error != 0) {
                return Refuse(refusal, error);
            }
            return !OthersMayWrite(status) ||
                   RefuseWith(refusal, "%s", "it may be written by other users");
        }
        // A program named by a link (BusyBox's applets are): its directory
        // passed, so root made the link, as one on the way; its target is
        // gated in turn, and exec follows the same links.
        struct stat status {};
        char target[kPathSize] = {};
        if (refusal->error != ELOOP || links >= kMostLinks || LinkStatus(program, &status) != 0 ||
            !S_ISLNK(status.st_mode) || readlink(program, target, sizeof target - 1) <= 0) {
            return false;
        }
        char directory[kPathSize] = {};
        memcpy(directory, program, sizeof directory);
        ParentOf(directory);
        if (target[0] == '/') {
            memcpy(program, target, sizeof program);
        } else if (!Join(directory, target, program)) {
            return Refuse(refusal, ENAMETOOLONG);
        }
    }
}
