// Reading lines and asking the save question over real pipes.
#include "cli/console.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/output.h"
#include "tests/support/editor_process.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"

namespace {

// A console whose input is fed from a string and whose output is collected.
class ConsoleOverPipes {
public:
    explicit ConsoleOverPipes(std::string input) {
        EXPECT_EQ(::pipe(in_), 0);
        EXPECT_EQ(::pipe(out_), 0);
        ::fcntl(out_[0], F_SETFL, O_NONBLOCK);
        feeder_ = std::thread([fd = in_[1], input = std::move(input)] {
            fileio::WriteAll(fd, input);
            ::close(fd);
        });
        console_.emplace(in_[0], out_[1], Terminals{}, StateFolder(Fail("no state folder")));
    }
    ~ConsoleOverPipes() {
        feeder_.join();
        for (int fd : {in_[0], out_[0], out_[1]})
            ::close(fd);
    }
    Console& console() { return *console_; }
    // All the console has said: what it holds for the pipe goes out first, as
    // it does before the editor ends.
    std::string output() {
        console_->Flush();
        return ReadToEnd(out_[0]);
    }

private:
    int in_[2]{};
    int out_[2]{};
    std::thread feeder_;
    std::optional<Console> console_;
};

TEST(Console, ReadsLinesWithoutTheirLineEnds) {
    std::string huge(10 * 1024 * 1024, 'x');
    ConsoleOverPipes io("one\r\ntwo\r\r\n  three  \n\n" + huge + "\nlast");
    auto& console = io.console();
    for (std::string expected : {"one", "two", "  three  ", "", huge.c_str(), "last"}) {
        auto line = console.ReadCommand("");
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, expected);
    }
    auto end = console.ReadCommand("");
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, ErrorKind::EndOfInput);
    EXPECT_FALSE(console.ReadCommand(""));
}

TEST(Console, OverPipesShowsThePromptAsPlainBytes) {
    // Not terminals: no line editor, so a script sees the prompt and nothing else.
    ConsoleOverPipes io("show\r\n");
    auto line = io.console().ReadCommand("> ");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "show");
    EXPECT_EQ(io.console().ReadCommand("> ").error().kind, ErrorKind::EndOfInput);
    EXPECT_EQ(io.output(), "> > ");
}

TEST(Console, ReadsAHugeLastLineWithoutALineEnd) {
    std::string huge(10 * 1024 * 1024 + 7, 'y');
    ConsoleOverPipes io(huge);
    auto line = io.console().ReadCommand("");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->size(), huge.size());
    EXPECT_EQ(io.console().ReadCommand("").error().kind, ErrorKind::EndOfInput);
}

TEST(Console, KeepsNulAndInvalidBytesInsideALine) {
    ConsoleOverPipes io(std::string("a\0b\xFF\n", 5));
    auto line = io.console().ReadCommand("");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, std::string("a\0b\xFF", 4));
}

TEST(Console, ConfirmSaveAcceptsYesAndNoInAnyCase) {
    struct Case {
        const char* answer;
        bool save;
    } cases[] = {{"y", true}, {" YES \t", true}, {"Yes", true}, {"n", false}, {"No", false}, {"\tNO ", false}};
    for (const auto& c : cases) {
        ConsoleOverPipes io(std::string(c.answer) + "\n");
        auto save = io.console().ConfirmSave("/d/a.txt");
        ASSERT_TRUE(save) << c.answer;
        EXPECT_EQ(*save, c.save) << c.answer;
        EXPECT_EQ(io.output(), "文件已修改，是否保存? (y/n) [/d/a.txt]: ");
    }
}

TEST(Console, ConfirmSaveAsksAgainUntilAnswered) {
    ConsoleOverPipes io("\nmaybe\nyes please\nn\n");
    auto save = io.console().ConfirmSave("/d/a.txt");
    ASSERT_TRUE(save);
    EXPECT_FALSE(*save);
    const std::string question = "文件已修改，是否保存? (y/n) [/d/a.txt]: ";
    const std::string again = "请输入 y 或 n\n";
    EXPECT_EQ(io.output(), question + again + question + again + question + again + question);
}

TEST(Console, ConfirmSaveFailsAtEndOfInput) {
    ConsoleOverPipes io("");
    auto save = io.console().ConfirmSave("/d/a.txt");
    ASSERT_FALSE(save);
    EXPECT_EQ(save.error().kind, ErrorKind::EndOfInput);
}

// Standard input that cannot be read at all (a directory): the failure is
// reported once, in the system's words, and then the input counts as ended.
TEST(Console, AReadFailureIsReportedOnceThenTheInputHasEnded) {
    int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    {
        Console console(dir, out[1], Terminals{}, StateFolder(Fail("no state folder")));
        auto failed = console.ReadCommand("> ");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, "read standard input: is a directory");
        auto ended = console.ReadCommand("> ");
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().kind, ErrorKind::EndOfInput);
    }
    for (int fd : {dir, out[0], out[1]})
        ::close(fd);
}

// The editor whose reader has gone away: every write fails, and the editor
// still runs the script to its end, saves, and ends as usual.
TEST(Console, TheEditorGoesOnWhenNobodyReadsItsOutput) {
    ScratchDir dir;
    ASSERT_FALSE(dir.Path().empty());
    EditorProcess editor(dir.Path());
    ASSERT_TRUE(editor.Started());
    editor.CloseOutput();  // nobody reads
    editor.Send("load a.txt\nappend \"kept\"\nshow\nsave\nexit\n");
    editor.CloseInput();
    int status = editor.WaitWithoutReading();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadBack(dir / "a.txt"), "kept");
}

}  // namespace
