// Leaving the editor at a terminal, and stopping what it does there, without
// losing text: Ctrl-D with unsaved buffers, Ctrl-D or Ctrl-C at a save
// question (then kill -9), Ctrl-C during a long listing, Ctrl-\, a window
// closed under the shell that started the editor, and a terminal gone
// without a hang-up.
#include "pty_terminal.h"

#include <csignal>

#include <sys/prctl.h>

#include "tests/support/editor_process.h"

namespace {

using namespace pty_test;
namespace fs = std::filesystem;

class LeavingATerminal : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        std::ofstream(dir_ / "a.txt") << "alpha";
        std::ofstream(dir_ / "b.txt") << "beta";
        // Saved long ago: a recovery file written now is newer whatever the
        // clock's resolution.
        for (const char* name : {"a.txt", "b.txt"})
            fs::last_write_time(dir_ / name, fs::last_write_time(dir_ / name) - std::chrono::hours(1));
    }

    std::string question(const std::string& name) const {
        return "文件已修改，是否保存? (y/n) [" + (dir_ / name).string() + "]: ";
    }

    // a.txt and b.txt loaded and both changed; b.txt is active.
    void editBoth(Terminal& term) {
        for (const char* name : {"a.txt", "b.txt"}) {
            term.Type(std::string("load ") + name + "\r");
            ASSERT_TRUE(term.WaitFor("已加载: "));
            ASSERT_TRUE(term.WaitFor("> "));
            term.Type("append \"more\"\r");
            ASSERT_TRUE(term.WaitFor("已追加"));
            ASSERT_TRUE(term.WaitFor("> "));
        }
    }

    bool exists(const std::string& name) const { return fs::exists(dir_ / name); }

    // Where the editors started here keep their state.
    std::string stateHome() const { return (dir_ / "home" / ".local" / "state").string(); }

    // The journals left in the state folder.
    std::vector<std::string> journals() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(stateHome() + "/lined/journals", ignored))
            names.push_back(entry.path().filename().string());
        return names;
    }
};

TEST_F(LeavingATerminal, CtrlDAsksAboutEveryModifiedBufferAndWaitsForTheAnswers) {
    Terminal term(dir_);
    ASSERT_TRUE(term.WaitFor("> "));
    editBoth(term);

    term.Type("\x04");
    ASSERT_TRUE(term.WaitFor(question("a.txt")));
    term.Type("y\r");
    ASSERT_TRUE(term.WaitFor(question("b.txt")));
    term.Type("n\r");
    ASSERT_TRUE(term.WaitFor("已退出并保存工作区状态"));
    int status = term.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << term.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_EQ(ReadBack(dir_ / "a.txt"), "alpha\nmore");
    EXPECT_EQ(ReadBack(dir_ / "b.txt"), "beta");
    EXPECT_FALSE(exists("a.txt.save"));
    EXPECT_FALSE(exists("b.txt.save"));
    EXPECT_NE(ReadBack(dir_ / ".editor_workspace").find("b.txt"), std::string::npos);
    EXPECT_EQ(journals(), std::vector<std::string>{});
}

// Ctrl-D at a question: nobody is going to answer, so the editor ends as at a
// hang-up. The answer given before stands: no recovery file for a.txt.
TEST_F(LeavingATerminal, CtrlDAtAQuestionKeepsTheUnansweredTextInARecoveryFile) {
    Terminal term(dir_);
    ASSERT_TRUE(term.WaitFor("> "));
    editBoth(term);

    term.Type("\x04");
    ASSERT_TRUE(term.WaitFor(question("a.txt")));
    term.Type("n\r");
    ASSERT_TRUE(term.WaitFor(question("b.txt")));
    term.Type("\x04");
    ASSERT_TRUE(term.WaitFor("未保存的修改已写入: " + (dir_ / "b.txt.save").string()));
    int status = term.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << term.Output();
    EXPECT_EQ(WEXITSTATUS(status), 1);

    EXPECT_EQ(ReadBack(dir_ / "b.txt.save"), "beta\nmore");
    EXPECT_EQ(ReadBack(dir_ / "b.txt"), "beta");
    EXPECT_EQ(ReadBack(dir_ / "a.txt"), "alpha");
    EXPECT_FALSE(exists("a.txt.save"));
    EXPECT_TRUE(exists(".editor_workspace"));
    EXPECT_EQ(term.Output().find("错误: EOF"), std::string::npos) << term.Output();
    EXPECT_EQ(journals(), std::vector<std::string>{});
}

// A recovery file made after the start at the terminal (of an editor killed
// elsewhere, by a script's start that names it to nobody) is named by the
// load of its file at the prompt, on a line of its own before the load's.
TEST_F(LeavingATerminal, ALoadAtThePromptNamesARecoveryFileNotNamedYet) {
    Terminal term(dir_);
    ASSERT_TRUE(term.WaitFor("> "));
    ScratchDir elsewhere;
    {
        EditorProcess killed(elsewhere.Path(), {.stateHome = stateHome()});
        ASSERT_TRUE(killed.Started());
        killed.Send("load " + (dir_ / "a.txt").string() + "\nappend \"kept\"\n");
        ASSERT_TRUE(killed.WaitFor("已追加\n> ")) << killed.Output();
        ::kill(killed.Pid(), SIGKILL);
        killed.Finish();
    }
    {
        EditorProcess script(elsewhere.Path(), {.stateHome = stateHome()});
        ASSERT_TRUE(script.Started());
        script.CloseInput();
        script.Finish();
        EXPECT_EQ(script.Output(), "> 已退出并保存工作区状态\n");
    }
    ASSERT_EQ(ReadBack(dir_ / "a.txt.save"), "alpha\nkept");

    term.Type("load a.txt\r");
    ASSERT_TRUE(term.WaitFor("\r\n发现恢复文件: " + (dir_ / "a.txt.save").string() + "\r\n已加载: " +
                             (dir_ / "a.txt").string() + "\r\n> "));
    term.Type("close\r");
    ASSERT_TRUE(term.WaitFor("已关闭\r\n> "));
    term.Type("load a.txt\r");
    ASSERT_TRUE(term.WaitFor("\r\n已加载: " + (dir_ / "a.txt").string() + "\r\n> "));
    term.Type("exit\r");
    ASSERT_TRUE(term.WaitFor("已退出并保存工作区状态"));
    term.WaitForEnd();
    EXPECT_EQ(term.Output().find("发现恢复文件"), term.Output().rfind("发现恢复文件")) << "named once";
}

TEST_F(LeavingATerminal, CtrlCAtAQuestionCancelsCloseAndExitAndNothingElse) {
    Terminal term(dir_);
    ASSERT_TRUE(term.WaitFor("> "));
    editBoth(term);

    // close: the buffer stays open and modified.
    term.Type("close\r");
    ASSERT_TRUE(term.WaitFor(question("b.txt")));
    term.Type("ma");
    ASSERT_TRUE(term.WaitFor("ma"));
    term.Type("\x03");
    ASSERT_TRUE(term.WaitFor("错误: 已取消"));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("editor-list\r");
    ASSERT_TRUE(term.WaitFor("  a.txt [modified]"));
    ASSERT_TRUE(term.WaitFor("* b.txt [modified]"));
    ASSERT_TRUE(term.WaitFor("> "));

    // exit: the save answered yes stays done, the editor goes on, and the
    // state file is not written.
    term.Type("exit\r");
    ASSERT_TRUE(term.WaitFor(question("a.txt")));
    term.Type("y\r");
    ASSERT_TRUE(term.WaitFor(question("b.txt")));
    term.Type("\x03");
    ASSERT_TRUE(term.WaitFor("错误: 已取消"));
    ASSERT_TRUE(term.WaitFor("> "));
    EXPECT_FALSE(exists(".editor_workspace"));
    EXPECT_EQ(ReadBack(dir_ / "a.txt"), "alpha\nmore");
    term.Type("editor-list\r");
    ASSERT_TRUE(term.WaitFor("  a.txt\r\n"));
    ASSERT_TRUE(term.WaitFor("* b.txt [modified]"));
    ASSERT_TRUE(term.WaitFor("> "));

    // The same for the exit procedure that Ctrl-D starts.
    term.Type("\x04");
    ASSERT_TRUE(term.WaitFor(question("b.txt")));
    term.Type("\x03");
    ASSERT_TRUE(term.WaitFor("错误: 已取消"));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("show\r");
    ASSERT_TRUE(term.WaitFor("2: more"));
    ASSERT_TRUE(term.WaitFor("> "));

    term.Type("exit\r");
    ASSERT_TRUE(term.WaitFor(question("b.txt")));
    term.Type("n\r");
    ASSERT_TRUE(term.WaitFor("已退出并保存工作区状态"));
    int status = term.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << term.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadBack(dir_ / "b.txt"), "beta");
}

TEST_F(LeavingATerminal, CtrlCStopsALongShowAtALineEnd) {
    {
        std::ofstream big(dir_ / "big.txt");
        for (int i = 1; i <= 1000000; ++i)
            big << "line " << i << '\n';
    }
    Terminal term(dir_);
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("load big.txt\r");
    ASSERT_TRUE(term.WaitFor("已加载: "));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("show\r");
    ASSERT_TRUE(term.WaitFor("1000: line 1000\r\n"));
    term.Type("\x03");
    // At a line's end: the terminal may drop what it holds unshown when
    // Ctrl-C is typed, but what the editor writes after that ends a line.
    ASSERT_TRUE(term.WaitFor("\r\n已中断\r\n> "));
    EXPECT_EQ(term.Output().find("1000000: line 1000000"), std::string::npos);

    // The editor goes on, and the Ctrl-C stopped nothing else.
    term.Type("show 999999\r");
    ASSERT_TRUE(term.WaitFor("999999: line 999999"));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("exit\r");
    ASSERT_TRUE(term.WaitFor("已退出并保存工作区状态"));
    int status = term.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << term.Output();
}

// One line of 8 MiB, shown as it is, as loaded, as edited (then held in
// pieces), and as a log: Ctrl-C stops it inside the line, and what the editor
// says next starts on a line of its own.
TEST_F(LeavingATerminal, CtrlCStopsShowAndLogShowInsideOneLongLine) {
    const std::string line = std::string(8 << 20, '7') + "END";
    std::ofstream(dir_ / "long.txt") << line;
    std::ofstream(dir_ / ".long.txt.log") << line << '\n';
    struct Case {
        const char* name;
        std::string before;  // commands run first
        std::string listing;
        std::string shownFirst;
    } cases[] = {
        {"show, as loaded", "load long.txt\r", "show\r", "1: 7777777"},
        {"show, as edited", "load long.txt\rinsert 1:2 \"8\"\r", "show\r", "1: 787777"},
        {"log-show", "", "log-show long.txt\r", "7777777"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal term(dir_);
        ASSERT_TRUE(term.WaitFor("> "));
        term.Type(c.before);
        term.Type(c.listing);
        ASSERT_TRUE(term.WaitFor(c.shownFirst));  // then nothing more is read for now
        term.Type("\x03");
        ASSERT_TRUE(term.WaitFor("\r\n> "));
        const std::string after = term.Output().substr(term.Output().find(c.shownFirst));
        EXPECT_NE(after.find("\r\n已中断\r\n> "), std::string::npos) << after.substr(after.size() - 100);
        EXPECT_EQ(after.find("END"), std::string::npos);
        EXPECT_LT(after.size(), line.size() / 4);

        // The editor goes on.
        term.Type("dir-tree\r");
        ASSERT_TRUE(term.WaitFor("long.txt\r\n"));
        ASSERT_TRUE(term.WaitFor("> "));
    }
}

// Ctrl-\ ends the editor as a kill does, and the next start names the file
// that it left.
TEST_F(LeavingATerminal, CtrlBackslashKeepsTheTextAndTheNextStartSaysWhere) {
    {
        Terminal term(dir_);
        ASSERT_TRUE(term.WaitFor("> "));
        editBoth(term);
        term.Type("\x1c");
        int status = term.WaitForEnd();
        ASSERT_TRUE(WIFSIGNALED(status)) << term.Output();
        EXPECT_EQ(WTERMSIG(status), SIGQUIT);
        EXPECT_FALSE(WCOREDUMP(status));
    }
    EXPECT_EQ(ReadBack(dir_ / "a.txt.save"), "alpha\nmore");
    EXPECT_EQ(ReadBack(dir_ / "b.txt.save"), "beta\nmore");
    EXPECT_TRUE(exists(".editor_workspace"));
    EXPECT_FALSE(exists("core"));

    Terminal again(dir_);
    ASSERT_TRUE(again.WaitFor("发现恢复文件: " + (dir_ / "a.txt.save").string() + "\r\n"));
    ASSERT_TRUE(again.WaitFor("发现恢复文件: " + (dir_ / "b.txt.save").string() + "\r\n> "));
}

// An exit stopped at a question (Ctrl-C) goes back to the prompt with every
// buffer as it was, its journal included: a buffer answered no before the
// Ctrl-C still has its changes kept, and a kill -9 then loses none of them.
TEST_F(LeavingATerminal, AnExitStoppedAtAQuestionKeepsEveryJournal) {
    {
        Terminal term(dir_);
        ASSERT_TRUE(term.WaitFor("> "));
        editBoth(term);
        term.Type("exit\r");
        ASSERT_TRUE(term.WaitFor(question("a.txt")));
        term.Type("n\r");
        ASSERT_TRUE(term.WaitFor(question("b.txt")));
        term.Type("\x03");
        ASSERT_TRUE(term.WaitFor("错误: 已取消"));
        ASSERT_TRUE(term.WaitFor("> "));
        ::kill(term.Pid(), SIGKILL);
        int status = term.WaitForEnd();
        ASSERT_TRUE(WIFSIGNALED(status)) << term.Output();
    }
    Terminal again(dir_);
    ASSERT_TRUE(again.WaitFor("发现恢复文件: " + (dir_ / "a.txt.save").string() + "\r\n"));
    ASSERT_TRUE(again.WaitFor("发现恢复文件: " + (dir_ / "b.txt.save").string() + "\r\n> "));
    EXPECT_EQ(ReadBack(dir_ / "a.txt.save"), "alpha\nmore");
    EXPECT_EQ(ReadBack(dir_ / "b.txt.save"), "beta\nmore");
}

// The last words before the editor ends and the log's warnings name files
// too: at a terminal their control characters are shown, never sent.
TEST_F(LeavingATerminal, LastWordsAndLogWarningsCannotDriveTheTerminal) {
    const std::string name = "a\033[31mred.txt";
    const std::string shownPath = (dir_ / "a^[[31mred.txt").string();
    std::ofstream(dir_ / name) << "text";
    fs::last_write_time(dir_ / name, fs::last_write_time(dir_ / name) - std::chrono::hours(1));
    fs::create_directory(dir_ / ("." + name + ".log"));  // the log cannot be written
    const std::string path = (dir_ / name).string();
    std::ofstream(dir_ / ".editor_workspace")
        << "{\"editors\": [{\"path\": \"" << "a\\u001b[31mred.txt"
        << "\", \"modified\": true}], \"active\": \"\", \"logging\": [\"a\\u001b[31mred.txt\"]}";

    Terminal term(dir_);
    ASSERT_TRUE(term.WaitFor("[log warning] open " + (dir_ / ".a^[[31mred.txt.log").string()));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("append \"more\"\r");
    ASSERT_TRUE(term.WaitFor("已追加\r\n[log warning] open " + (dir_ / ".a^[[31mred.txt.log").string()));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("\x1c");
    ASSERT_TRUE(term.WaitFor("未保存的修改已写入: " + shownPath + ".save\r\n"));
    int status = term.WaitForEnd();
    ASSERT_TRUE(WIFSIGNALED(status)) << term.Output();

    EXPECT_EQ(ReadBack(dir_ / (name + ".save")), "text\nmore");
    EXPECT_EQ(term.Output().find("\033[31m"), std::string::npos) << term.Output();
}

// A terminal that goes away without a hang-up signal (it is not the
// controlling terminal of the editor's session, so closing it signals
// nobody): the editor finds it gone when it reads, and ends as at a hang-up.
// Stopped while the terminal closes, the editor next finds it already hung up
// (a read of nothing); running, it may meet the closing half done (a read
// error). Either way both buffers are kept, the workspace is stored, and the
// status is 1.
TEST_F(LeavingATerminal, ATerminalGoneWithoutAHangUpSignalEndsTheEditorAsAHangUp) {
    for (bool stoppedWhileClosing : {true, false}) {
        SCOPED_TRACE(stoppedWhileClosing ? "stopped while the terminal closed" : "running");
        for (const char* left : {"a.txt.save", "b.txt.save", ".editor_workspace"})
            fs::remove(dir_ / left);
        Terminal term(dir_, Start::InASessionWithoutATerminal);
        ASSERT_TRUE(term.WaitFor("> "));
        editBoth(term);

        int status = 0;
        if (stoppedWhileClosing) {
            ASSERT_EQ(::kill(term.Pid(), SIGSTOP), 0);
            ASSERT_EQ(::waitpid(term.Pid(), &status, WUNTRACED), term.Pid());
            ASSERT_TRUE(WIFSTOPPED(status));
        }
        term.Close();
        if (stoppedWhileClosing) {
            ASSERT_EQ(::kill(term.Pid(), SIGCONT), 0);
        }
        status = term.WaitForEnd();
        ASSERT_NE(status, -1) << "the editor did not end:\n" << term.Output();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(ReadBack(dir_ / "a.txt.save"), "alpha\nmore");
        EXPECT_EQ(ReadBack(dir_ / "b.txt.save"), "beta\nmore");
        EXPECT_NE(ReadBack(dir_ / ".editor_workspace").find("b.txt"), std::string::npos);
        EXPECT_EQ(ReadBack(dir_ / "a.txt"), "alpha");
    }
}

// The window closed: the terminal hangs up under the shell and the editor
// that it started. The editor may see its input end before any signal comes;
// either way both buffers are kept and the workspace stored. Run many times,
// since the order in which the two arrive differs from run to run.
TEST_F(LeavingATerminal, ClosingTheWindowOfTheShellKeepsEveryBuffer) {
    // Orphaned when the shell ends first, the editor is handed to this
    // process, which waits for it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    constexpr int tries = 10;
    for (int attempt = 0; attempt < tries; ++attempt) {
        for (const char* left : {"a.txt.save", "b.txt.save", ".editor_workspace"})
            fs::remove(dir_ / left);
        Terminal shell(dir_, Start::InAShell);
        ASSERT_TRUE(shell.WaitFor("$ "));
        shell.Type(std::string(LINED_BINARY) + "\r");
        ASSERT_TRUE(shell.WaitFor("> "));
        editBoth(shell);
        shell.Close();

        // Every process left (the shell, the editor) ends.
        auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            pid_t ended = ::waitpid(-1, nullptr, WNOHANG);
            if (ended < 0)
                break;  // no child left
            if (ended == 0)
                ::usleep(10000);
        }
        shell.Forget();
        SCOPED_TRACE("try " + std::to_string(attempt + 1));
        EXPECT_EQ(ReadBack(dir_ / "a.txt.save"), "alpha\nmore");
        EXPECT_EQ(ReadBack(dir_ / "b.txt.save"), "beta\nmore");
        auto state = ReadBack(dir_ / ".editor_workspace");
        EXPECT_NE(state.find("b.txt"), std::string::npos);
        if (HasFailure())
            break;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
