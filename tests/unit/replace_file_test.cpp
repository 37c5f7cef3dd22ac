// A save replaces the file whole or leaves it exactly as it was, and respects
// the file it replaces: who may write it, its owner and group, its extended
// attributes. The faults are made for real in forked children: a file size
// limit stands for a full disk (and a small tmpfs is one), nobody (uid 65534)
// for an unprivileged user.
#include "store/file_save.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "store/file_handle.h"
#include "store/locked_file.h"
#include "tests/support/child_process.h"
#include "tests/support/posix_acl.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/status_of.h"
#include "tests/support/text_content.h"
#include "tests/support/write_file.h"

namespace {

namespace fs = std::filesystem;

struct stat statOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info;
}

// The ways a save can go: by replacing the file, or in place where replacing
// is impossible or would split it. Each must fail under a size limit before a
// byte of the file changes, and leave nothing else behind.
struct Situation {
    const char* name;
    std::string file;      // its name in the scratch directory
    bool hardLinked;       // a second name "other" beside it
    bool asNobody;         // saved by nobody, owning the file in a directory it may not write
    bool keepsInode;       // written in place
};

class SaveUnderLimit : public testing::TestWithParam<Situation> {};

TEST_P(SaveUnderLimit, FailsBeforeTheFileChangesAndSucceedsWithoutIt) {
    const Situation& s = GetParam();
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
    const std::string file = dir / s.file;
    const std::string old(3000, 'o');
    ASSERT_TRUE(WriteFile(file, old));
    if (s.hardLinked) {
        ASSERT_EQ(::link(file.c_str(), (dir / "other").c_str()), 0);
    }
    if (s.asNobody) {
        ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    }
    const ino_t inode = statOf(file).st_ino;
    const auto before = dir.Names();

    auto save = [&](std::string text, rlim_t limit) {
        return InChild([&]() -> std::string {
            if (s.asNobody && !BecomeNobody())
                return "cannot become nobody";
            if (limit != 0)
                LimitFileSize(limit);
            auto saved = fileio::ReplaceFile(file, Text(text));
            return saved ? "" : saved.error().message;
        });
    };
    // Past the limit, the first write of the new text would already go past it.
    EXPECT_EQ(save(std::string(5000, 'n'), 4096), "write " + file + ": file too large");
    EXPECT_EQ(ReadBack(file), old);
    EXPECT_EQ(dir.Names(), before);

    EXPECT_EQ(save("new", 0), "");
    EXPECT_EQ(ReadBack(file), "new");
    EXPECT_EQ(dir.Names(), before);
    EXPECT_EQ(statOf(file).st_ino == inode, s.keepsInode);
    if (s.hardLinked) {
        EXPECT_EQ(ReadBack(dir / "other"), "new");
    }
    if (s.asNobody) {
        EXPECT_EQ(statOf(file).st_uid, kNobody);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Saves, SaveUnderLimit,
    testing::Values(Situation{"PlainFile", "notes.txt", false, false, false},
                    Situation{"NameOf255Bytes", std::string(251, 'n') + ".txt", false, false, false},
                    Situation{"HardLinked", "linked.txt", true, false, true},
                    Situation{"DirectoryForbidsNewFiles", "mine.txt", false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A save killed half way leaves the old file and nothing else: the new text
// was in a file without a name.
TEST(ReplaceFile, AKilledSaveLeavesNothingBehind) {
    for (const std::string& name : {std::string("a.txt"), std::string(255, 'k')}) {
        ScratchDir dir;
        const std::string file = dir / name;
        ASSERT_TRUE(WriteFile(file, "old"));
        std::string said = InChild([&]() -> std::string {
            auto killedHalfWay = [](const fileio::Sink& write) {
                write(std::string(2 << 20, 'x'));
                ::raise(SIGKILL);
            };
            auto saved = fileio::ReplaceFile(file, killedHalfWay);
            return saved ? "saved" : saved.error().message;
        });
        EXPECT_EQ(said, "<child ended by signal 9>");
        EXPECT_EQ(ReadBack(file), "old");
        EXPECT_EQ(dir.Names(), std::vector<std::string>{name});
    }
}

// While the text is written nobody else may read it: the new file is 0600 and
// gets the old file's mode only afterwards.
TEST(ReplaceFile, TheNewFileIsPrivateUntilWritten) {
    ScratchDir dir;
    const std::string file = dir / "shared.txt";
    ASSERT_TRUE(WriteFile(file, "old"));
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    const dev_t device = statOf(dir.Path()).st_dev;
    std::vector<mode_t> seen;  // the modes of the files without a name on that device, while writing
    auto content = [&](const fileio::Sink& write) {
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            struct stat info {};
            if (::fstat(std::stoi(entry.path().filename().string()), &info) == 0 && S_ISREG(info.st_mode) &&
                info.st_dev == device && info.st_nlink == 0)
                seen.push_back(info.st_mode & 07777);
        }
        write("new");
    };
    ASSERT_TRUE(fileio::ReplaceFile(file, content));
    EXPECT_EQ(seen, std::vector<mode_t>{0600});
    EXPECT_EQ(statOf(file).st_mode & 07777, 0664u);
    EXPECT_EQ(ReadBack(file), "new");
}

// What nobody may not write stays as it is, even where the directory would
// let nobody replace it; a group nobody cannot give a new file is kept by
// writing in place.
TEST(ReplaceFile, RespectsWhoMayWriteTheFileAndItsGroup) {
    ScratchDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool saves;
    } cases[] = {
        {"root's.txt", 0, 0, 0644, false},
        {"read-only.txt", kNobody, kNobody, 0444, false},
        {"group-root.txt", kNobody, 0, 0664, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir / c.name;
        ASSERT_TRUE(WriteFile(file, "old"));
        ASSERT_EQ(::chown(file.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        const ino_t inode = statOf(file).st_ino;
        std::string said = InChild([&]() -> std::string {
            if (!BecomeNobody())
                return "cannot become nobody";
            auto saved = fileio::ReplaceFile(file, Text("new text"));
            return saved ? "" : saved.error().message;
        });
        const struct stat after = statOf(file);
        EXPECT_EQ(after.st_uid, c.owner);
        EXPECT_EQ(after.st_gid, c.group);
        EXPECT_EQ(after.st_mode & 07777, c.mode);
        if (c.saves) {
            EXPECT_EQ(said, "");
            EXPECT_EQ(ReadBack(file), "new text");
            EXPECT_EQ(after.st_ino, inode);
        } else {
            EXPECT_EQ(said, "open " + file + ": permission denied");
            EXPECT_EQ(ReadBack(file), "old");
        }
    }
}

// Root replaces another user's file with a new one that has the same owner,
// group, mode and extended attributes.
TEST(ReplaceFile, TheNewFileKeepsOwnerModeAndExtendedAttributes) {
    ScratchDir dir;
    const std::string file = dir / "theirs.txt";
    ASSERT_TRUE(WriteFile(file, "old"));
    ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    if (::setxattr(file.c_str(), "user.origin", "typed by hand", 13, 0) != 0)
        GTEST_SKIP() << "no extended attributes here";
    const ino_t inode = statOf(file).st_ino;

    ASSERT_TRUE(fileio::ReplaceFile(file, Text("new")));

    const struct stat after = statOf(file);
    EXPECT_NE(after.st_ino, inode);
    EXPECT_EQ(after.st_uid, kNobody);
    EXPECT_EQ(after.st_gid, kNobody);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    char value[64] = {};
    EXPECT_EQ(::getxattr(file.c_str(), "user.origin", value, sizeof value), 13);
    EXPECT_STREQ(value, "typed by hand");
    EXPECT_EQ(ReadBack(file), "new");
}

// The access ACL of a file, empty when it has none.
std::string accessAclOf(const std::string& path) {
    std::string value(256, '\0');
    ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
    value.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return value;
}

// In a directory whose default ACL hands nobody read and write access to
// every new file, the new file that replaces an old one has exactly the old
// one's ACL: none where it had none (nobody kept out, also once the mode
// lets the group read), its own where it had one.
TEST(ReplaceFile, TheNewFileHasTheOldFilesAclAndNoneHandedDown) {
    ScratchDir dir;
    const std::string handedDown = aclOf({{kOwner, 7, kNoId}, {kUser, 6, kNobody}, {kGroup, 5, kNoId},
                                          {kMask, 7, kNoId}, {kOthers, 5, kNoId}});
    ASSERT_TRUE(WriteFile(dir / "plain.txt", "old"));
    ASSERT_TRUE(WriteFile(dir / "shared.txt", "old"));
    if (::setxattr(dir.Path().c_str(), "system.posix_acl_default", handedDown.data(), handedDown.size(), 0) != 0)
        GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
    ASSERT_EQ(::chmod((dir / "plain.txt").c_str(), 0600), 0);
    const std::string own = aclOf({{kOwner, 6, kNoId}, {kUser, 4, kNobody}, {kGroup, 0, kNoId},
                                   {kMask, 4, kNoId}, {kOthers, 0, kNoId}});
    ASSERT_EQ(::setxattr((dir / "shared.txt").c_str(), "system.posix_acl_access", own.data(), own.size(), 0), 0);
    const ino_t inode = statOf(dir / "plain.txt").st_ino;

    for (const char* name : {"plain.txt", "shared.txt"}) {
        auto saved = fileio::ReplaceFile(dir / name, Text("new"));
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(ReadBack(dir / name), "new");
    }
    ASSERT_NE(statOf(dir / "plain.txt").st_ino, inode);  // a new file
    EXPECT_EQ(accessAclOf(dir / "plain.txt"), "");
    EXPECT_EQ(statOf(dir / "plain.txt").st_mode & 07777, 0600u);
    ASSERT_EQ(::chmod((dir / "plain.txt").c_str(), 0640), 0);
    EXPECT_EQ(accessAclOf(dir / "plain.txt"), "");
    EXPECT_EQ(accessAclOf(dir / "shared.txt"), own);
    EXPECT_EQ(statOf(dir / "shared.txt").st_mode & 07777, 0640u);
}

// Empty content has no space to reserve: an in-place save of nothing empties
// the file under every name it has, and a rewrite of nothing empties it too.
TEST(ReplaceFile, NothingSavedInPlaceEmptiesTheFile) {
    ScratchDir dir;
    const std::string file = dir / "linked.txt";
    ASSERT_TRUE(WriteFile(file, "old text"));
    ASSERT_EQ(::link(file.c_str(), (dir / "other").c_str()), 0);
    const ino_t inode = statOf(file).st_ino;
    ASSERT_TRUE(WriteFile(dir / "state", "old state"));

    auto saved = fileio::ReplaceFile(file, Text(""));
    ASSERT_TRUE(saved) << saved.error().message;
    auto rewritten = fileio::RewriteFile(dir / "state", "");
    ASSERT_TRUE(rewritten) << rewritten.error().message;

    EXPECT_EQ(ReadBack(file), "");
    EXPECT_EQ(ReadBack(dir / "other"), "");
    EXPECT_EQ(statOf(file).st_ino, inode);
    EXPECT_EQ(ReadBack(dir / "state"), "");
}

// In a child: fills the file system at dir by writing a file until no space is
// left; empty when it is full, else what went wrong.
std::string fillUp(const std::string& dir) {
    fileio::UniqueFd filler(::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!filler.IsOpen())
        return std::string("cannot make the filler: ") + std::strerror(errno);
    const std::string chunk(64 << 10, 'f');
    for (;;) {
        const int failed = fileio::WriteFully(filler.Get(), chunk);
        if (failed == ENOSPC)
            return "";
        if (failed != 0)
            return std::string("filling: ") + std::strerror(failed);
    }
}

// In a child, on a full file system at dir: tries every way of writing a whole
// file with more text than it holds, and reports a line for each: the error
// (or "saved"), and whether the file or the directory's names changed.
std::string saveOnAFullFileSystem(const ScratchDir& dir) {
    const std::string old(100 << 10, 'o');
    const std::string more(200 << 10, 'n');
    for (const char* name : {"plain.txt", "linked.txt", "state"})
        if (!WriteFile(dir / name, old))
            return std::string("cannot write ") + name;
    if (::link((dir / "linked.txt").c_str(), (dir / "other").c_str()) != 0)
        return "cannot link";
    if (std::string failed = fillUp(dir.Path()); !failed.empty())
        return failed;
    const auto names = dir.Names();

    struct Case {
        const char* name;
        std::function<Status()> save;
    } cases[] = {
        {"plain.txt", [&] { return StatusOf(fileio::ReplaceFile(dir / "plain.txt", Text(more))); }},
        {"linked.txt", [&] { return StatusOf(fileio::ReplaceFile(dir / "linked.txt", Text(more))); }},
        {"state", [&] { return fileio::RewriteFile(dir / "state", more); }},
        {"new.txt", [&] {
             return StatusOf(fileio::CreateFirstFreeFile([&](int) { return dir / "new.txt"; }, 1, Text(more)));
         }},
    };
    std::string report;
    for (const auto& c : cases) {
        auto saved = c.save();
        report += std::string(c.name) + ": " + (saved ? "saved" : saved.error().message);
        if (c.name != std::string("new.txt") && ReadBack(dir / c.name) != old)
            report += " (file changed)";
        if (dir.Names() != names)
            report += " (names changed)";
        report += "\n";
    }
    return report;
}

// On a real file system with no space left, every way of writing a whole file
// fails before the file changes and leaves nothing behind: the new file of a
// save cannot be written, and the space for a rewrite in place cannot be
// reserved. A small tmpfs, mounted in a child with its own mounts, is filled
// for it.
TEST(ReplaceFile, AFullFileSystemChangesNoFile) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string said = InChild([&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=1m") != 0)
            return std::string("cannot mount: ") + std::strerror(errno);
        return saveOnAFullFileSystem(dir);
    });
    if (said.starts_with("cannot mount"))
        GTEST_SKIP() << said;
    std::string expected;
    for (const char* name : {"plain.txt", "linked.txt", "state", "new.txt"})
        expected += std::string(name) + ": write " + (dir / name) + ": no space left on device\n";
    EXPECT_EQ(said, expected);
}

}  // namespace
