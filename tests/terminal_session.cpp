// Drives the built editor through a real pseudo-terminal, as a user types into
// it: line editing, history, completion, Ctrl-C, the save question and Ctrl-D.
// Every step waits for the editor's answer before typing on, with generous
// time limits, so that a slow (sanitizer) build passes as well.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto patience = std::chrono::seconds(60);

constexpr const char* left = "\033[D";
constexpr const char* up = "\033[A";

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// How the editor is started on the terminal.
enum class Start {
    Directly,
    // Under a small job-control shell, so that Ctrl-Z really stops it: the
    // shell reports "[stopped: cooked]" or "[stopped: raw]" (the terminal's
    // mode while the editor is stopped), then continues it as fg does.
    AsAJob,
    // Reading its keys from a second terminal, which is not its controlling
    // one: closing that terminal ends its input without a hang-up signal.
    KeysFromASecondTerminal,
};

// The editor running on the far side of a pseudo-terminal in dir.
class Terminal {
public:
    explicit Terminal(const fs::path& dir, Start start = Start::Directly) {
        winsize size{};
        size.ws_row = 30;
        size.ws_col = 100;
        int in = -1;
        if (start == Start::KeysFromASecondTerminal && ::openpty(&keys_, &in, nullptr, nullptr, &size) != 0)
            return;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (in >= 0 && pid_ != 0)
            ::close(in);
        if (pid_ == 0) {
            if (keys_ >= 0)
                ::close(keys_);
            if (::chdir(dir.c_str()) != 0)
                _exit(127);
            // The editor must not take its character type from the
            // environment, nor read a configuration file from HOME.
            ::setenv("TERM", "xterm", 1);
            ::setenv("LC_ALL", "C", 1);
            ::setenv("LANG", "C", 1);
            ::setenv("HOME", (dir / "home").c_str(), 1);
            ::setenv("INPUTRC", (dir / "home" / "inputrc").c_str(), 1);
            if (in >= 0 && (::dup2(in, STDIN_FILENO) < 0 || ::close(in) != 0))
                _exit(127);
            if (start == Start::AsAJob)
                _exit(runAsAJob());
            ::execl(LINED_BINARY, LINED_BINARY, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            ::close(master_);
        CloseKeys();
    }

    bool Started() const { return pid_ > 0; }

    // Closes the terminal the keys come from (KeysFromASecondTerminal).
    void CloseKeys() {
        if (keys_ >= 0)
            ::close(keys_);
        keys_ = -1;
    }

    void Type(std::string_view keys) {
        while (!keys.empty()) {
            auto wrote = ::write(keys_ >= 0 ? keys_ : master_, keys.data(), keys.size());
            if (wrote <= 0)
                return;
            keys.remove_prefix(static_cast<std::size_t>(wrote));
        }
    }

    // Waits until text appears in the output after the previous match; the
    // output seen so far is in the failure message.
    ::testing::AssertionResult WaitFor(const std::string& text) {
        auto deadline = Clock::now() + patience;
        for (;;) {
            auto found = output_.find(text, seen_);
            if (found != std::string::npos) {
                seen_ = found + text.size();
                return ::testing::AssertionSuccess();
            }
            if (Clock::now() > deadline || !readMore(deadline))
                return ::testing::AssertionFailure() << "no \"" << text << "\" in:\n" << output_.substr(seen_);
        }
    }

    // Waits for the editor to end; its wait status, or -1 after the time limit.
    int WaitForEnd() {
        auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                return status;
            }
            readMore(Clock::now() + std::chrono::milliseconds(100));
        }
        return -1;
    }

    const std::string& Output() const { return output_; }
    int Master() const { return master_; }
    pid_t Pid() const { return pid_; }

private:
    // The shell's part: the editor in a process group of its own, in the
    // foreground; every stop reported and continued. Returns the editor's
    // exit status.
    static int runAsAJob() {
        ::signal(SIGTTOU, SIG_IGN);  // taking the terminal back from the background
        int go[2];
        if (::pipe(go) != 0)
            return 127;
        pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            ::signal(SIGTTOU, SIG_DFL);
            char byte;
            ::close(go[1]);
            if (::read(go[0], &byte, 1) != 1)  // until it has the terminal
                _exit(127);
            ::execl(LINED_BINARY, LINED_BINARY, static_cast<char*>(nullptr));
            _exit(127);
        }
        ::setpgid(job, job);
        ::tcsetpgrp(STDIN_FILENO, job);
        (void)!::write(go[1], "g", 1);
        for (;;) {
            int status = 0;
            if (::waitpid(job, &status, WUNTRACED) != job)
                return 127;
            if (!WIFSTOPPED(status))
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
            termios mode{};
            ::tcgetattr(STDIN_FILENO, &mode);
            bool cooked = (mode.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
            std::string report = cooked ? "[stopped: cooked]\n" : "[stopped: raw]\n";
            (void)!::write(STDOUT_FILENO, report.data(), report.size());
            ::tcsetpgrp(STDIN_FILENO, job);
            ::kill(-job, SIGCONT);
        }
    }

    // Reads what the editor wrote; false once the terminal is closed.
    bool readMore(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wait{master_, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0)
            return true;
        char chunk[4096];
        auto got = ::read(master_, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        output_.append(chunk, static_cast<std::size_t>(got));
        return true;
    }

    int master_ = -1;
    int keys_ = -1;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::string output_;
    std::size_t seen_ = 0;
};

class TerminalSession : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "lined-pty.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directory(dir_ / "home");
        // Would turn the keys to vi's and Tab into a plain character, if read.
        std::ofstream(dir_ / "home" / ".inputrc") << "set editing-mode vi\nTAB: self-insert\n";
        std::ofstream(dir_ / "home" / "inputrc") << "\"\\C-a\": \"load x\"\nTAB: self-insert\n";
        std::ofstream(dir_ / "my notes.txt") << "old";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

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

    // The save question: Ctrl-C cancels the command that asked it; asked
    // again, it is answered.
    const std::string question = "文件已修改，是否保存? (y/n) [" + (dir_ / "my notes.txt").string() + "]: ";
    term.Type("close\r");
    ASSERT_TRUE(term.WaitFor(question));
    term.Type("ma");
    ASSERT_TRUE(term.WaitFor("ma"));
    term.Type("\x03");
    ASSERT_TRUE(term.WaitFor("错误: 已取消"));
    ASSERT_TRUE(term.WaitFor("> "));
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

    EXPECT_EQ(readFile(dir_ / "my notes.txt"), "old\nhello world");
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

// Ctrl-D on an empty command line is the end of input, not of the terminal:
// the exit procedure's question is answered there.
TEST_F(TerminalSession, CtrlDRunsTheExitWhoseQuestionIsAnsweredAtTheTerminal) {
    Terminal term(dir_);
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("load a.txt\r");
    ASSERT_TRUE(term.WaitFor("已加载"));
    term.Type("append \"kept\"\r");
    ASSERT_TRUE(term.WaitFor("已追加"));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("\x04");
    ASSERT_TRUE(term.WaitFor("文件已修改，是否保存? (y/n) [" + (dir_ / "a.txt").string() + "]: "));
    term.Type("y\r");
    ASSERT_TRUE(term.WaitFor("已退出并保存工作区状态"));
    int status = term.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << term.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(dir_ / "a.txt"), "kept");
}

// Ctrl-D at the question, or a terminal that is gone, ends the editor as a
// termination does: the unsaved text goes to a recovery file.
TEST_F(TerminalSession, CtrlDAtTheQuestionOrTheTerminalGoneKeepsTheTextInARecoveryFile) {
    for (bool closeTerminal : {false, true}) {
        SCOPED_TRACE(closeTerminal ? "terminal closed" : "Ctrl-D at the question");
        fs::remove(dir_ / "a.txt.save");
        Terminal term(dir_, Start::KeysFromASecondTerminal);
        ASSERT_TRUE(term.Started());
        ASSERT_TRUE(term.WaitFor("> "));
        term.Type("load a.txt\r");
        ASSERT_TRUE(term.WaitFor("已加载"));
        term.Type("append \"unsaved\"\r");
        ASSERT_TRUE(term.WaitFor("已追加"));
        ASSERT_TRUE(term.WaitFor("> "));
        if (closeTerminal) {
            term.CloseKeys();
        } else {
            term.Type("\x04");
            ASSERT_TRUE(term.WaitFor("文件已修改，是否保存? (y/n)"));
            term.Type("\x04");
        }
        ASSERT_TRUE(term.WaitFor("未保存的修改已写入: " + (dir_ / "a.txt.save").string()));
        EXPECT_NE(term.WaitForEnd(), -1);
        EXPECT_EQ(readFile(dir_ / "a.txt.save"), "unsaved");
        EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
    }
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
