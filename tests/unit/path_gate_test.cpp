/*
 * Runs OpenGated and MayReplace on real files: a fixture builds a temporary tree as root, and each
 * table row names a path in it with the expected answer. A refused open must leave its reason in a
 * Refusal, whose text is searched, so the table pins the reason and not just the failure. A row
 * holds only with the owner and mode that SetUp gave its entry, so the tree and the tables must
 * change together. Without root both tests are skipped.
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

// The expected refusals spell this number out as "uid 65534", so they change with it.
constexpr uid_t kNobody = 65534;

// A tree of the cases, made as root: directories of root's, one others may
// write, a sticky one with entries of root's and of another user's, links
// relative and absolute, a hard link and a device.
class PathGate : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "making another user's files needs root";
        }
        // mkdtemp writes the chosen name over the X's, so this must be a writable array.
        char made[] = "/tmp/path-gate.XXXXXX";
        ASSERT_NE(mkdtemp(made), nullptr);
        root_ = made;
        Make("ok", 0755);
        Write("ok/file");
        ASSERT_EQ(symlink("ok", At("relative").c_str()), 0);
        ASSERT_EQ(symlink(At("ok").c_str(), At("absolute").c_str()), 0);
        Make("open", 0777);
        Make("sticky", 01777);
        Make("sticky/mine", 0755);
        Write("sticky/mine/file");
        Make("sticky/theirs", 0755);
        ASSERT_EQ(chown(At("sticky/theirs").c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(symlink(At("ok").c_str(), At("sticky/link").c_str()), 0);
        // lchown changes the link itself. chown would follow it and give ok away, and the rows
        // that must pass through ok would then be refused.
        ASSERT_EQ(lchown(At("sticky/link").c_str(), kNobody, kNobody), 0);
        Write("sticky/their-file");
        ASSERT_EQ(chown(At("sticky/their-file").c_str(), kNobody, kNobody), 0);
        Write("ok/linked");
        // Both names now show a link count of 2, which is what the "has 2 names" row needs.
        ASSERT_EQ(link(At("ok/linked").c_str(), At("ok/second-name").c_str()), 0);
        ASSERT_EQ(mknod(At("ok/device").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        // The target is relative to ok, so this leads to ok/file. It tests a link as the last part
        // of a path, while relative and absolute test one in the middle.
        ASSERT_EQ(symlink("file", At("ok/link").c_str()), 0);
    }

    void TearDown() override {
        // TearDown runs even after SetUp has skipped or failed early, and root_ is then still
        // empty.
        if (!root_.empty()) {
            ASSERT_EQ(system(("rm -rf " + root_).c_str()), 0);
        }
    }

    std::string At(const std::string& path) const { return root_ + "/" + path; }
    void Make(const std::string& path, mode_t mode) const {
        ASSERT_EQ(mkdir(At(path).c_str(), mode), 0);
        // The umask cuts mkdir's mode: under 022, open would come out as 0755 and no longer be
        // writable by others.
        ASSERT_EQ(chmod(At(path).c_str(), mode), 0);
    }
    void Write(const std::string& path) const {
        const int fd = open(At(path).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }

    std::string root_;
};

// (path, flags, kind) -> passes, or what the refusal says.
TEST_F(PathGate, PassesOnlyWhatNoOtherUserCanHavePutThere) {
    // relative/file and sticky/link/file both pass through a link to ok. The first link is root's
    // in root's private directory and passes; the second belongs to the other user in a sticky
    // directory and is refused, although its target is the same.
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
        {"ok/second-name", O_RDONLY, FileKind::kRegular, nullptr},  // reading harms nothing
        {"ok/second-name", O_WRONLY, FileKind::kRegular, "has 2 names"},
        {"ok/link", O_WRONLY, FileKind::kRegular, "a symbolic link, which is not followed"},
        {"ok/device", O_WRONLY, FileKind::kLog, "neither a regular file, a terminal nor a FIFO"},
        {"ok/device", O_RDONLY, FileKind::kRegular, "not a regular file"},
        {"open/new", O_WRONLY | O_CREAT, FileKind::kRegular, "open may be written by other users"},
        {"sticky/theirs/new", O_WRONLY | O_CREAT, FileKind::kRegular,
         "theirs belongs to uid 65534, in a directory others may write"},
        {"sticky/link/file", O_WRONLY, FileKind::kRegular,
         "link belongs to uid 65534, in a directory others may write"},
        {"sticky/their-file", O_WRONLY, FileKind::kRegular, "belongs to uid 65534, not root"},
        {"ok/file/below", O_RDONLY, FileKind::kRegular, "Not a directory"},
    };
    for (const auto& entry : cases) {
        Refusal refusal{};
        const int fd = OpenGated(At(entry.path).c_str(), entry.flags, 0644, entry.kind, &refusal);
        if (entry.refused == nullptr) {
            EXPECT_GE(fd, 0) << entry.path << ": " << RefusalText(refusal);
        } else {
            EXPECT_LT(fd, 0) << entry.path;
            // Only a part of the text is compared, since the random name of the tree cannot stand
            // in the table.
            EXPECT_NE(std::string(RefusalText(refusal)).find(entry.refused), std::string::npos)
                << entry.path << ": " << RefusalText(refusal);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
}

TEST_F(PathGate, ReplacesOnlyAMissingNameOrARegularFileOfRoots) {
    // A missing name is not enough: open/missing is refused for its directory. ok/link is refused
    // although it leads to a regular file of root's, because the name itself is judged.
    const struct {
        const char* path;
        bool may;
    } cases[] = {{"ok/missing", true},    {"ok/file", true},         {"ok/link", false},
                 {"ok", false},           {"ok/device", false},      {"sticky/their-file", false},
                 {"open/missing", false}, {"sticky/mine/file", true}};
    for (const auto& entry : cases) {
        Refusal refusal{};
        EXPECT_EQ(MayReplace(At(entry.path).c_str(), &refusal), entry.may) << entry.path;
    }
}

}  // namespace
