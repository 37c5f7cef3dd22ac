// Drives the built editor through a real pseudo-terminal, as a user types into
// it: line editing, history, completion, Ctrl-C, the save question and Ctrl-D,
// pasted text, Ctrl-S, Ctrl-Z (and the journals synced first), whole
// characters, and nothing raw sent to the terminal.
// Every step waits for the editor's answer before typing on, with generous
// time limits, so that a slow (sanitizer) build passes as well.
#include "pty_terminal.h"

#include <sstream>
#include <vector>

#include "base/utf8.h"
#include "tests/support/syncs_told.h"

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

// Ctrl-Z right after an edit: what the edit wrote to its journal reaches the
// disk before the editor stops, however long it stays stopped. The sync is
// told before the stop that the job's shell reports, so it is there to read
// once the report is.
TEST_F(TerminalSession, CtrlZSyncsWhatWasWrittenBeforeTheEditorStops) {
    SyncsTold syncs((dir_ / "syncs").string());
    // In this process's environment while the editor starts, for it to take.
    syncs.Setup()();
    Terminal term(dir_, Start::AsAJob);
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("LINED_TELL_SYNCS");
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("load \"my notes.txt\"\r");
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("append \"more\"\r");
    ASSERT_TRUE(term.WaitFor("已追加\r\n> "));
    syncs.Forget();
    term.Type("\x1a");
    ASSERT_TRUE(term.WaitFor("[stopped: cooked]"));
    EXPECT_TRUE(syncs.SyncedIn((dir_ / "home/.local/state/lined/journals/").string()));
    ASSERT_TRUE(term.WaitFor("> "));  // continued, the line drawn again
    term.Type("\x04");
    ASSERT_TRUE(term.WaitFor("文件已修改，是否保存? (y/n) ["));
    term.Type("n\r");
    ASSERT_TRUE(term.WaitFor("已退出并保存工作区状态"));
    int status = term.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << term.Output();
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
    EXPECT_EQ(whileEditing.c_iflag & IXON, 0u);

    ::kill(term.Pid(), SIGTERM);
    int status = term.WaitForEnd();
    ASSERT_TRUE(WIFSIGNALED(status)) << term.Output();
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    termios after{};
    ASSERT_EQ(::tcgetattr(term.Master(), &after), 0);
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
    EXPECT_NE(after.c_iflag & IXON, 0u);  // flow control back on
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

// While a line is read the terminal marks pasted text; it is told to stop
// before a command runs and when the editor ends. A pasted tab is a tab, not
// completion; a pasted block of lines runs line by line, each line drawn
// after its prompt before its answer.
TEST_F(TerminalSession, PastedTextIsTextAndAPastedBlockRunsLineByLine) {
    const std::string markPastes = "\033[?2004h";
    const std::string stopMarking = "\033[?2004l";
    std::ofstream(dir_ / "p.txt") << "";
    Terminal term(dir_);
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor("> " + markPastes));

    term.Type("\033[200~load p.txt\nappend \"t1\tt2\"\r\nappend \"x\"\n\033[201~");
    ASSERT_TRUE(term.WaitFor("> load p.txt\r\n已加载: " + (dir_ / "p.txt").string() + "\r\n"));
    ASSERT_TRUE(term.WaitFor("> append \"t1    t2\""));
    ASSERT_TRUE(term.WaitFor("已追加\r\n"));
    ASSERT_TRUE(term.WaitFor("> append \"x\""));
    ASSERT_TRUE(term.WaitFor("已追加\r\n"));
    ASSERT_TRUE(term.WaitFor("> " + markPastes));
    term.Type("save\r");
    ASSERT_TRUE(term.WaitFor("已保存"));
    ASSERT_TRUE(term.WaitFor("> " + markPastes));
    term.Type("\x04");
    ASSERT_TRUE(term.WaitFor("已退出并保存工作区状态"));
    int status = term.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << term.Output();

    EXPECT_EQ(ReadBack(dir_ / "p.txt"), "t1\tt2\nx");
    // Every answer, and the end, find the terminal told to stop marking.
    const std::string& out = term.Output();
    auto marking = [&](std::size_t at) {
        auto asked = out.rfind(markPastes, at), stopped = out.rfind(stopMarking, at);
        return asked != std::string::npos && (stopped == std::string::npos || stopped < asked);
    };
    for (std::string answer : {"已加载", "已追加", "已保存", "已退出"})
        for (auto at = out.find(answer); at != std::string::npos; at = out.find(answer, at + 1))
            EXPECT_FALSE(marking(at)) << answer << " at byte " << at << " of:\n" << out;
    EXPECT_FALSE(marking(out.size()));
    EXPECT_EQ(out.find("未知命令"), std::string::npos) << out;
}

// Flow control is off while a line is read, so Ctrl-S searches forward
// instead of freezing the terminal and Ctrl-Q does nothing; the shell gets it
// back on at Ctrl-Z and after the editor ends.
TEST_F(TerminalSession, CtrlSAndCtrlQReachTheEditorWhileALineIsRead) {
    Terminal term(dir_, Start::AsAJob);
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("load my");
    ASSERT_TRUE(term.WaitFor("load my"));
    termios whileEditing{};
    ASSERT_EQ(::tcgetattr(term.Master(), &whileEditing), 0);
    EXPECT_EQ(whileEditing.c_iflag & IXON, 0u);

    term.Type("\x13");  // Ctrl-S: a search, which Ctrl-G leaves
    ASSERT_TRUE(term.WaitFor("i-search"));
    term.Type("\x07\x11");  // then Ctrl-Q, then Ctrl-Z
    ASSERT_TRUE(term.WaitFor("load my"));
    term.Type("\x1a");
    ASSERT_TRUE(term.WaitFor("[stopped: cooked]"));
    term.Type("\t\r");
    ASSERT_TRUE(term.WaitFor("已加载: " + (dir_ / "my notes.txt").string()));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("\x04");
    ASSERT_TRUE(term.WaitFor("已退出并保存工作区状态"));
    int status = term.WaitForEnd();
    ASSERT_TRUE(WIFEXITED(status)) << term.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    termios after{};
    ASSERT_EQ(::tcgetattr(term.Master(), &after), 0);
    EXPECT_NE(after.c_iflag & IXON, 0u);
}

// Backspace, Delete, Left and Right take what a person sees as one
// character whole: nothing invisible of an erased one is saved.
TEST_F(TerminalSession, EditingKeysTakeWholeCharactersAndTheFileHasNoPiecesOfThem) {
    const std::string technologist = "\U0001F469\u200D\U0001F4BB";  // woman, ZWJ, laptop
    const std::string flagCN = "\U0001F1E8\U0001F1F3", flagUS = "\U0001F1FA\U0001F1F8";
    const std::string marked = "e\u0301\u0323";   // a letter and two marks
    const std::string jamo = "\u1100\u1161\u11A8";  // a Hangul syllable as its jamo
    const std::string backspace = "\x7f", del = "\033[3~", right = "\033[C";
    struct Case {
        std::string keys;  // typed between the quotes of append
        std::string saved;
    } cases[] = {
        {"a" + technologist + backspace, "a"},
        {"a" + technologist + "b" + left + left + del, "ab"},
        {technologist + left + "Z", "Z" + technologist},
        {flagCN + flagUS + backspace, flagCN},
        {flagCN + flagUS + left + left + right + "Z", flagCN + "Z" + flagUS},
        {"a" + marked + backspace + "b", "ab"},
        {"a" + marked + left + del + "b", "ab"},
        {"x" + jamo + backspace, "x"},
        {"x" + jamo + "y" + left + left + del, "xy"},
    };
    std::ofstream(dir_ / "w.txt") << "";
    Terminal term(dir_);
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("load w.txt\r");
    ASSERT_TRUE(term.WaitFor("已加载"));
    ASSERT_TRUE(term.WaitFor("> "));
    std::string expected;
    for (const auto& c : cases) {
        term.Type("append \"" + c.keys + "\"\r");
        ASSERT_TRUE(term.WaitFor("已追加"));
        ASSERT_TRUE(term.WaitFor("> "));
        expected += (expected.empty() ? "" : "\n") + c.saved;
    }
    term.Type("save\r");
    ASSERT_TRUE(term.WaitFor("已保存"));
    ASSERT_TRUE(term.WaitFor("> "));
    EXPECT_EQ(ReadBack(dir_ / "w.txt"), expected);
}

// Nothing the editor writes to a terminal holds a byte that is not UTF-8, nor
// a C1 control: 0x9B alone is CSI to some terminals. File names and text
// holding them are shown, in every output and in what Tab inserts into the
// line, while the names still reach the files.
TEST_F(TerminalSession, NamesAndTextWithInvalidBytesOrC1ControlsAreShownNeverSent) {
    const std::string invalid = "b\x9b.txt", c1 = "c\u009b.txt";
    std::ofstream(dir_ / invalid) << "\x9b[31mred\n\xff\xfe";
    std::ofstream(dir_ / c1) << "\u009b[32mgreen";
    Terminal term(dir_);
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("load b\t");
    ASSERT_TRUE(term.WaitFor("load b\\x9B.txt"));
    term.Type("\r");
    ASSERT_TRUE(term.WaitFor("已加载: " + (dir_ / "b\\x9B.txt").string() + "\r\n"));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("show\r");
    ASSERT_TRUE(term.WaitFor("1: \\x9B[31mred\r\n2: \\xFF\\xFE\r\n"));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("load c\t");
    ASSERT_TRUE(term.WaitFor("load c<U+009B>.txt"));
    term.Type("\r");
    ASSERT_TRUE(term.WaitFor("已加载: " + (dir_ / "c<U+009B>.txt").string() + "\r\n"));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("show\r");
    ASSERT_TRUE(term.WaitFor("1: <U+009B>[32mgreen\r\n"));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("editor-list\r");
    ASSERT_TRUE(term.WaitFor("  b\\x9B.txt\r\n* c<U+009B>.txt\r\n"));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("dir-tree\r");
    ASSERT_TRUE(term.WaitFor("b\\x9B.txt\r\n"));
    ASSERT_TRUE(term.WaitFor("c<U+009B>.txt\r\n"));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Type("\x9b\x1b[C\r");  // typed: a lone 0x9B, and Right
    ASSERT_TRUE(term.WaitFor("未知命令: \\x9B\r\n"));
    ASSERT_TRUE(term.WaitFor("> "));

    const std::string& out = term.Output();
    for (std::size_t at = 0; at < out.size();) {
        auto unit = utf8::DecodeAt(out, at);
        ASSERT_TRUE(unit.valid && !(unit.codePoint >= 0x80 && unit.codePoint <= 0x9F))
            << "sent raw at byte " << at << " of:\n" << out;
        at += unit.length;
    }
}

// The command lines of one run are there at the next, for Up and Ctrl-R, in
// the state folder's history file; answers to questions, lines typed after a
// blank, and a line repeated are not kept.
TEST_F(TerminalSession, HistoryLastsFromOneRunToTheNext) {
    const fs::path history = dir_ / "home" / ".local" / "state" / "lined" / "history";
    {
        Terminal first(dir_);
        ASSERT_TRUE(first.Started());
        ASSERT_TRUE(first.WaitFor("> "));
        for (const char* line : {"load my\t", "show", "show", " editor-list", "append \"x\"", "close"}) {
            first.Type(std::string(line) + "\r");
            ASSERT_TRUE(first.WaitFor("\r\n"));
            if (std::string_view(line) != "close") {
                ASSERT_TRUE(first.WaitFor("> "));
            }
        }
        ASSERT_TRUE(first.WaitFor("(y/n)"));
        first.Type("n\r");
        ASSERT_TRUE(first.WaitFor("已关闭"));
        ASSERT_TRUE(first.WaitFor("> "));
        first.Type("\x04");
        ASSERT_TRUE(first.WaitFor("已退出并保存工作区状态"));
        ASSERT_TRUE(WIFEXITED(first.WaitForEnd())) << first.Output();
    }
    EXPECT_EQ(ReadBack(history), "load \"my notes.txt\" \nshow\nappend \"x\"\nclose\n");
    EXPECT_EQ(fs::status(history).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    Terminal second(dir_);
    ASSERT_TRUE(second.Started());
    ASSERT_TRUE(second.WaitFor("> "));
    second.Type(std::string(up) + up + up + up + "\r");
    ASSERT_TRUE(second.WaitFor("已加载: " + (dir_ / "my notes.txt").string()));
    ASSERT_TRUE(second.WaitFor("> "));
    second.Type("\x12" "app\r");  // Ctrl-R finds the line of the first run
    ASSERT_TRUE(second.WaitFor("已追加"));
    ASSERT_TRUE(second.WaitFor("> "));
    second.Type("show\r");
    ASSERT_TRUE(second.WaitFor("2: x\r\n"));
    ASSERT_TRUE(second.WaitFor("> "));
    // The line run again from the history is kept again; the file grows by
    // what this run typed.
    EXPECT_EQ(ReadBack(history),
              "load \"my notes.txt\" \nshow\nappend \"x\"\nclose\nload \"my notes.txt\" \nappend \"x\"\nshow\n");
}

// Two editors typing at once into one history file, which is full: every
// line of both is kept whole, in each editor's order, and the oldest lines
// go, so that the file holds the last thousand lines.
TEST_F(TerminalSession, TwoEditorsAtOnceKeepEveryLineOfBothWhole) {
    const fs::path folder = dir_ / "home" / ".local" / "state" / "lined";
    fs::create_directories(folder);
    {
        std::ofstream old(folder / "history");
        for (int n = 0; n < 999; ++n)
            old << "show " << n << "\n";
    }
    // Pasted as one block each, small enough for the terminal to take whole
    // while the editor reads (a larger paste would wait for the test to read
    // the editor's answers).
    constexpr int linesEach = 60;
    constexpr std::size_t filler = 40;
    auto line = [](char who, int n) {
        return "append \"" + std::string(1, who) + std::to_string(n) + std::string(filler, who) + "\"";
    };
    auto block = [&](char who) {
        std::string pasted = "\033[200~";
        for (int n = 0; n < linesEach; ++n)
            pasted += line(who, n) + "\n";
        return pasted + "\033[201~";
    };
    Terminal a(dir_), b(dir_);
    ASSERT_TRUE(a.Started() && b.Started());
    for (Terminal* term : {&a, &b}) {
        ASSERT_TRUE(term->WaitFor("> "));
        term->Type(" load my\t\r");  // not kept: it starts with a blank
        ASSERT_TRUE(term->WaitFor("已加载"));
        ASSERT_TRUE(term->WaitFor("> "));
    }
    a.Type(block('a'));
    b.Type(block('b'));
    for (Terminal* term : {&a, &b}) {
        for (int n = 0; n < linesEach; ++n)
            ASSERT_TRUE(term->WaitFor("已追加"));
        ASSERT_TRUE(term->WaitFor("> "));
        term->Type("\x04");
        ASSERT_TRUE(term->WaitFor("(y/n)"));
    }
    // Both asked whether to save, both answered, both end together.
    a.Type("n\r");
    b.Type("n\r");
    for (Terminal* term : {&a, &b}) {
        ASSERT_TRUE(term->WaitFor("已退出并保存工作区状态"));
        ASSERT_TRUE(WIFEXITED(term->WaitForEnd())) << term->Output();
    }

    std::vector<std::string> lines;
    std::istringstream file(ReadBack(folder / "history"));
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 1000u);
    const std::size_t old = 1000 - 2 * linesEach;
    for (std::size_t n = 0; n < old; ++n)
        EXPECT_EQ(lines[n], "show " + std::to_string(999 - old + n));
    int next[2] = {0, 0};
    for (std::size_t n = old; n < lines.size(); ++n) {
        const char who = lines[n].size() > 8 ? lines[n][8] : '?';
        ASSERT_TRUE(who == 'a' || who == 'b') << lines[n];
        int& expected = next[who - 'a'];
        EXPECT_EQ(lines[n], line(who, expected));
        ++expected;
    }
    EXPECT_EQ(next[0], linesEach);
    EXPECT_EQ(next[1], linesEach);
}

}  // namespace
