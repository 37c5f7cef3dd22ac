// Drives the built editor through a real pseudo-terminal, as a user types into
// it: line editing, history, completion, Ctrl-C, the save question and Ctrl-D.
// Every step waits for the editor's answer before typing on, with generous
// time limits, so that a slow (sanitizer) build passes as well.
#include "pty_terminal.h"

namespace {

using namespace pty_test;
namespace fs = std::filesystem;

using TerminalSession = TerminalTest;

TEST_F(TerminalSession, EditsRecallsCompletesAndSurvivesCtrlC) {
    Terminal term(dir_);
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor("> "));

    // A command name and a file name with a blank in it, both by Tab. Keys
    // are typed ahead: the line editor takes them in order, and only the
    // editor's answers show that they did what they should (its redrawing of
    // the line is cursor movements, not text to look for).
    term.Type("lo\t");
    ASSERT_TRUE(term.WaitFor("load      log-off   log-on    log-show"));  // several match: listed
    term.Type("a\tmy\t\r");
    ASSERT_TRUE(term.WaitFor("已加载: " + (dir_ / "my notes.txt").string()));
    ASSERT_TRUE(term.WaitFor("> "));

    // A typo fixed in the middle of the line with the arrow keys; a wide
    // character erased whole by Backspace.
    term.Type(std::string("append \"helo world\"") + left + left + left + left + left + left + left + left + "l\r");
    ASSERT_TRUE(term.WaitFor("已追加"));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("append \"中文字\x7f\"\r");
    ASSERT_TRUE(term.WaitFor("已追加"));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("show\r");
    ASSERT_TRUE(term.WaitFor("2: hello world"));
    ASSERT_TRUE(term.WaitFor("3: 中文"));
    ASSERT_TRUE(term.WaitFor("> "));

    // An earlier line recalled with Up and run again.
    term.Type("undo\r");
    ASSERT_TRUE(term.WaitFor("已撤销"));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type(std::string(up) + up + "\r");
    ASSERT_TRUE(term.WaitFor("2: hello world"));
    ASSERT_TRUE(term.WaitFor("> "));

    // Ctrl-C drops the half-typed line; the editor goes on. The terminal
    // throws away keys not yet read when Ctrl-C is pressed, so the line must
    // be seen first (typed at the end of a line, keys are echoed as they are).
    term.Type("append \"never\"");
    ASSERT_TRUE(term.WaitFor("never\""));
    term.Type("\x03");
    ASSERT_TRUE(term.WaitFor("^C"));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("editor-list\r");
    ASSERT_TRUE(term.WaitFor("* my notes.txt [modified]"));
    ASSERT_TRUE(term.WaitFor("> "));

    // The save question: answered.
    const std::string question = "文件已修改，是否保存? (y/n) [" + (dir_ / "my notes.txt").string() + "]: ";
    term.Type("close\r");
    ASSERT_TRUE(term.WaitFor(question));
    term.Type("y\r");
    ASSERT_TRUE(term.WaitFor("已关闭"));
    ASSERT_TRUE(term.WaitFor("> "));

    // Ctrl-D on an empty line ends the input: the exit procedure runs.
    term.Type("\x04");
    ASSERT_TRUE(term.WaitFor("已退出并保存工作区状态"));
    int status = term.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << term.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(ReadBack(dir_ / "my notes.txt"), "old\nhello world");
    EXPECT_TRUE(fs::exists(dir_ / ".editor_workspace"));
    EXPECT_EQ(term.Output().find("未知命令"), std::string::npos) << term.Output();
}

TEST_F(TerminalSession, CtrlZStopsWithTheTerminalAsItWasAndFgGoesOnWithTheLine) {
    Terminal term(dir_, Start::AsAJob);
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("load my");
    ASSERT_TRUE(term.WaitFor("load my"));
    term.Type("\x1a");
    ASSERT_TRUE(term.WaitFor("[stopped: cooked]"));
    // Continued: the half-typed line is still there, and still edited.
    term.Type("\t\r");
    ASSERT_TRUE(term.WaitFor("已加载: " + (dir_ / "my notes.txt").string()));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("\x04");
    ASSERT_TRUE(term.WaitFor("已退出并保存工作区状态"));
    int status = term.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << term.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TerminalSession, ATerminationPutsTheTerminalBackFirst) {
    Terminal term(dir_);
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("show 1");
    ASSERT_TRUE(term.WaitFor("show 1"));
    termios whileEditing{};
    ASSERT_EQ(::tcgetattr(term.Master(), &whileEditing), 0);
    EXPECT_EQ(whileEditing.c_lflag & (ICANON | ECHO), 0u);  // the line editor's own mode

    ::kill(term.Pid(), SIGTERM);
    int status = term.WaitForEnd();
    ASSERT_TRUE(WIFSIGNALED(status)) << term.Output();
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    termios after{};
    ASSERT_EQ(::tcgetattr(term.Master(), &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
}

// What a file holds is shown, not obeyed: an escape sequence or a carriage
// return in a line cannot recolour the terminal or overwrite the line number.
TEST_F(TerminalSession, ShowsControlCharactersOfAFileInsteadOfSendingThem) {
    std::ofstream(dir_ / "c.txt") << "\033[31mred\033]0;title\a\n12\r34\x7f\u0085end";
    Terminal term(dir_);
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("load c.txt\r");
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("show\r");
    ASSERT_TRUE(term.WaitFor("1: ^[[31mred^[]0;title^G\r\n2: 12^M34^?<U+0085>end\r\n"));
    EXPECT_EQ(term.Output().find("\033[31m"), std::string::npos);
    EXPECT_EQ(term.Output().find("\a"), std::string::npos);
}

}  // namespace
