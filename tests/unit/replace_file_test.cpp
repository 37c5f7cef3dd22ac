// A save replaces the file whole or leaves it exactly as it was, and respects
// the file it replaces: who may write it, its owner and group, its extended
// attributes. The faults are made for real in forked children: a file size
// limit stands for a full disk, nobody (uid 65534) for an unprivileged user.
#include "base/file_save.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/file_read.h"
#include "child_process.h"
#include "scratch_dir.h"
#include "text_content.h"
#include "tests/support/write_file.h"

namespace {

namespace fs = std::filesystem;

std::string contentOf(const std::string& path) {
    auto content = fileio::ReadFile(path);
    return content ? *content : "<" + content.error().message + ">";
}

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
    EXPECT_EQ(contentOf(file), old);
    EXPECT_EQ(dir.Names(), before);

    EXPECT_EQ(save("new", 0), "");
    EXPECT_EQ(contentOf(file), "new");
    EXPECT_EQ(dir.Names(), before);
    EXPECT_EQ(statOf(file).st_ino == inode, s.keepsInode);
    if (s.hardLinked) {
        EXPECT_EQ(contentOf(dir / "other"), "new");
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
        EXPECT_EQ(contentOf(file), "old");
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
    EXPECT_EQ(contentOf(file), "new");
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
            EXPECT_EQ(contentOf(file), "new text");
            EXPECT_EQ(after.st_ino, inode);
        } else {
            EXPECT_EQ(said, "open " + file + ": permission denied");
            EXPECT_EQ(contentOf(file), "old");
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
    EXPECT_EQ(contentOf(file), "new");
}

}  // namespace
