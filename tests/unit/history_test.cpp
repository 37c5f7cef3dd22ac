// The history file of command lines typed at a terminal: which lines are
// kept, the last thousand only, a file and folder nobody else may read, a
// torn last line, and a script that never touches it.
#include "cli/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "tests/support/editor_process.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

namespace {

namespace fs = std::filesystem;

// As bash's ignoreboth: blank lines, lines that start with a blank, and a
// line like the one before are not kept; nor a line the file cannot hold.
TEST(CommandHistory, KeepsWhatBashKeepsWithIgnoreboth) {
    struct Case {
        std::string line;
        std::string previous;
        bool kept;
    } cases[] = {
        {"show", "", true},
        {"show", "load a.txt", true},
        {"show", "show", false},
        {"show ", "show", true},  // not the same line
        {" show", "", false},
        {"\tshow", "", false},
        {"", "", false},
        {"   ", "", false},
        {"append \"a\nb\"", "", false},
        {"append \"a\rb\"", "", false},
        {"append \"\x9b\xff\"", "", true},  // any other byte is kept as typed
    };
    for (const auto& c : cases)
        EXPECT_EQ(CommandHistory::Keeps(c.line, c.previous), c.kept) << "\"" << c.line << "\"";
}

class HistoryFile : public ::testing::Test {
protected:
    ScratchDir dir_;
    const std::string folder_ = dir_ / "state/lined";
    const std::string file_ = folder_ + "/history";
    CommandHistory history_{StateFolder(folder_)};
};

TEST_F(HistoryFile, IsMadeForItsOwnerOnlyAndKeepsTheLastThousandLines) {
    EXPECT_TRUE(history_.Load().empty());  // no file yet
    for (int n = 1; n <= 1005; ++n)
        ASSERT_TRUE(history_.Add("show " + std::to_string(n)));

    struct stat info {};
    ASSERT_EQ(::stat(folder_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto lines = history_.Load();
    ASSERT_EQ(lines.size(), CommandHistory::kept);
    EXPECT_EQ(lines.front(), "show 6");
    EXPECT_EQ(lines.back(), "show 1005");
    std::string expected;
    for (int n = 6; n <= 1005; ++n)
        expected += "show " + std::to_string(n) + "\n";
    EXPECT_EQ(ReadBack(file_), expected);
}

// A file written by hand or cut short: read for what it holds, its last line
// ended before the next is added, and its access narrowed to its owner.
TEST_F(HistoryFile, ALastLineCutShortIsEndedAndAWiderFileNarrowed) {
    fs::create_directories(folder_);
    ASSERT_TRUE(WriteFile(file_, "load a.txt\n\nshow"));
    ::chmod(file_.c_str(), 0644);
    EXPECT_EQ(history_.Load(), (std::vector<std::string>{"load a.txt", "show"}));

    ASSERT_TRUE(history_.Add("exit"));
    EXPECT_EQ(ReadBack(file_), "load a.txt\n\nshow\nexit\n");
    struct stat info {};
    ASSERT_EQ(::stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A link at the file's place, symbolic or hard, is never written through.
TEST_F(HistoryFile, ALinkInItsPlaceIsNotWrittenThrough) {
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "a hard link" : "a symbolic link");
        fs::create_directories(folder_);
        ASSERT_TRUE(WriteFile(dir_ / "elsewhere", "mine\n"));
        if (hard)
            fs::create_hard_link(dir_ / "elsewhere", file_);
        else
            fs::create_symlink(dir_ / "elsewhere", file_);
        EXPECT_FALSE(history_.Add("show"));
        EXPECT_EQ(ReadBack(dir_ / "elsewhere"), "mine\n");
        fs::remove(file_);
    }
}

// Commands from a pipe are a script's, not a person's: no history file is
// made, and one there is left as it was.
TEST(HistoryOfAScript, APipeNeitherReadsNorWritesIt) {
    for (bool fileThere : {false, true}) {
        SCOPED_TRACE(fileThere ? "a history file there" : "no history file");
        ScratchDir dir;
        const std::string history = StateHomeFor(dir.Path()) + "/lined/history";
        if (fileThere) {
            fs::create_directories(StateHomeFor(dir.Path()) + "/lined");
            ASSERT_TRUE(WriteFile(history, "load a.txt\n"));
        }
        EditorProcess editor(dir.Path());
        ASSERT_TRUE(editor.Started());
        editor.Send("load b.txt\nappend \"x\"\nshow\nsave\nexit\n");
        editor.CloseInput();
        EXPECT_EQ(editor.Finish(), 0) << editor.Output();
        EXPECT_NE(editor.Output().find("1: x"), std::string::npos) << editor.Output();
        if (fileThere)
            EXPECT_EQ(ReadBack(history), "load a.txt\n");
        else
            EXPECT_FALSE(fs::exists(history));
    }
}

}  // namespace
