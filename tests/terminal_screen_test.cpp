// The editor at a terminal as a person sees it: what the screen shows after
// each key, in every form the terminals send the keys, on wide characters,
// emoji and combining marks, in narrow windows, while Tab lists choices, and
// after Ctrl-C. Each check waits until the screen (tests/support/
// terminal_screen.h) shows the line being edited with the cursor where it
// should be; once Enter is pressed, the line the editor received is the one
// the screen showed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "tests/support/editor_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

namespace {

const std::string kLeft = "\033[D", kRight = "\033[C", kUp = "\033[A", kDelete = "\033[3~";
const std::string kCtrlA = "\x01", kCtrlC = "\x03", kCtrlD = "\x04", kCtrlE = "\x05", kCtrlK = "\x0b",
                  kCtrlR = "\x12", kCtrlU = "\x15", kCtrlW = "\x17";
const std::string kBackspace = "\x7f", kTab = "\t", kEnter = "\r";
const std::string kClear = kCtrlE + kCtrlU;  // the whole line erased

std::string times(const std::string& keys, int count) {
    std::string all;
    for (int n = 0; n < count; ++n)
        all += keys;
    return all;
}

// The first count characters (code points) of text.
std::string firstCharacters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (; count > 0 && at < text.size(); --count)
        at += utf8::DecodeAt(text, at).length;
    return std::string(text.substr(0, at));
}

class OnTheScreen : public testing::Test {
protected:
    // An editor at a new terminal, its first prompt shown.
    std::unique_ptr<EditorProcess> start(const EditorTerminal& terminal = {}) {
        auto editor = std::make_unique<EditorProcess>(dir_.Path(), EditorStart{.terminal = terminal});
        EXPECT_TRUE(editor->Started());
        EXPECT_TRUE(editor->WaitForLine(">", 2));
        return editor;
    }

    // Types a command line and waits for the editor's answer and the next prompt.
    static ::testing::AssertionResult run(EditorProcess& editor, const std::string& command, const std::string& answer) {
        editor.Send(command + kEnter);
        if (auto answered = editor.WaitFor(answer); !answered)
            return answered;
        return editor.WaitForLine(">", 2);
    }

    ScratchDir dir_;
};

const char* const kTerms[] = {"xterm-256color", "tmux-256color", "linux"};

// --- Keys ---

using Keys = OnTheScreen;

// Keys with no job here insert nothing, whatever the terminal sends.
TEST_F(Keys, AnUnboundKeyInTheMiddleOfALineLeavesItUnchanged) {
    const std::pair<const char*, std::string> unbound[] = {
        {"PageUp", "\033[5~"}, {"PageDown", "\033[6~"}, {"Insert", "\033[2~"},
        {"F1", "\033OP"}, {"F2", "\033OQ"}, {"F3", "\033OR"}, {"F4", "\033OS"},
        {"F5", "\033[15~"}, {"F6", "\033[17~"}, {"F7", "\033[18~"}, {"F8", "\033[19~"},
        {"F9", "\033[20~"}, {"F10", "\033[21~"}, {"F11", "\033[23~"}, {"F12", "\033[24~"},
        {"Shift-F3", "\033[1;2R"}, {"Ctrl-F5", "\033[15;5~"}, {"Ctrl-PageUp", "\033[5;5~"},
        {"Shift-Up", "\033[1;2A"}, {"Shift-Down", "\033[1;2B"}, {"Ctrl-Up", "\033[1;5A"},
        {"Alt-Down", "\033[1;3B"}, {"Shift-Tab", "\033[Z"}, {"Linux console F1", "\033[[A"},
        {"focus in", "\033[I"}, {"Alt-e acute", "\033é"}, {"Alt-中", "\033中"},
        {"keypad 5", "\033[E"}, {"keypad Enter in application mode", "\033OM"},
    };
    for (const char* term : kTerms) {
        auto editor = start({.term = term});
        for (const auto& [name, keys] : unbound) {
            SCOPED_TRACE(fmt::format("{}, {}", term, name));
            editor->Send(kClear + "abcd" + kLeft + kLeft);
            ASSERT_TRUE(editor->WaitForLine("> abcd", 4));
            editor->Send(keys + "X");
            ASSERT_TRUE(editor->WaitForLine("> abXcd", 5));
        }
        editor->Send(kClear);
        ASSERT_TRUE(editor->WaitForLine(">", 2));
    }
}

// The keys that move and erase, plain and modified: from "one two three"
// with the cursor after "one t", each key and then X.
TEST_F(Keys, EachKeyMovesOrErasesAsItSays) {
    const struct {
        const char* name;
        std::string keys;
        std::string expected;
    } cases[] = {
        {"Left", kLeft, "one Xtwo three"},
        {"Right", kRight, "one twXo three"},
        {"Shift-Left", "\033[1;2D", "one Xtwo three"},
        {"Shift-Right", "\033[1;2C", "one twXo three"},
        {"Ctrl-Left", "\033[1;5D", "one Xtwo three"},
        {"Ctrl-Right", "\033[1;5C", "one twoX three"},
        {"Alt-Left", "\033[1;3D", "one Xtwo three"},
        {"Alt-Right", "\033[1;3C", "one twoX three"},
        {"rxvt and PuTTY Alt-Left", "\033\033[D", "one Xtwo three"},
        {"rxvt and PuTTY Alt-Right", "\033\033[C", "one twoX three"},
        {"rxvt Alt-Ctrl-Right", "\033\033Oc", "one twoX three"},
        {"Meta-Right", "\033[1;9C", "one twoX three"},
        {"Ctrl-Shift-Right", "\033[1;6C", "one twoX three"},
        {"Alt-b", "\033b", "one Xtwo three"},
        {"Alt-f", "\033f", "one twoX three"},
        {"rxvt Shift-Right", "\033[c", "one twXo three"},
        {"rxvt Ctrl-Left", "\033Od", "one Xtwo three"},
        {"Home", "\033[H", "Xone two three"},
        {"Home (SS3)", "\033OH", "Xone two three"},
        {"Home (VT220)", "\033[1~", "Xone two three"},
        {"Home (rxvt)", "\033[7~", "Xone two three"},
        {"Shift-Home", "\033[1;2H", "Xone two three"},
        {"Ctrl-Home", "\033[1;5H", "Xone two three"},
        {"End", "\033[F", "one two threeX"},
        {"End (VT220)", "\033[4~", "one two threeX"},
        {"rxvt Ctrl-Home", "\033[7^", "Xone two three"},
        {"rxvt Shift-End", "\033[8$", "one two threeX"},
        {"rxvt Ctrl-Delete", "\033[3^", "one tXo three"},
        {"Ctrl-End", "\033[1;5F", "one two threeX"},
        {"Ctrl-A", kCtrlA, "Xone two three"},
        {"Delete", kDelete, "one tXo three"},
        {"Ctrl-Delete", "\033[3;5~", "one tXo three"},
        {"Shift-Delete", "\033[3;2~", "one tXo three"},
        {"Backspace", kBackspace, "one Xwo three"},
        {"Ctrl-W", kCtrlW, "one Xwo three"},
        {"Ctrl-K", kCtrlK, "one tX"},
        {"Ctrl-U", kCtrlU, "Xwo three"},
        {"Ctrl-D", kCtrlD, "one tXo three"},
    };
    auto editor = start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        editor->Send(kClear + "one two three" + kCtrlA + times(kRight, 5));
        ASSERT_TRUE(editor->WaitForLine("> one two three", 7));
        editor->Send(c.keys + "X");
        ASSERT_TRUE(editor->WaitForLine("> " + c.expected, 2 + static_cast<int>(c.expected.find('X')) + 1));
    }
}

// Alt with Left and Right in every form the terminals send it: by word,
// where Left and Right alone would move by a character.
TEST_F(Keys, AltWithAnArrowMovesByWordInEveryForm) {
    const struct {
        const char* name;
        std::string left, right;
    } forms[] = {
        {"xterm Alt", "\033[1;3D", "\033[1;3C"},
        {"xterm Meta", "\033[1;9D", "\033[1;9C"},
        {"xterm Alt-Shift", "\033[1;4D", "\033[1;4C"},
        {"rxvt and PuTTY Alt", "\033\033[D", "\033\033[C"},
        {"rxvt and PuTTY Alt, cursor keys in application mode", "\033\033OD", "\033\033OC"},
        {"rxvt Alt-Shift", "\033\033[d", "\033\033[c"},
        {"rxvt Alt-Ctrl", "\033\033Od", "\033\033Oc"},
        {"PuTTY Alt-Ctrl", "\033\033[1;5D", "\033\033[1;5C"},
    };
    for (const char* term : kTerms) {
        auto editor = start({.term = term});
        for (const auto& form : forms) {
            SCOPED_TRACE(fmt::format("{}, {}", term, form.name));
            editor->Send(kClear + "one two three");
            ASSERT_TRUE(editor->WaitForLine("> one two three", 15));
            editor->Send(form.left + "X");
            ASSERT_TRUE(editor->WaitForLine("> one two Xthree", 11));
            editor->Send(kCtrlA + form.right + "Y");
            ASSERT_TRUE(editor->WaitForLine("> oneY two Xthree", 6));
        }
        editor->Send(kClear);
        ASSERT_TRUE(editor->WaitForLine(">", 2));
    }
}

// --- What the screen shows of the line ---

using TheScreenShowsTheLine = OnTheScreen;

// After editing keys on wide characters, emoji and combining marks, the
// screen shows the line Enter sends, with the cursor where the line has it.
TEST_F(TheScreenShowsTheLine, TheScreenAndTheLineAgreeAfterEachEditingKey) {
    const std::string eAcute = "e\u0301";  // e and a combining acute accent
    const std::string technologist = "\U0001F469\u200D\U0001F4BB";  // a woman and a laptop joined by ZWJ
    const std::string flagCN = "\U0001F1E8\U0001F1F3", flagUS = "\U0001F1FA\U0001F1F8";  // two regional indicators each
    const std::string jamo = "\u1100\u1161\u11A8";  // 각 as its three jamo
    const struct {
        const char* name;
        std::string keys;   // typed after `append "`
        std::string shown;  // what the screen then shows after it
        std::size_t cursor; // where the cursor is, in characters of shown
    } cases[] = {
        {"Delete before a wide character", "ab中文字xy\"" + times(kLeft, 6) + kDelete, "ab文字xy\"", 2},
        {"typing after that Delete", "ab中文字xy\"" + times(kLeft, 6) + kDelete + "Q", "abQ文字xy\"", 3},
        {"Backspace after a combining mark", "a" + eAcute + "x\"" + times(kLeft, 2) + kBackspace, "ax\"", 1},
        {"Delete before a combining mark", "a" + eAcute + "x\"" + times(kLeft, 3) + kDelete, "ax\"", 1},
        {"Left over a combining mark, then typing", "a" + eAcute + "x\"" + times(kLeft, 3) + "Z",
         "aZ" + eAcute + "x\"", 2},
        {"Backspace after an emoji", "a\U0001F600b\"" + times(kLeft, 2) + kBackspace, "ab\"", 1},
        {"Left over an emoji and a wide character", "中\U0001F600文\"" + times(kLeft, 3) + "Z",
         "中Z\U0001F600文\"", 2},
        {"Ctrl-W over wide characters", "ab 中文字" + kCtrlW + "\"", "ab \"", 4},
        {"Alt-b then Ctrl-K", "ab 中文字 cd\033b\033b" + kCtrlK + "\"", "ab \"", 4},
        {"Home, Right over wide characters, Backspace", "中文字\"" + kCtrlA + times(kRight, 10) + kBackspace,
         "中字\"", 1},
        // Whole characters: an emoji joined by ZWJ, a flag, a letter with two
        // marks, a Hangul syllable written as jamo, each taken whole.
        {"Backspace after an emoji joined by ZWJ", "a" + technologist + "b\"" + times(kLeft, 2) + kBackspace,
         "ab\"", 1},
        {"Delete before an emoji joined by ZWJ", "a" + technologist + "b\"" + times(kLeft, 3) + kDelete, "ab\"", 1},
        {"Left over an emoji joined by ZWJ, then typing", technologist + "b\"" + times(kLeft, 3) + "Z",
         "Z" + technologist + "b\"", 1},
        {"Backspace after a flag", "a" + flagCN + flagUS + "\"" + kLeft + kBackspace, "a" + flagCN + "\"", 3},
        {"Delete before a flag", "a" + flagCN + flagUS + "\"" + times(kLeft, 3) + kDelete, "a" + flagUS + "\"", 1},
        {"Left over two flags and Right over one, then typing",
         "a" + flagCN + flagUS + "\"" + times(kLeft, 3) + kRight + "Z", "a" + flagCN + "Z" + flagUS + "\"", 4},
        {"Backspace after a letter with two marks", "ae\u0301\u0323\"" + kLeft + kBackspace, "a\"", 1},
        {"Delete before a letter with two marks", "ae\u0301\u0323b\"" + times(kLeft, 3) + kDelete, "ab\"", 1},
        {"Backspace after Hangul jamo", "x" + jamo + "y\"" + times(kLeft, 2) + kBackspace, "xy\"", 1},
        {"Delete before Hangul jamo", "x" + jamo + "y\"" + times(kLeft, 3) + kDelete, "xy\"", 1},
    };
    auto editor = start();
    ASSERT_TRUE(run(*editor, "load a.txt", "已加载"));
    std::string shownLines;
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        editor->Send("append \"" + c.keys);
        const std::string line = "> append \"" + c.shown;
        ASSERT_TRUE(editor->WaitForLine(line, TerminalScreen::Width("> append \"" + firstCharacters(c.shown, c.cursor))));
        ASSERT_TRUE(run(*editor, "", "已追加"));
        shownLines += fmt::format("{}: {}\r\n", ++number, c.shown.substr(0, c.shown.size() - 1));
    }
    editor->Send("show" + kEnter);
    EXPECT_TRUE(editor->WaitFor(shownLines));
}

// A window made narrower: the line, wrapped, is drawn again below its one prompt.
TEST_F(TheScreenShowsTheLine, ANarrowerWindowRedrawsTheWrappedLineBelowItsPrompt) {
    auto editor = start({.rows = 10, .cols = 60});
    const std::string text = std::string(50, 'x') + std::string(30, 'y');
    editor->Send(text);
    ASSERT_TRUE(editor->WaitForLine(std::string(22, 'y'), 22));
    editor->Resize(10, 40);
    // 82 columns in rows of 40: the prompt's row, one full row, and 2 more.
    ASSERT_TRUE(editor->WaitForLine("yy", 2));
    const TerminalScreen& screen = editor->Screen();
    const int y = screen.CursorRow();
    EXPECT_EQ(screen.Text(y - 2), "> " + std::string(38, 'x')) << screen.Picture();
    EXPECT_EQ(screen.Text(y - 1), std::string(12, 'x') + std::string(28, 'y')) << screen.Picture();
    int prompts = 0;
    for (int row = 0; row < screen.Rows(); ++row)
        prompts += screen.Text(row).starts_with(">");
    EXPECT_EQ(prompts, 1) << screen.Picture();
    editor->Send(kEnter);
    EXPECT_TRUE(editor->WaitFor("未知命令: " + text));
}

// In windows 20 to 40 columns wide, a line of wide characters and letters
// with combining marks wraps with each character whole on one row: at every
// width one of them meets a row's last column. After editing in the middle,
// the screen shows the line Enter sends, row by row.
TEST_F(TheScreenShowsTheLine, AtEveryWidthEachCharacterStaysWholeOnOneRow) {
    // One character per item, as a person sees them.
    const std::vector<std::string> piece = {"a", "中", "e\u0301", "b", "字", "c\u0301\u0323", "\U0001F600", "d", "文"};
    std::vector<std::string> text;
    for (int n = 0; n < 4; ++n)
        text.insert(text.end(), piece.begin(), piece.end());
    const std::vector<std::string> prefix = {">", " ", "a", "p", "p", "e", "n", "d", " ", "\""};
    struct Layout {
        std::vector<std::string> rows;
        int cursorRow = 0, cursorColumn = 0;
    };
    // The rows a terminal shows for characters in a window cols wide, a
    // character that does not fit starting the next row, and where the
    // cursor is before character at (at the end when at is their number).
    auto layOut = [](const std::vector<std::string>& characters, std::size_t at, int cols) {
        Layout layout{{""}};
        int column = 0;
        bool placed = false;
        for (std::size_t n = 0; n < characters.size(); ++n) {
            const int width = TerminalScreen::Width(characters[n]);
            if (column + width > cols) {
                layout.rows.emplace_back();
                column = 0;
            }
            if (n == at) {
                layout.cursorRow = static_cast<int>(layout.rows.size()) - 1;
                layout.cursorColumn = column;
                placed = true;
            }
            layout.rows.back() += characters[n];
            column += width;
        }
        if (!placed) {
            layout.cursorRow = static_cast<int>(layout.rows.size()) - (column < cols ? 1 : 0);
            layout.cursorColumn = column < cols ? column : 0;
        }
        return layout;
    };
    auto shows = [](const Layout& layout) {
        return [&layout](const TerminalScreen& screen) {
            const int top = screen.CursorRow() - layout.cursorRow;
            if (top < 0 || screen.CursorColumn() != layout.cursorColumn)
                return false;
            for (std::size_t n = 0; n < layout.rows.size(); ++n) {
                std::string row = TerminalScreen::Composed(layout.rows[n]);
                row.erase(row.find_last_not_of(' ') + 1);
                if (screen.Text(top + static_cast<int>(n)) != row)
                    return false;
            }
            return true;
        };
    };
    auto joined = [](const std::vector<std::string>& characters) {
        std::string all;
        for (const auto& character : characters)
            all += character;
        return all;
    };
    ASSERT_TRUE(WriteFile(dir_ / "a.txt", ""));
    for (int cols = 20; cols <= 40; ++cols) {
        SCOPED_TRACE(fmt::format("{} columns", cols));
        auto editor = start({.rows = 12, .cols = cols});
        ASSERT_TRUE(run(*editor, "load a.txt", "已加载"));
        // Typed a piece at a time, as a person types.
        editor->Send("append \"");
        for (std::size_t n = 0; n < text.size(); n += 3) {
            const std::size_t end = std::min(n + 3, text.size());
            editor->Send(joined({text.begin() + static_cast<long>(n), text.begin() + static_cast<long>(end)}));
            std::vector<std::string> characters = prefix;
            characters.insert(characters.end(), text.begin(), text.begin() + static_cast<long>(end));
            const Layout layout = layOut(characters, prefix.size() + end, cols);
            ASSERT_TRUE(editor->WaitForScreen(shows(layout), fmt::format("the line up to character {}", end)));
        }
        // Then, two characters back, "Z" inserted, and the wide character
        // before it erased.
        editor->Send("\"" + times(kLeft, 3) + "Z" + kLeft + kBackspace);
        std::vector<std::string> edited(text.begin(), text.end() - 3);
        edited.push_back("Z");
        edited.insert(edited.end(), text.end() - 2, text.end());
        std::vector<std::string> characters = prefix;
        characters.insert(characters.end(), edited.begin(), edited.end());
        characters.push_back("\"");
        const Layout layout = layOut(characters, prefix.size() + edited.size() - 3, cols);
        ASSERT_TRUE(editor->WaitForScreen(shows(layout), "the line edited"));
        ASSERT_TRUE(run(*editor, "", "已追加"));
        editor->Send("show" + kEnter);
        ASSERT_TRUE(editor->WaitFor("1: " + joined(edited) + "\r\n"));
    }
}

// --- Completion ---

// Tab offers what the command takes, and nothing at a question.
class Completion : public OnTheScreen {
protected:
    void SetUp() override {
        ASSERT_TRUE(WriteFile(dir_ / "a1.txt", "closed"));
        ASSERT_TRUE(WriteFile(dir_ / "a2.txt", "open"));
        ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0755), 0);
        ASSERT_TRUE(WriteFile(dir_ / "sub/inner.txt", ""));
        ASSERT_EQ(::mkdir((dir_ / "many").c_str(), 0755), 0);
        for (int n = 0; n < 150; ++n)
            ASSERT_TRUE(WriteFile(dir_ / fmt::format("many/f{:03}.txt", n), ""));
    }
    const std::string commandsStartingLo_ = "load      log-off   log-on    log-show";
};

TEST_F(Completion, TabCompletesWhatEachCommandTakes) {
    const struct {
        std::string typed;  // then Tab
        std::string line;   // the line then, or empty where choices are listed
        int column = -1;    // the cursor's, when not at the line's end
    } cases[] = {
        {"edit a", "> edit a2.txt "},  // only the open buffer
        {"close a", "> close a2.txt "},
        {"save a", "> save a"},  // a2.txt and all: listed
        {"save al", "> save all "},
        {"load a1", "> load a1.txt "},  // any file
        {"init a", "> init a"},         // files are refused by init
        {"init s", "> init sub/"},      // directories to walk into
        {"dir-tree s", "> dir-tree sub/"},
        {"sh 1:2" + kCtrlA + times(kRight, 2), "> show 1:2", 7},  // no second blank
        {"lo" + kTab + "a", ""},  // several commands: listed
    };
    auto editor = start();
    ASSERT_TRUE(run(*editor, "load a2.txt", "已加载"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        editor->Send(kClear + c.typed + kTab);
        if (c.line.empty()) {
            ASSERT_TRUE(editor->WaitFor(commandsStartingLo_));
            continue;
        }
        ASSERT_TRUE(editor->WaitForLine(c.line, c.column < 0 ? static_cast<int>(c.line.size()) : c.column));
    }
    editor->Send(kClear + "save a" + kTab);
    ASSERT_TRUE(editor->WaitForScreen(
        [](const TerminalScreen& screen) {
            for (int row = 0; row < screen.Rows(); ++row)
                if (screen.Text(row).find("a2.txt  all") != std::string::npos)
                    return true;
            return false;
        },
        "\"a2.txt  all\""));
}

TEST_F(Completion, MoreThanAHundredChoicesAreShownOnlyWhenAskedFor) {
    auto editor = start();
    const std::string question = "显示全部 150 项? (y/n)";
    editor->Send("load many/" + kTab);
    ASSERT_TRUE(editor->WaitForLine("> load many/f", 13));  // what all of them start with
    editor->Send(kTab);
    ASSERT_TRUE(editor->WaitFor(question));
    editor->Send("n");
    ASSERT_TRUE(editor->WaitFor("\r\n> load many/f"));
    ASSERT_TRUE(editor->WaitForLine("> load many/f", 13));
    EXPECT_EQ(editor->Output().find("f149.txt"), std::string::npos);
    editor->Send(kTab);
    ASSERT_TRUE(editor->WaitFor(question));
    editor->Send("y");
    ASSERT_TRUE(editor->WaitFor("f149.txt"));
    ASSERT_TRUE(editor->WaitForLine("> load many/f", 13));
    editor->Send("149" + kTab + kEnter);
    EXPECT_TRUE(editor->WaitFor("已加载: " + (dir_ / "many/f149.txt")));
}

TEST_F(Completion, ChoicesListedMidLineGoBelowTheWholeWrappedLine) {
    auto editor = start();
    const std::string name = std::string(100, 'x') + ".txt";
    // "> lo " and 75 x's fill the first row of 80 columns; the rest of the
    // name is the second row.
    const std::string first = "> lo " + std::string(75, 'x'), second = std::string(25, 'x') + ".txt";
    editor->Send("lo " + name);
    ASSERT_TRUE(editor->WaitForLine(second, static_cast<int>(second.size())));
    editor->Send(kCtrlA + times(kRight, 2) + kTab);
    ASSERT_TRUE(editor->WaitForScreen(
        [&](const TerminalScreen& screen) {
            const int y = screen.CursorRow();
            return y >= 3 && screen.CursorColumn() == 4 && screen.Text(y - 3) == first &&
                   screen.Text(y - 2) == second && screen.Text(y - 1) == commandsStartingLo_ &&
                   screen.Text(y) == first && screen.Text(y + 1) == second;
        },
        "the whole line, the choices below it, and the line again"));
    // Completed after the list, the line sent is the whole line.
    editor->Send("a" + kTab);
    ASSERT_TRUE(editor->WaitForLine("> load " + std::string(73, 'x'), 7));
    EXPECT_TRUE(run(*editor, "", "已加载: " + (dir_ / name)));
}

// --- Ctrl-C ---

// Ctrl-C drops what is being typed: the screen shows it with ^C after it,
// and below it one prompt alone on its row, nothing of the dropped line
// drawn again, in every terminal type.
using CtrlC = OnTheScreen;

TEST_F(CtrlC, LeavesOneCleanPromptInEveryTerminalType) {
    ASSERT_TRUE(WriteFile(dir_ / "a.txt", "alpha"));
    const std::string question = "文件已修改，是否保存? (y/n) [" + (dir_ / "a.txt") + "]: ";
    // Types Ctrl-C and waits until the editor reads the next line (it asks
    // the terminal to mark pastes once a prompt is drawn and a line is read);
    // then the cursor's row is the prompt alone, the rows above it are above,
    // and nothing is below.
    auto ctrlC = [&](EditorProcess& editor, const std::vector<std::string>& above) {
        editor.Send(kCtrlC);
        ASSERT_TRUE(editor.WaitFor("^C"));
        ASSERT_TRUE(editor.WaitFor("\033[?2004h"));
        const TerminalScreen& screen = editor.Screen();
        const int y = screen.CursorRow();
        std::vector<std::string> rows;
        for (int row = y - static_cast<int>(above.size()); row < screen.Rows(); ++row)
            rows.push_back(screen.Text(row));
        std::vector<std::string> expected = above;
        expected.push_back(">");
        expected.resize(rows.size());
        EXPECT_EQ(rows, expected) << screen.Picture();
        EXPECT_EQ(screen.CursorColumn(), 2) << screen.Picture();
    };
    for (const char* term : {"xterm", "xterm-256color", "tmux-256color", "linux"}) {
        SCOPED_TRACE(term);
        auto editor = start({.term = term});
        ASSERT_TRUE(run(*editor, "load a.txt", "已加载"));
        ASSERT_TRUE(run(*editor, "append \"more\"", "已追加"));

        editor->Send("show 1");
        ASSERT_TRUE(editor->WaitForLine("> show 1", 8));
        ctrlC(*editor, {"> show 1^C"});

        // In the middle of the line: all of it shows before ^C.
        editor->Send("show 1:2" + times(kLeft, 4));
        ASSERT_TRUE(editor->WaitForLine("> show 1:2", 6));
        ctrlC(*editor, {"> show 1:2^C"});

        // A search under way ends with the line it found.
        editor->Send(kCtrlR + "app");
        ASSERT_TRUE(editor->WaitForScreen(
            [](const TerminalScreen& screen) { return screen.CursorText().find("append") != std::string::npos; },
            "the search"));
        ctrlC(*editor, {"> append \"more\"^C"});

        // A question: the command fails, and then the prompt.
        editor->Send("close" + kEnter);
        ASSERT_TRUE(editor->WaitForScreen(
            [&](const TerminalScreen& screen) { return screen.CursorText() + " " == question; }, "the question"));
        editor->Send("ye");
        ASSERT_TRUE(editor->WaitForScreen(
            [&](const TerminalScreen& screen) { return screen.CursorText() == question + "ye"; },
            "the answer typed"));
        ctrlC(*editor, {question + "ye^C", "错误: 已取消"});

        EXPECT_TRUE(run(*editor, "editor-list", "* a.txt [modified]"));
    }
}

}  // namespace
