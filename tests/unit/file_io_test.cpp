// Whole-file I/O against conditions that hold for root too.
#include "store/directory.h"
#include "store/file_read.h"
#include "store/file_save.h"
#include "store/locked_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/status_of.h"
#include "tests/support/text_content.h"
#include "tests/support/write_file.h"

namespace {

// What op says when run in a child whose files may not grow past bytes: its
// error, or "succeeded".
template <class Op>
std::string errorUnderSizeLimit(rlim_t bytes, const Op& op) {
    return InChild([&] {
        LimitFileSize(bytes);
        auto done = op();
        return done ? std::string("succeeded") : done.error().message;
    });
}

namespace fs = std::filesystem;

TEST(FileIo, ReadsAndWritesWholeFilesByteForByte) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::string data("a\0b\r\xFF\n", 6);
    ASSERT_TRUE(WriteFile(dir / "f", std::string(100000, 'x')));
    ASSERT_TRUE(fileio::ReplaceFile(dir / "f", Text(data)));  // no trace of the longer file
    EXPECT_EQ(fileio::ReadFile(dir / "f").value(), data);
    ASSERT_TRUE(fileio::AppendFile(dir / "f", "tail"));
    EXPECT_EQ(fileio::ReadFile(dir / "f").value(), data + "tail");
    EXPECT_EQ(fileio::ReadFile(dir / "empty").error().kind, ErrorKind::NotFound);
}

TEST(FileIo, ReportsFailuresWithOperationPathAndReason) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::ofstream(dir / "plain") << "x";
    fs::create_symlink("/dev/full", dir / "full");
    fs::create_hard_link(dir / "plain", dir / "second name");
    struct Case {
        Status result;
        std::string message;
    } cases[] = {
        {StatusOf(fileio::ReplaceFile(dir / "full", Text("x"))), "write " + (dir / "full") + ": no space left on device"},
        {fileio::AppendFile(dir / "full", "x"), "open " + (dir / "full") + ": too many levels of symbolic links"},
        {fileio::RewriteFile(dir / "full", "x"), "open " + (dir / "full") + ": too many levels of symbolic links"},
        {fileio::AppendFile(dir / "second name", "y"), "open " + (dir / "second name") + ": too many links"},
        {fileio::RewriteFile(dir / "second name", "y"), "open " + (dir / "second name") + ": too many links"},
        {[&]() -> Status {
             TRY(fileio::TakeFile(dir / "second name"));
             return {};
         }(),
         "open " + (dir / "second name") + ": too many links"},
        {StatusOf(fileio::ReplaceFile(dir / "plain/x", Text("x"))), "open " + (dir / "plain/x") + ": not a directory"},
        {fileio::RewriteFile(dir / "plain/x", "x"), "open " + (dir / "plain/x") + ": not a directory"},
        {fileio::MakeDirs(dir / "plain/sub"), "mkdir " + (dir / "plain") + ": not a directory"},
        {fileio::MakeDirs(dir / "plain"), "mkdir " + (dir / "plain") + ": not a directory"},
        {StatusOf(fileio::ReplaceFile(dir.Path(), Text("x"))), "open " + dir.Path() + ": is a directory"},
        {fileio::RewriteFile(dir.Path(), "x"), "open " + dir.Path() + ": is a directory"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.message;
        EXPECT_EQ(c.result.error().message, c.message);
        EXPECT_EQ(c.result.error().kind, ErrorKind::Plain);
    }
    EXPECT_EQ(fileio::ReadFile(dir / "plain").value(), "x");
    EXPECT_EQ(fileio::ReadFile(dir / "missing/x").error().message,
              "open " + (dir / "missing/x") + ": no such file or directory");
}

TEST(FileIo, MakesMissingDirectoriesWithTheGivenMode) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    auto oldMask = ::umask(022);
    ASSERT_TRUE(fileio::MakeDirs(dir / "a/b/c"));
    ASSERT_TRUE(fileio::MakeDirs(dir / "a/b/c"));  // existing: no failure
    ::umask(oldMask);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "a/b").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

// However deep the path: one of 300 parts is made, and one longer than
// the system takes (30,000 parts, 60 KB) is refused in its words before
// anything is made.
TEST(FileIo, MakesDeepDirectoriesAndRefusesAPathTooLongWithoutMakingAny) {
    ScratchDir dir;
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "d/";
    ASSERT_TRUE(fileio::MakeDirs(dir / deep));
    EXPECT_EQ(fileio::Stat(dir / deep).value(), fileio::FileType::Directory);

    std::string tooLong;
    for (int i = 0; i < 30000; ++i)
        tooLong += "a/";
    auto refused = fileio::MakeDirs(dir / tooLong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "mkdir " + (dir / tooLong) + ": file name too long");
    EXPECT_FALSE(fileio::Stat(dir / "a"));
}

TEST(FileIo, ReplaceFileKeepsPermissionsLinksAndOtherNames) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    auto oldMask = ::umask(022);
    std::ofstream(dir / "private") << "old text that is longer";
    ::chmod((dir / "private").c_str(), 0600);
    ASSERT_TRUE(fileio::ReplaceFile(dir / "private", Text("new")));
    ASSERT_TRUE(fileio::ReplaceFile(dir / "fresh", Text("created")));
    ::umask(oldMask);
    EXPECT_EQ(fileio::ReadFile(dir / "private").value(), "new");
    EXPECT_EQ(fs::status(dir / "private").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fileio::ReadFile(dir / "fresh").value(), "created");
    EXPECT_EQ(fs::status(dir / "fresh").permissions() & fs::perms::all, static_cast<fs::perms>(0644));

    // Through a link the file it points to gets the text; the link stays a link.
    std::ofstream(dir / "target") << "old";
    fs::create_symlink("target", dir / "link");
    ASSERT_TRUE(fileio::ReplaceFile(dir / "link", Text("via link")));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(fileio::ReadFile(dir / "target").value(), "via link");

    // A link to nothing yet: the file it names is created, and the link kept.
    fs::create_symlink("made later", dir / "dangling");
    ASSERT_TRUE(fileio::ReplaceFile(dir / "dangling", Text("through a dangling link")));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
    EXPECT_EQ(fileio::ReadFile(dir / "made later").value(), "through a dangling link");

    // A file with two names stays one file.
    fs::create_hard_link(dir / "target", dir / "second name");
    ASSERT_TRUE(fileio::ReplaceFile(dir / "second name", Text("both")));
    EXPECT_EQ(fileio::ReadFile(dir / "target").value(), "both");

    // A device is written in place, so its failure shows.
    fs::create_symlink("/dev/full", dir / "full");
    EXPECT_EQ(fileio::ReplaceFile(dir / "full", Text("x")).error().message,
              "write " + (dir / "full") + ": no space left on device");
    EXPECT_TRUE(fs::is_symlink(dir / "full"));
    EXPECT_EQ(fileio::ReplaceFile(dir.Path(), Text("x")).error().message, "open " + dir.Path() + ": is a directory");
}

// A write that fails half way (here: a file size limit) leaves the old file
// whole and no stray file behind.
TEST(FileIo, ReplaceFileThatFailsLeavesTheOldFileWhole) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::ofstream(dir / "notes.txt") << "precious";
    EXPECT_EQ(errorUnderSizeLimit(16, [&] { return fileio::ReplaceFile(dir / "notes.txt", Text(std::string(4096, 'x'))); }),
              "write " + (dir / "notes.txt") + ": file too large");
    EXPECT_EQ(fileio::ReadFile(dir / "notes.txt").value(), "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

// Content that comes in pieces, small ones gathered and large ones written as
// they are, lands in order; it fails like a single text, leaving the old file.
TEST(FileIo, ReplaceFileWritesContentGivenInPieces) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::vector<std::string> pieces;
    for (int i = 0; i < 3000; ++i)
        pieces.push_back(std::to_string(i) + (i % 7 ? "," : "\n"));
    pieces.push_back(std::string(3 << 20, 'L'));  // past the gathering buffer
    for (int i = 0; i < 200000; ++i)
        pieces.push_back(i % 2 ? "ab" : "\xE4\xB8");
    pieces.push_back(std::string(600 << 10, 'M'));
    pieces.push_back("end");
    std::string whole;
    for (const auto& piece : pieces)
        whole += piece;
    auto content = [&](const fileio::Sink& write) {
        for (const auto& piece : pieces)
            write(piece);
    };

    std::ofstream(dir / "big.txt") << "old";
    ASSERT_TRUE(fileio::ReplaceFile(dir / "big.txt", content));
    EXPECT_EQ(fileio::ReadFile(dir / "big.txt").value(), whole);

    fs::create_symlink("/dev/full", dir / "full");
    EXPECT_EQ(fileio::ReplaceFile(dir / "full", content).error().message,
              "write " + (dir / "full") + ": no space left on device");

    EXPECT_EQ(errorUnderSizeLimit(1 << 20, [&] { return fileio::ReplaceFile(dir / "big.txt", content); }),
              "write " + (dir / "big.txt") + ": file too large");
    EXPECT_EQ(fileio::ReadFile(dir / "big.txt").value(), whole);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

// A recovery file is only ever a new file: whatever stands at the name, even a
// dangling link, is left alone, and a file that cannot be written whole is gone.
TEST(FileIo, CreateFirstFreeFileNeverTouchesWhatExists) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::ofstream(dir / "taken") << "old";
    fs::create_symlink(dir / "nowhere", dir / "link");
    fs::create_directory(dir / "sub");
    auto only = [&](const std::string& name) { return [path = dir / name](int) { return path; }; };
    for (const char* name : {"taken", "link", "sub"}) {
        auto created = fileio::CreateFirstFreeFile(only(name), 1, Text("new"));
        ASSERT_FALSE(created) << name;
        EXPECT_EQ(created.error().message, "open " + (dir / name) + ": file exists");
    }
    EXPECT_EQ(fileio::ReadFile(dir / "taken").value(), "old");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    auto names = [&](int n) { return dir / ("try." + std::to_string(n)); };
    std::ofstream(names(0)) << "taken";
    auto created = fileio::CreateFirstFreeFile(names, 3, Text(std::string("a\0b", 3)));
    ASSERT_TRUE(created);
    EXPECT_EQ(*created, names(1));
    EXPECT_EQ(fileio::ReadFile(names(1)).value(), std::string("a\0b", 3));

    EXPECT_EQ(errorUnderSizeLimit(16, [&] { return fileio::CreateFirstFreeFile(only("big"), 1, Text(std::string(4096, 'x'))); }),
              "write " + (dir / "big") + ": file too large");
    EXPECT_FALSE(fs::exists(dir / "big"));
}

// A NUL byte would cut the path short at the system call and act on another file.
TEST(FileIo, RefusesPathsWithANulByte) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    std::ofstream(dir / "a") << "keep";
    const std::string withNul = (dir / "a") + std::string("\0b", 2);
    EXPECT_FALSE(fileio::ReadFile(withNul));
    EXPECT_FALSE(fileio::RewriteFile(withNul, "x"));
    EXPECT_FALSE(fileio::ReplaceFile(withNul, Text("x")));
    EXPECT_FALSE(fileio::AppendFile(withNul, "x"));
    EXPECT_FALSE(fileio::MakeDirs(withNul));
    EXPECT_FALSE(fileio::Stat(withNul));
    EXPECT_FALSE(fileio::ListDir(dir.Path() + std::string("\0", 1)));
    EXPECT_EQ(fileio::Stat(withNul).error().message, "stat " + withNul + ": invalid argument");
    EXPECT_EQ(fileio::ReadFile(dir / "a").value(), "keep");
}

// A device or a pipe may never end or never answer: nothing waits on one.
// A file that says it is empty and is not (as in /proc) is read to its end.
TEST(FileIo, ReadsAFileWhoseSizeSaysNothing) {
    auto status = fileio::ReadFile("/proc/self/status");
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_TRUE(status->starts_with("Name:")) << *status;
    EXPECT_NE(status->find("\nPid:"), std::string::npos);
}

TEST(FileIo, NeitherReadsNorWaitsOnDevicesAndPipes) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
    EXPECT_EQ(fileio::ReadFile("/dev/zero").error().message, "read /dev/zero: not a regular file");
    EXPECT_EQ(fileio::ReadFile(dir / "pipe").error().message, "read " + (dir / "pipe") + ": not a regular file");
    EXPECT_EQ(fileio::ReadFile(dir.Path()).error().message, "read " + dir.Path() + ": is a directory");
    // No reader on the pipe: writing fails at once instead of blocking.
    const std::string noReader = "open " + (dir / "pipe") + ": no such device or address";
    EXPECT_EQ(fileio::ReplaceFile(dir / "pipe", Text("x")).error().message, noReader);
    EXPECT_EQ(fileio::AppendFile(dir / "pipe", "x").error().message, noReader);
    EXPECT_EQ(fileio::RewriteFile(dir / "pipe", "x").error().message, noReader);

    // With a reader the pipe opens, and the files that must be regular refuse
    // it without writing a byte into it.
    const int reader = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string notRegular = "write " + (dir / "pipe") + ": not a regular file";
    EXPECT_EQ(fileio::AppendFile(dir / "pipe", "x").error().message, notRegular);
    EXPECT_EQ(fileio::RewriteFile(dir / "pipe", "x").error().message, notRegular);
    char got = 0;
    EXPECT_EQ(::read(reader, &got, 1), 0);  // no writer left, nothing written
    ::close(reader);
}

TEST(FileIo, ListsEntriesWithoutFollowingLinks) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    fs::create_directory(dir / "sub");
    std::ofstream(dir / "file") << "";
    fs::create_directory_symlink(dir / "sub", dir / "link");
    auto entries = fileio::ListDir(dir.Path());
    ASSERT_TRUE(entries);
    std::map<std::string, bool> isDir;
    for (const auto& entry : *entries)
        isDir[entry.name] = entry.isDir;
    EXPECT_EQ(isDir, (std::map<std::string, bool>{{"file", false}, {"link", false}, {"sub", true}}));
    EXPECT_EQ(fileio::Stat(dir / "link").value(), fileio::FileType::Directory);
    EXPECT_EQ(fileio::Stat("/dev/null").value(), fileio::FileType::Other);
}

}  // namespace
