/*
 * Checks the file gate against real files: who owns and may write each directory, link and file on
 * a path decides whether it passes. The fixture builds a fresh tree under /tmp before each test
 * and removes it after. Each test walks a table of paths, turns them into full names with At, and
 * passes them to OpenGated, MayReplace, MakeDirectories or MayRun. Refusals are matched by a part
 * of their text, except for MayReplace, where the verdict alone counts. Rows of one table share
 * one tree, so what an earlier row creates is there for the later ones.
 */
#include "path_gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// Serves as the other user's uid and as the foreign group's gid. The expected refusals spell the
// number out, so a change here must be made in those strings too.
constexpr uid_t kNobody = 65534;

// A tree of the cases, made as root: directories of root's, one others may
// write, one its group may, a sticky one with entries of root's and of
// another user's, links relative and absolute, a hard link and a device,
// programs.
class PathGate : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            // The skip leaves SetUp with root_ still empty. TearDown runs all the same, which is
            // why it tests for that.
            GTEST_SKIP() << "making another user's files needs root";
        }
        // mkdtemp writes the name it chose over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char made[] = "/tmp/path-gate.XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        root_ = made;
        Make("ok", 0755);
        Write("ok/file");
        // A relative target is resolved from the directory holding the link, so this one leads to
        // ok beside it.
        ASSERT_EQ(symlink("ok", At("relative").c_str()), 0);
        ASSERT_EQ(symlink(At("ok").c_str(), At("absolute").c_str()), 0);
        Make("open", 0777);
        Write("open/program", 0755);
        Make("group", 0775);
        // The owner stays root, so the group's write bit is the one thing wrong with this
        // directory.
        ASSERT_EQ(chown(At("group").c_str(), 0, kNobody), 0);
        Make("sticky", 01777);
        Write("sticky/file");
        Write("sticky/program", 0755);
        ASSERT_EQ(symlink(At("ok").c_str(), At("sticky/their-link").c_str()), 0);
        // lchown changes the link itself. chown would follow it and give ok away, and the rows
        // that expect ok to pass would then fail.
        ASSERT_EQ(lchown(At("sticky/their-link").c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(symlink(At("sticky").c_str(), At("ok/to-sticky").c_str()), 0);
        Write("ok/program", 0755);
        Write("ok/open-program", 0755);
        // Set by chmod because open's mode goes through the umask: under 022, 0757 would come out
        // as 0755 and the program would not be open to others.
        ASSERT_EQ(chmod(At("ok/open-program").c_str(), 0757), 0);
        Write("ok/their-program", 0755);
        // Its directory is root's alone, so the refusal can come from nothing but the file's own
        // owner.
        ASSERT_EQ(chown(At("ok/their-program").c_str(), kNobody, kNobody), 0);
        Make("sticky/mine", 0755);
        Write("sticky/mine/file");
        Make("sticky/theirs", 0755);
        ASSERT_EQ(chown(At("sticky/theirs").c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(symlink(At("ok").c_str(), At("sticky/link").c_str()), 0);
        ASSERT_EQ(lchown(At("sticky/link").c_str(), kNobody, kNobody), 0);
        Write("sticky/their-file");
        ASSERT_EQ(chown(At("sticky/their-file").c_str(), kNobody, kNobody), 0);
        Write("ok/linked");
        ASSERT_EQ(link(At("ok/linked").c_str(), At("ok/second-name").c_str()), 0);
        ASSERT_EQ(mknod(At("ok/device").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        // The target is ok/file, which passes by its own name, so a refusal of this path is about
        // the link.
        ASSERT_EQ(symlink("file", At("ok/link").c_str()), 0);
    }

    void TearDown() override {
        // An empty root_ means no tree was made. rm -rf removes the links in the tree without
        // following them.
        if (!root_.empty()) {
            ASSERT_EQ(system(("rm -rf " + root_).c_str()), 0);
        }
    }

    std::string At(const std::string& path) const { return root_ + "/" + path; }
    // mkdir's mode is cut by the umask: under 022, 0777 would give 0755, and "open" would not be
    // open to others. The chmod sets the exact bits.
    void Make(const std::string& path, mode_t mode) const {
        ASSERT_EQ(mkdir(At(path).c_str(), mode), 0);
        ASSERT_EQ(chmod(At(path).c_str(), mode), 0);
    }
    // Makes an empty file. The mode is subject to the umask, which for 0644 and 0755 changes
    // nothing under 022.
    void Write(const std::string& path, mode_t mode = 0644) const {
        const int fd = open(At(path).c_str(), O_WRONLY | O_CREAT, mode);
        ASSERT_GE(fd, 0);
        close(fd);
    }

    std::string root_;
};

// (path, flags, kind) -> passes, or what the refusal says.
TEST_F(PathGate, PassesOnlyWhatNoOtherUserCanHavePutThere) {
    // In "absolute/../ok/./file", the link leads to ok, ".." goes back to the tree's top, and
    // ok/file is reached again. In "ok/to-sticky/file", the link is root's and in root's
    // directory, so what refuses is the directory it leads to.
    const struct {
        const char* path;
        int flags;
        FileKind kind;
        const char* refused;  // nullptr: passes
    } cases[] = {
        {"ok/file", O_WRONLY, FileKind::kRegular, nullptr},
        {"relative/file", O_WRONLY, FileKind::kRegular, nullptr},
        {"absolute/../ok/./file", O_WRONLY, FileKind::kRegular, nullptr},
        {"sticky/mine/file", O_WRONLY, FileKind::kRegular, nullptr},
        {"ok/new", O_WRONLY | O_CREAT, FileKind::kRegular, nullptr},
        // Root made it in a directory of root's alone: another name changes nothing.
        {"ok/second-name", O_RDONLY, FileKind::kRegular, nullptr},
        {"ok/second-name", O_WRONLY, FileKind::kRegular, nullptr},
        {"ok/link", O_WRONLY, FileKind::kRegular, "a symbolic link, which is not followed"},
        {"ok/device", O_WRONLY, FileKind::kLog, "neither a regular file, a terminal nor a FIFO"},
        {"ok/device", O_RDONLY, FileKind::kRegular, "not a regular file"},
        {"open/new", O_WRONLY | O_CREAT, FileKind::kRegular, "open may be written by other users"},
        // Files lie only where root alone writes: not in a sticky directory,
        // nor one its group may write, nor one reached through a link there.
        {"sticky/file", O_WRONLY, FileKind::kRegular, "sticky may be written by other users"},
        {"sticky/new", O_WRONLY | O_CREAT, FileKind::kLog, "sticky may be written by other users"},
        {"sticky/file", O_RDONLY, FileKind::kRegular, "sticky may be written by other users"},
        {"ok/to-sticky/file", O_WRONLY, FileKind::kRegular, "sticky may be written by other users"},
        {"group/new", O_WRONLY | O_CREAT, FileKind::kRegular,
         "group may be written by other users"},
        {"sticky/theirs/new", O_WRONLY | O_CREAT, FileKind::kRegular,
         "theirs belongs to uid 65534, in a directory others may write"},
        {"sticky/link/file", O_WRONLY, FileKind::kRegular,
         "link belongs to uid 65534, in a directory others may write"},
        {"ok/their-program", O_WRONLY, FileKind::kRegular, "belongs to uid 65534, not root"},
        {"ok/file/below", O_RDONLY, FileKind::kRegular, "Not a directory"},
    };
    for (const auto& entry : cases) {
        // A new one for each row, so that no text of an earlier refusal can satisfy a later row.
        Refusal refusal{};
        const int fd = OpenGated(At(entry.path).c_str(), entry.flags, 0644, entry.kind, &refusal);
        if (entry.refused == nullptr) {
            EXPECT_GE(fd, 0) << entry.path << ": " << RefusalText(refusal);
        } else {
            EXPECT_LT(fd, 0) << entry.path;
            EXPECT_NE(std::string(RefusalText(refusal)).find(entry.refused), std::string::npos)
                << entry.path << ": " << RefusalText(refusal);
        }
        // Closes a descriptor also when the row expected a refusal and got a file.
        if (fd >= 0) {
            close(fd);
        }
    }
}

// A missing name passes or fails by the directories above it: ok/missing may be written,
// open/missing may not. In sticky/theirs/x/y, x is missing too, but theirs is already another
// user's. A second hard link does not count against a file.
TEST_F(PathGate, ReplacesOnlyAMissingNameOrARegularFileOfRoots) {
    const struct {
        const char* path;
        bool may;
    } cases[] = {{"ok/missing", true},         {"ok/file", true},
                 {"ok/link", false},           {"ok", false},
                 {"ok/device", false},         {"sticky/their-file", false},
                 {"open/missing", false},      {"sticky/mine/file", true},
                 {"sticky/missing", false},    {"ok/second-name", true},
                 {"ok/missing-dir/x", true},  // made root's before it is used
                 {"sticky/theirs/x/y", false}, {"group/missing", false}};
    for (const auto& entry : cases) {
        Refusal refusal{};
        EXPECT_EQ(MayReplace(At(entry.path).c_str(), &refusal), entry.may) << entry.path;
    }
}

// (path) -> made, or refused with the directory not made: each directory is
// made only once those above it have passed, never through another's link.
TEST_F(PathGate, MakesDirectoriesOnlyBelowOnesThatPass) {
    // For a refused row, "made" is the directory that must not appear. Through their-link that is
    // ok/run, where the link leads, so no other row may create ok/run.
    const struct {
        const char* path;
        const char* made;     // a directory the walk makes
        const char* refused;  // nullptr: passes
    } cases[] = {
        {"ok/a/b/file", "ok/a/b", nullptr},
        {"sticky/made/run/file", "sticky/made/run", nullptr},
        {"sticky/their-link/run/file", "ok/run",
         "their-link belongs to uid 65534, in a directory others may write"},
        {"sticky/theirs/run/file", "sticky/theirs/run",
         "theirs belongs to uid 65534, in a directory others may write"},
        {"open/run/file", "open/run", "open may be written by other users"},
        {"ok/file/run/file", "ok/file/run", "Not a directory"},
    };
    for (const auto& entry : cases) {
        Refusal refusal{};
        const bool made = MakeDirectories(At(entry.path).c_str(), &refusal);
        struct stat status {};
        // lstat, so that a link at that name is seen as a link and fails the S_ISDIR test below.
        const bool there = lstat(At(entry.made).c_str(), &status) == 0;
        if (entry.refused == nullptr) {
            EXPECT_TRUE(made) << entry.path << ": " << RefusalText(refusal);
            // The mask 022 picks the write bits of group and others: 0755 leaves 0 and passes,
            // 0775 leaves 020 and fails.
            EXPECT_TRUE(there && S_ISDIR(status.st_mode) && status.st_uid == 0 &&
                        (status.st_mode & 022) == 0)
                << entry.made;
        } else {
            EXPECT_FALSE(made) << entry.path;
            EXPECT_FALSE(there) << entry.made << " was made";
            EXPECT_NE(std::string(RefusalText(refusal)).find(entry.refused), std::string::npos)
                << entry.path << ": " << RefusalText(refusal);
        }
    }
}

// (path) -> runs as root, or what the refusal says.
TEST_F(PathGate, RunsOnlyAProgramRootAloneCouldHavePut) {
    // ok/link leads to ok/file, whose mode is 0644, and still passes: the verdict is about who
    // could have written the program, not about its execute bits.
    const struct {
        const char* path;
        const char* refused;  // nullptr: passes
    } cases[] = {
        {"ok/program", nullptr},
        {"ok/their-program", "belongs to uid 65534, not root"},
        {"ok/open-program", "it may be written by other users"},
        {"open/program", "open may be written by other users"},
        {"sticky/program", "sticky may be written by other users"},
        // Named by a link, as an applet is: what it leads to is gated too.
        {"ok/link", nullptr},
        {"ok/to-open-program", "it may be written by other users"},
        {"ok/to-their-program", "belongs to uid 65534, not root"},
        {"ok/to-open", "open may be written by other users"},
        {"ok/loop", "a symbolic link, which is not followed"},
        {"sticky/their-applet", "sticky may be written by other users"},
    };
    ASSERT_EQ(symlink(At("ok/open-program").c_str(), At("ok/to-open-program").c_str()), 0);
    ASSERT_EQ(symlink("their-program", At("ok/to-their-program").c_str()), 0);
    // Resolved from ok, where the link lies, so it names open/program in the tree.
    ASSERT_EQ(symlink("../open/program", At("ok/to-open").c_str()), 0);
    // A link to itself never reaches a file. The row expects a refusal, so following links has to
    // come to an end.
    ASSERT_EQ(symlink("loop", At("ok/loop").c_str()), 0);
    // The target is a good program, so the refusal comes from where the link lies and not from
    // what it names.
    ASSERT_EQ(symlink(At("ok/program").c_str(), At("sticky/their-applet").c_str()), 0);
    ASSERT_EQ(lchown(At("sticky/their-applet").c_str(), kNobody, kNobody), 0);
    for (const auto& entry : cases) {
        Refusal refusal{};
        const bool may = MayRun(At(entry.path).c_str(), &refusal);
        if (entry.refused == nullptr) {
            EXPECT_TRUE(may) << entry.path << ": " << RefusalText(refusal);
        } else {
            EXPECT_FALSE(may) << entry.path;
            EXPECT_NE(std::string(RefusalText(refusal)).find(entry.refused), std::string::npos)
                << entry.path << ": " << RefusalText(refusal);
        }
    }
}

}  // namespace
