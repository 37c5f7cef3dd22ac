// Sessions at a terminal that a list of keys cannot tell (those that can are
// data, under tests/terminal): a stop that must sync first, pastes marked
// and unmarked byte by byte, names that are not text, two editors typing into
// one history, listings and loads too long to wait for, and terminals that
// go away under the editor.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>

#include "base/utf8.h"
#include "tests/support/editor_process.h"
#include "tests/support/load_under_way.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/syncs_told.h"

namespace {

namespace fs = std::filesystem;

EditorStart atATerminal(EditorTerminal::Start how = EditorTerminal::Start::Directly) {
    return {.terminal = EditorTerminal{.start = how}};
}

// Types keys that end the editor (exit, or Ctrl-D, or the last answer it
// waits for), and waits for its last words and its end: an exit, not a crash.
::testing::AssertionResult leaves(EditorProcess& term, std::string_view keys) {
    term.Send(keys);
    if (auto said = term.WaitFor("已退出并保存工作区状态"); !said)
        return said;
    const int status = term.Finish();
    if (!WIFEXITED(status))
        return ::testing::AssertionFailure() << "wait status " << status << ":\n" << term.Output();
    return ::testing::AssertionSuccess();
}

class AtATerminal : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.Path().empty());
        std::ofstream(dir_ / "my notes.txt") << "old";
    }
    ScratchDir scratch_;
    fs::path dir_ = scratch_.Path();
};

// Ctrl-Z right after an edit: what the edit wrote to its journal reaches the
// disk before the editor stops, however long it stays stopped. The sync is
// told before the stop that the job's shell reports, so it is there to read
// once the report is.
TEST_F(AtATerminal, CtrlZSyncsWhatWasWrittenBeforeTheEditorStops) {
    SyncsTold syncs((dir_ / "syncs").string());
    EditorStart start = atATerminal(EditorTerminal::Start::AsAJob);
    start.setup = syncs.Setup();
    EditorProcess term(dir_, start);
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor("> "));
    term.Send("load \"my notes.txt\"\r");
    ASSERT_TRUE(term.WaitFor("> "));
    term.Send("append \"more\"\r");
    ASSERT_TRUE(term.WaitFor("已追加\r\n> "));
    syncs.Forget();
    term.Send("\x1a");
    ASSERT_TRUE(term.WaitFor("[stopped: cooked]"));
    EXPECT_TRUE(syncs.SyncedIn(StateHomeFor(dir_) + "/lined/journals/"));
    ASSERT_TRUE(term.WaitFor("> "));  // continued, the line drawn again
    term.Send("\x04");
    ASSERT_TRUE(term.WaitFor("文件已修改，是否保存? (y/n) ["));
    ASSERT_TRUE(leaves(term, "n\r"));
}

// While a line is read the terminal marks pasted text; it is told to stop
// before a command runs and when the editor ends. A pasted tab is a tab, not
// completion; a pasted block of lines runs line by line, each line drawn
// after its prompt before its answer.
TEST_F(AtATerminal, PastedTextIsTextAndAPastedBlockRunsLineByLine) {
    const std::string markPastes = "\033[?2004h";
    const std::string stopMarking = "\033[?2004l";
    std::ofstream(dir_ / "p.txt") << "";
    EditorProcess term(dir_, atATerminal());
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor("> " + markPastes));

    term.Send("\033[200~load p.txt\nappend \"t1\tt2\"\r\nappend \"x\"\n\033[201~");
    ASSERT_TRUE(term.WaitFor("> load p.txt\r\n已加载: " + (dir_ / "p.txt").string() + "\r\n"));
    ASSERT_TRUE(term.WaitFor("> append \"t1    t2\""));
    ASSERT_TRUE(term.WaitFor("已追加\r\n"));
    ASSERT_TRUE(term.WaitFor("> append \"x\""));
    ASSERT_TRUE(term.WaitFor("已追加\r\n"));
    ASSERT_TRUE(term.WaitFor("> " + markPastes));
    term.Send("save\r");
    ASSERT_TRUE(term.WaitFor("已保存"));
    ASSERT_TRUE(term.WaitFor("> " + markPastes));
    ASSERT_TRUE(leaves(term, "\x04"));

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

// Nothing the editor writes to a terminal holds a byte that is not UTF-8, nor
// a C1 control: 0x9B alone is CSI to some terminals. File names and text
// holding them are shown, in every output and in what Tab inserts into the
// line, while the names still reach the files.
TEST_F(AtATerminal, NamesAndTextWithInvalidBytesOrC1ControlsAreShownNeverSent) {
    const std::string invalid = "b\x9b.txt", c1 = "c\u009b.txt";
    std::ofstream(dir_ / invalid) << "\x9b[31mred\n\xff\xfe";
    std::ofstream(dir_ / c1) << "\u009b[32mgreen";
    EditorProcess term(dir_, atATerminal());
    ASSERT_TRUE(term.Started());
    ASSERT_TRUE(term.WaitFor("> "));
    // Keys typed (none: only a wait), then what comes after what came before.
    const std::pair<std::string, std::string> steps[] = {
        {"load b\t", "load b\\x9B.txt"},
        {"\r", "已加载: " + (dir_ / "b\\x9B.txt").string() + "\r\n"},
        {"", "> "},
        {"show\r", "1: \\x9B[31mred\r\n2: \\xFF\\xFE\r\n"},
        {"", "> "},
        {"load c\t", "load c<U+009B>.txt"},
        {"\r", "已加载: " + (dir_ / "c<U+009B>.txt").string() + "\r\n"},
        {"", "> "},
        {"show\r", "1: <U+009B>[32mgreen\r\n"},
        {"", "> "},
        {"editor-list\r", "  b\\x9B.txt\r\n* c<U+009B>.txt\r\n"},
        {"", "> "},
        {"dir-tree\r", "b\\x9B.txt\r\n"},
        {"", "c<U+009B>.txt\r\n"},
        {"", "> "},
        {"\x9b\x1b[C\r", "未知命令: \\x9B\r\n"},  // typed: a lone 0x9B, and Right
        {"", "> "},
    };
    for (const auto& [keys, shown] : steps) {
        term.Send(keys);
        ASSERT_TRUE(term.WaitFor(shown));
    }

    const std::string& out = term.Output();
    for (std::size_t at = 0; at < out.size();) {
        auto unit = utf8::DecodeAt(out, at);
        ASSERT_TRUE(unit.valid && !(unit.codePoint >= 0x80 && unit.codePoint <= 0x9F))
            << "sent raw at byte " << at << " of:\n" << out;
        at += unit.length;
    }
}

// Two editors typing at once into one history file, which is full: every
// line of both is kept whole, in each editor's order, and the oldest lines
// go, so that the file holds the last thousand lines.
TEST_F(AtATerminal, TwoEditorsAtOnceKeepEveryLineOfBothWhole) {
    const fs::path folder = StateHomeFor(dir_) + "/lined";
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
    EditorProcess a(dir_, atATerminal()), b(dir_, atATerminal());
    ASSERT_TRUE(a.Started() && b.Started());
    for (EditorProcess* term : {&a, &b}) {
        ASSERT_TRUE(term->WaitFor("> "));
        term->Send(" load my\t\r");  // not kept: it starts with a blank
        ASSERT_TRUE(term->WaitFor("已加载"));
        ASSERT_TRUE(term->WaitFor("> "));
    }
    a.Send(block('a'));
    b.Send(block('b'));
    for (EditorProcess* term : {&a, &b}) {
        for (int n = 0; n < linesEach; ++n)
            ASSERT_TRUE(term->WaitFor("已追加"));
        ASSERT_TRUE(term->WaitFor("> "));
        term->Send("\x04");
        ASSERT_TRUE(term->WaitFor("(y/n)"));
    }
    // Both asked whether to save, both answered, both end together.
    a.Send("n\r");
    b.Send("n\r");
    for (EditorProcess* term : {&a, &b}) {
        ASSERT_TRUE(term->WaitFor("已退出并保存工作区状态"));
        ASSERT_TRUE(WIFEXITED(term->Finish())) << term->Output();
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

// --- Stopping what takes long ---

TEST_F(AtATerminal, CtrlCStopsALongShowAtALineEnd) {
    {
        std::ofstream big(dir_ / "big.txt");
        for (int i = 1; i <= 1000000; ++i)
            big << "line " << i << '\n';
    }
    EditorProcess term(dir_, atATerminal());
    ASSERT_TRUE(term.WaitFor("> "));
    term.Send("load big.txt\r");
    ASSERT_TRUE(term.WaitFor("已加载: "));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Send("show\r");
    ASSERT_TRUE(term.WaitFor("1000: line 1000\r\n"));
    term.Send("\x03");
    // At a line's end: the terminal may drop what it holds unshown when
    // Ctrl-C is typed, but what the editor writes after that ends a line.
    ASSERT_TRUE(term.WaitFor("\r\n已中断\r\n> "));
    EXPECT_EQ(term.Output().find("1000000: line 1000000"), std::string::npos);

    // The editor goes on, and the Ctrl-C stopped nothing else.
    term.Send("show 999999\r");
    ASSERT_TRUE(term.WaitFor("999999: line 999999"));
    ASSERT_TRUE(term.WaitFor("> "));
    ASSERT_TRUE(leaves(term, "exit\r"));
}

// One line of 8 MiB, shown as it is, as loaded, as edited (then held in
// pieces), and as a log: Ctrl-C stops it inside the line, and what the editor
// says next starts on a line of its own.
TEST_F(AtATerminal, CtrlCStopsShowAndLogShowInsideOneLongLine) {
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
        EditorProcess term(dir_, atATerminal());
        ASSERT_TRUE(term.WaitFor("> "));
        term.Send(c.before);
        term.Send(c.listing);
        ASSERT_TRUE(term.WaitFor(c.shownFirst));  // then nothing more is read for now
        term.Send("\x03");
        ASSERT_TRUE(term.WaitFor("\r\n> "));
        const std::string after = term.Output().substr(term.Output().find(c.shownFirst));
        EXPECT_NE(after.find("\r\n已中断\r\n> "), std::string::npos) << after.substr(after.size() - 100);
        EXPECT_EQ(after.find("END"), std::string::npos);
        EXPECT_LT(after.size(), line.size() / 4);

        // The editor goes on.
        term.Send("dir-tree\r");
        ASSERT_TRUE(term.WaitFor("long.txt\r\n"));
        ASSERT_TRUE(term.WaitFor("> "));
    }
}

// Ctrl-C typed while a large file loads: the load stops where it is,
// "已中断" is printed, nothing is opened and the editor goes on at its
// prompt. The editor is caught in the middle of the load
// (tests/support/load_under_way.h), so the test does not depend on how fast
// the machine reads.
TEST_F(AtATerminal, CtrlCStopsALongLoadAndTheEditorGoesOn) {
    using namespace load_under_way;
    // Large enough that reading it takes a good part of a second on any
    // machine; it takes no room on the disk.
    constexpr off_t hugeFile = off_t{2} << 30;
    constexpr int tries = 3;
    const std::string huge = (dir_ / "huge.bin").string();
    ASSERT_TRUE(MakeSparseFile(huge, hugeFile));
    for (int attempt = 1; attempt <= tries; ++attempt) {
        EditorProcess term(dir_, atATerminal());
        ASSERT_TRUE(term.WaitFor("> "));
        term.Send("load huge.bin\r");
        if (!StopWhileOpen(term.Pid(), huge, EditorProcess::kPatience)) {
            ASSERT_LT(attempt, tries) << "the load was never caught under way:\n" << term.Output();
            continue;
        }
        const long long readBefore = BytesRead(term.Pid());
        ASSERT_GE(readBefore, 0);
        term.Send("\x03");  // the terminal sends SIGINT; it waits until the editor goes on
        ASSERT_EQ(::kill(term.Pid(), SIGCONT), 0);
        ASSERT_TRUE(term.WaitFor("已中断\r\n> "));

        // It stopped where it was: it read little more of the file, and let it go.
        EXPECT_LT(BytesRead(term.Pid()) - readBefore, hugeFile / 8) << "the load went on after Ctrl-C";
        EXPECT_FALSE(HoldsOpen(term.Pid(), fs::weakly_canonical(huge).string()));
        EXPECT_EQ(term.Output().find("已加载"), std::string::npos) << term.Output();

        // Nothing was opened, and the editor goes on.
        term.Send("show\r");
        ASSERT_TRUE(term.WaitFor("错误: 没有活动文件\r\n> "));
        term.Send("load \"my notes.txt\"\r");
        ASSERT_TRUE(term.WaitFor("已加载: " + (dir_ / "my notes.txt").string()));
        ASSERT_TRUE(term.WaitFor("> "));
        ASSERT_TRUE(leaves(term, "exit\r"));
        return;
    }
}

// --- A terminal that goes away ---

class LeavingATerminal : public AtATerminal {
protected:
    void SetUp() override {
        AtATerminal::SetUp();
        std::ofstream(dir_ / "a.txt") << "alpha";
        std::ofstream(dir_ / "b.txt") << "beta";
        // Saved long ago: a recovery file written now is newer whatever the
        // clock's resolution.
        for (const char* name : {"a.txt", "b.txt"})
            fs::last_write_time(dir_ / name, fs::last_write_time(dir_ / name) - std::chrono::hours(1));
    }

    // a.txt and b.txt loaded and both changed; b.txt is active.
    void editBoth(EditorProcess& term) {
        for (const char* name : {"a.txt", "b.txt"}) {
            term.Send(std::string("load ") + name + "\r");
            ASSERT_TRUE(term.WaitFor("已加载: "));
            ASSERT_TRUE(term.WaitFor("> "));
            term.Send("append \"more\"\r");
            ASSERT_TRUE(term.WaitFor("已追加"));
            ASSERT_TRUE(term.WaitFor("> "));
        }
    }

    // What the editor left when it ended as at a hang-up.
    void expectBothKept() {
        EXPECT_EQ(ReadBack(dir_ / "a.txt.save"), "alpha\nmore");
        EXPECT_EQ(ReadBack(dir_ / "b.txt.save"), "beta\nmore");
        EXPECT_NE(ReadBack(dir_ / ".editor_workspace").find("b.txt"), std::string::npos);
    }
};

// A recovery file made after the start at the terminal (of an editor killed
// elsewhere, by a script's start that names it to nobody) is named by the
// load of its file at the prompt, on a line of its own before the load's.
TEST_F(LeavingATerminal, ALoadAtThePromptNamesARecoveryFileNotNamedYet) {
    EditorProcess term(dir_, atATerminal());
    ASSERT_TRUE(term.WaitFor("> "));
    ScratchDir elsewhere;
    const std::string stateHome = StateHomeFor(dir_);
    {
        EditorProcess killed(elsewhere.Path(), {.stateHome = stateHome});
        ASSERT_TRUE(killed.Started());
        killed.Send("load " + (dir_ / "a.txt").string() + "\nappend \"kept\"\n");
        ASSERT_TRUE(killed.WaitFor("已追加\n> ")) << killed.Output();
        ::kill(killed.Pid(), SIGKILL);
        killed.Finish();
    }
    {
        EditorProcess script(elsewhere.Path(), {.stateHome = stateHome});
        ASSERT_TRUE(script.Started());
        script.CloseInput();
        script.Finish();
        EXPECT_EQ(script.Output(), "> 已退出并保存工作区状态\n");
    }
    ASSERT_EQ(ReadBack(dir_ / "a.txt.save"), "alpha\nkept");

    term.Send("load a.txt\r");
    ASSERT_TRUE(term.WaitFor("\r\n发现恢复文件: " + (dir_ / "a.txt.save").string() + "\r\n已加载: " +
                             (dir_ / "a.txt").string() + "\r\n> "));
    term.Send("close\r");
    ASSERT_TRUE(term.WaitFor("已关闭\r\n> "));
    term.Send("load a.txt\r");
    ASSERT_TRUE(term.WaitFor("\r\n已加载: " + (dir_ / "a.txt").string() + "\r\n> "));
    ASSERT_TRUE(leaves(term, "exit\r"));
    EXPECT_EQ(term.Output().find("发现恢复文件"), term.Output().rfind("发现恢复文件")) << "named once";
}

// The last words before the editor ends and the log's warnings name files
// too: at a terminal their control characters are shown, never sent.
TEST_F(LeavingATerminal, LastWordsAndLogWarningsCannotDriveTheTerminal) {
    const std::string name = "a\033[31mred.txt";
    const std::string shownPath = (dir_ / "a^[[31mred.txt").string();
    std::ofstream(dir_ / name) << "text";
    fs::last_write_time(dir_ / name, fs::last_write_time(dir_ / name) - std::chrono::hours(1));
    fs::create_directory(dir_ / ("." + name + ".log"));  // the log cannot be written
    std::ofstream(dir_ / ".editor_workspace")
        << "{\"editors\": [{\"path\": \"" << "a\\u001b[31mred.txt"
        << "\", \"modified\": true}], \"active\": \"\", \"logging\": [\"a\\u001b[31mred.txt\"]}";

    EditorProcess term(dir_, atATerminal());
    ASSERT_TRUE(term.WaitFor("[log warning] open " + (dir_ / ".a^[[31mred.txt.log").string()));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Send("append \"more\"\r");
    ASSERT_TRUE(term.WaitFor("已追加\r\n[log warning] open " + (dir_ / ".a^[[31mred.txt.log").string()));
    ASSERT_TRUE(term.WaitFor("> "));
    term.Send("\x1c");
    ASSERT_TRUE(term.WaitFor("未保存的修改已写入: " + shownPath + ".save\r\n"));
    int status = term.Finish();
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
        EditorProcess term(dir_, atATerminal(EditorTerminal::Start::InASessionWithoutATerminal));
        ASSERT_TRUE(term.WaitFor("> "));
        editBoth(term);

        int status = 0;
        if (stoppedWhileClosing) {
            ASSERT_EQ(::kill(term.Pid(), SIGSTOP), 0);
            ASSERT_EQ(::waitpid(term.Pid(), &status, WUNTRACED), term.Pid());
            ASSERT_TRUE(WIFSTOPPED(status));
        }
        term.CloseInput();
        if (stoppedWhileClosing) {
            ASSERT_EQ(::kill(term.Pid(), SIGCONT), 0);
        }
        status = term.Finish();
        ASSERT_NE(status, -1) << "the editor did not end:\n" << term.Output();
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1);
        expectBothKept();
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
        EditorProcess shell(dir_, atATerminal(EditorTerminal::Start::InAShell));
        ASSERT_TRUE(shell.WaitFor("$ "));
        shell.Send(std::string(LINED_BINARY) + "\r");
        ASSERT_TRUE(shell.WaitFor("> "));
        editBoth(shell);
        shell.CloseInput();

        // Every process left (the shell, the editor) ends: each is waited for
        // as it ends, until there is none.
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        shell.Forget();
        SCOPED_TRACE("try " + std::to_string(attempt + 1));
        expectBothKept();
        if (HasFailure())
            break;
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
