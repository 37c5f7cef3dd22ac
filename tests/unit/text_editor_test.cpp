#include "editor/text_editor.h"

#include "tests/support/buffer_model.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// A buffer made from a list of lines, as a new one (init) is.
TextEditor Make(Lines lines, bool modified = false) {
    return TextEditor("/home/user/docs/notes.txt", std::move(lines), modified);
}

// Whether a file can hold the lines: a CR at the end of a line that another
// follows is read as part of that line's end.
bool Loadable(const Lines& lines) {
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].ends_with('\r'))
            return false;
    return true;
}

// A buffer loaded from a file holding the lines: one block, cut into lines in
// place. The lines end in LF and CR LF by turns, the last one too (unless it
// ends in a CR), so that a line a byte too long or too short shows.
TextEditor Load(const Lines& lines, TextLayout layout = {}) {
    EXPECT_TRUE(Loadable(lines)) << "no file holds these lines";
    std::string content;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        content += lines[i];
        if (i + 1 < lines.size() || !lines[i].ends_with('\r'))
            content += i % 2 ? "\r\n" : "\n";
    }
    return TextEditor("/home/user/docs/notes.txt", std::make_shared<const std::string>(std::move(content)), false,
                      layout);
}

// The lines ForEachLinePiece hands out, each joined from its pieces.
Result<Lines> JoinedFromPieces(const TextEditor& editor, std::int64_t start, std::int64_t end) {
    Lines lines;
    bool inLine = false;
    auto walked = editor.ForEachLinePiece(start, end, [&](std::string_view piece, bool lastOfLine) {
        if (!inLine)
            lines.emplace_back();
        lines.back().append(piece);
        inLine = !lastOfLine;
    });
    if (!walked)
        return std::unexpected(walked.error());
    EXPECT_FALSE(inLine) << "a line without its last piece";
    return lines;
}

// Both ways a buffer is built; the edit tables run on each.
struct Store {
    const char* name;
    TextEditor (*make)(const Lines&);
};
const Store kStores[] = {
    {"made from lines", [](const Lines& lines) { return Make(lines); }},
    {"loaded from a file", [](const Lines& lines) { return Load(lines); }},
};

// What an edit should do: the lines it leaves, or the message it fails with
// (then the lines must be those it started from).
struct Outcome {
    Lines lines;
    std::string error = {};
};

void ExpectOutcome(const TextEditor& editor, const Status& done, const Lines& start, const Outcome& want,
                   const std::string& label) {
    if (want.error.empty()) {
        ASSERT_TRUE(done) << label << ": " << done.error().message;
        EXPECT_EQ(editor.Lines(), want.lines) << label;
    } else {
        ASSERT_FALSE(done) << label;
        EXPECT_EQ(done.error().message, want.error) << label;
        EXPECT_EQ(editor.Lines(), start) << label;
    }
}

// --- Accessors and Show ---

TEST(TextEditor, KeepsPathNameAndFlag) {
    auto editor = Make({"a"}, true);
    EXPECT_EQ(editor.Path(), "/home/user/docs/notes.txt");
    EXPECT_EQ(editor.Name(), "notes.txt");
    EXPECT_TRUE(editor.IsModified());
    editor.SetModified(false);
    EXPECT_FALSE(editor.IsModified());
    EXPECT_EQ(editor.LineCount(), 1);
}

TEST(TextEditor, ShowsRangesOfLines) {
    struct Case {
        std::int64_t start, end;
        Lines lines;
        std::string error;
    } cases[] = {
        {1, 0, {"a", "b", "c"}, ""},
        {3, 0, {"c"}, ""},
        {2, 2, {"b"}, ""},
        {1, 3, {"a", "b", "c"}, ""},
        {0, 0, {}, "起始行越界: 0"},
        {4, 0, {}, "起始行越界: 4"},
        {-1, 2, {}, "起始行越界: -1"},
        {INT64_MIN, 0, {}, "起始行越界: -9223372036854775808"},
        {INT64_MAX, 0, {}, "起始行越界: 9223372036854775807"},
        {2, 1, {}, "结束行越界: 1"},
        {1, 4, {}, "结束行越界: 4"},
        {1, -1, {}, "结束行越界: -1"},
        {1, INT64_MAX, {}, "结束行越界: 9223372036854775807"},
        {3, INT64_MIN, {}, "结束行越界: -9223372036854775808"},
    };
    for (const auto& store : kStores) {
        SCOPED_TRACE(store.name);
        auto editor = store.make({"a", "b", "c"});
        for (const auto& c : cases) {
            auto shown = editor.Show(c.start, c.end);
            // ForEachLine follows the same rules and calls nothing when the range fails.
            Lines visited;
            auto walked = editor.ForEachLine(c.start, c.end,
                                             [&](std::string_view line) { visited.emplace_back(line); });
            auto pieces = JoinedFromPieces(editor, c.start, c.end);
            auto label = std::to_string(c.start) + ".." + std::to_string(c.end);
            if (c.error.empty()) {
                ASSERT_TRUE(shown) << label;
                EXPECT_EQ(*shown, c.lines) << label;
                ASSERT_TRUE(walked) << label;
                ASSERT_TRUE(pieces) << label;
                EXPECT_EQ(*pieces, c.lines) << label;
            } else {
                ASSERT_FALSE(shown) << label;
                EXPECT_EQ(shown.error().message, c.error) << label;
                ASSERT_FALSE(walked) << label;
                EXPECT_EQ(walked.error().message, c.error) << label;
                ASSERT_FALSE(pieces) << label;
                EXPECT_EQ(pieces.error().message, c.error) << label;
            }
            EXPECT_EQ(visited, c.lines) << label;
        }
    }
}

TEST(TextEditor, ShowsNothingOfAnEmptyBufferForAnyRange) {
    auto editor = Make({});
    std::pair<std::int64_t, std::int64_t> ranges[] = {
        {1, 0}, {5, 2}, {0, 0}, {-3, -7}, {INT64_MIN, INT64_MAX}, {INT64_MAX, INT64_MIN}};
    for (auto [start, end] : ranges) {
        auto shown = editor.Show(start, end);
        ASSERT_TRUE(shown) << start << ".." << end;
        EXPECT_TRUE(shown->empty());
        bool called = false;
        EXPECT_TRUE(editor.ForEachLine(start, end, [&](std::string_view) { called = true; }));
        EXPECT_FALSE(called) << start << ".." << end;
    }
    EXPECT_EQ(editor.LineCount(), 0);
}

// The file as saved: an LF between lines and none after the last, so a
// final empty line leaves a final LF and a buffer of one empty line is empty.
TEST(TextEditor, JoinsItsLinesIntoText) {
    struct Case {
        Lines lines;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{""}, ""},
        {{"", ""}, "\n"},
        {{"abc"}, "abc"},
        {{"abc", ""}, "abc\n"},
        {{"a", "", "b"}, "a\n\nb"},
        {{"a\r", "中文", "\xE9"}, "a\r\n中文\n\xE9"},
        {{std::string("\0x", 2), "y"}, std::string("\0x\ny", 4)},
    };
    for (const auto& store : kStores) {
        SCOPED_TRACE(store.name);
        for (const auto& c : cases) {
            if (store.make != kStores[0].make && !Loadable(c.lines))
                continue;
            auto editor = store.make(c.lines);
            EXPECT_EQ(editor.Text(), c.text) << c.text;
        }
    }
}

// A file's runs that no edit has reached are saved as they stand, with the
// line ends of their lines: LF stays LF, CR LF becomes LF, the file's last
// line gets no line end, and a last line that had none gets one when lines
// come after it. Whatever the size of the runs, and around edits at the
// file's end.
TEST(TextEditor, SavesTheRunsOfAFileAsTheyStand) {
    struct Edit {
        const char* name;
        std::function<void(TextEditor&)> make;
        std::function<void(Lines&)> model;
    };
    const Edit edits[] = {
        {"none", [](TextEditor&) {}, [](Lines&) {}},
        {"append", [](TextEditor& e) { e.Append("x\ny"); }, [](Lines& l) { l.insert(l.end(), {"x", "y"}); }},
        {"insert in the first line", [](TextEditor& e) { ASSERT_TRUE(e.Insert(1, 1, "<")); },
         [](Lines& l) { l[0] = "<" + l[0]; }},
        {"insert in the last line", [](TextEditor& e) { ASSERT_TRUE(e.Insert(e.LineCount(), 1, ">")); },
         [](Lines& l) { l.back() = ">" + l.back(); }},
        {"append undone", [](TextEditor& e) { e.Append("z"); ASSERT_TRUE(e.Undo()); }, [](Lines&) {}},
        // Enough lines for a list of their own: the file's run stays whole
        // before them, its last line perhaps without a line end.
        {"append of many lines", [](TextEditor& e) { e.Append(std::string(40, '\n')); },
         [](Lines& l) { l.insert(l.end(), 41, ""); }},
    };
    const std::string files[] = {"a\nbb\nccc", "a\nbb\nccc\n", "a\r\nbb\nccc\r\n", "\n\n\n", "one line", "x\r"};
    for (std::size_t runBytes : {std::size_t{1}, std::size_t{2}, std::size_t{5}, LineStore::kRunBytes}) {
        for (const auto& file : files) {
            for (const auto& edit : edits) {
                SCOPED_TRACE(fmt::format("runs of {}, file {:?}, edit {}", runBytes, file, edit.name));
                TextEditor editor("/f.txt", std::make_shared<const std::string>(file), false,
                                  TextLayout{.runBytes = runBytes});
                Lines model = BufferModel::Pieces(file);
                if (file.ends_with('\n'))
                    model.pop_back();
                ASSERT_NO_FATAL_FAILURE(edit.make(editor));
                edit.model(model);
                BufferModel expected;
                expected.lines = model;
                EXPECT_EQ(editor.Text(), expected.Text());
                EXPECT_EQ(editor.Lines(), model);
            }
        }
    }
}

TEST(TextEditor, LoadedBufferOwnsItsShareOfTheBlock) {
    std::optional<TextEditor> editor;
    {
        auto block = std::make_shared<const std::string>("one\r\ntwo\n\nthree");
        editor.emplace("/tmp/f.txt", block, true);
    }
    // Only the buffer holds the block now; its lines and edits still read it.
    EXPECT_TRUE(editor->IsModified());
    EXPECT_EQ(editor->Lines(), (Lines{"one", "two", "", "three"}));
    ASSERT_TRUE(editor->Insert(2, 2, "X\n"));
    EXPECT_EQ(editor->Text(), "one\ntX\nwo\n\nthree");
    ASSERT_TRUE(editor->Undo());
    EXPECT_EQ(editor->Text(), "one\ntwo\n\nthree");
}

TEST(TextEditor, HandsOutAndTakesInCopies) {
    Lines given = {"a", "b"};
    auto editor = Make(given);
    given[0] = "changed";
    given.push_back("more");

    auto copy = editor.Lines();
    copy[1] = "changed";
    auto shown = editor.Show(1, 0);
    ASSERT_TRUE(shown);
    (*shown)[0] = "changed";

    EXPECT_EQ(editor.Lines(), (Lines{"a", "b"}));
    // A copy taken before an edit does not follow it.
    auto before = editor.Lines();
    ASSERT_TRUE(editor.Insert(1, 1, "x"));
    EXPECT_EQ(before, (Lines{"a", "b"}));
}

// --- Insertion ---

TEST(TextEditor, InsertsAtPositionsCountedInCodePoints) {
    struct Case {
        Lines start;
        std::int64_t line, col;
        std::string text;
        Outcome want;
    } cases[] = {
        // Columns count code points, not bytes.
        {{"中文abc"}, 1, 3, "X", {{"中文Xabc"}}},
        {{"中文abc"}, 1, 6, "X", {{"中文abcX"}}},
        {{"中文abc"}, 1, 7, "X", {{}, "列号越界: 7"}},
        {{"中文abc"}, 1, 2, "\xF0\x9F\x98\x80", {{"中\xF0\x9F\x98\x80文abc"}}},
        // The end of a line and the limits around it.
        {{"abc"}, 1, 4, "X", {{"abcX"}}},
        {{"abc"}, 1, 1, "X", {{"Xabc"}}},
        {{"abc"}, 1, 5, "X", {{}, "列号越界: 5"}},
        {{"abc"}, 1, 0, "X", {{}, "列号越界: 0"}},
        {{"abc"}, 2, 1, "X", {{}, "行号越界: 2"}},
        {{"abc"}, 0, 1, "X", {{}, "行号越界: 0"}},
        {{"abc"}, 2, 99, "X", {{}, "行号越界: 2"}},  // the line is tested first
        {{"abc"}, INT64_MAX, 1, "X", {{}, "行号越界: 9223372036854775807"}},
        {{"abc"}, INT64_MIN, 1, "X", {{}, "行号越界: -9223372036854775808"}},
        {{"abc"}, 1, INT64_MAX, "X", {{}, "列号越界: 9223372036854775807"}},
        {{"abc"}, 1, INT64_MIN, "X", {{}, "列号越界: -9223372036854775808"}},
        {{""}, 1, 1, "X", {{"X"}}},
        {{""}, 1, 2, "X", {{}, "列号越界: 2"}},
        // An empty buffer takes an insertion at 1:1 only.
        {{}, 1, 1, "abc", {{"abc"}}},
        {{}, 1, 1, "", {{""}}},
        {{}, 1, 1, "a\nb", {{"a", "b"}}},
        {{}, 1, 2, "X", {{}, "空文件只能在1:1位置插入"}},
        {{}, 2, 1, "X", {{}, "空文件只能在1:1位置插入"}},
        {{}, 0, 1, "X", {{}, "空文件只能在1:1位置插入"}},
        {{"abc"}, 1, 1, "", {{"abc"}}},
        // Several pieces split the line; CR LF is one line end, a lone CR is text.
        {{"abc"}, 1, 2, "x\ny", {{"ax", "ybc"}}},
        {{"abc"}, 1, 2, "\n", {{"a", "bc"}}},
        {{"abc"}, 1, 1, "\n", {{"", "abc"}}},
        {{"abc"}, 1, 4, "\n", {{"abc", ""}}},
        {{"abc", "def"}, 1, 2, "x\nm\ny", {{"ax", "m", "ybc", "def"}}},
        {{"p", "abc", "q"}, 2, 3, "\n\n", {{"p", "ab", "", "c", "q"}}},
        {{"abc"}, 1, 2, "x\r\ny", {{"ax", "ybc"}}},
        {{"abc"}, 1, 2, "x\ry", {{"ax\rybc"}}},
        {{"abc"}, 1, 2, "x\r\r\ny\r", {{"ax\r", "y\rbc"}}},
        {{"abc"}, 1, 2, "\r\n", {{"a", "bc"}}},
    };
    for (const auto& store : kStores) {
        SCOPED_TRACE(store.name);
        for (const auto& c : cases) {
            auto editor = store.make(c.start);
            auto done = editor.Insert(c.line, c.col, c.text);
            ExpectOutcome(editor, done, c.start,  c.want,
                          "insert " + std::to_string(c.line) + ":" + std::to_string(c.col) + " into " +
                              (c.start.empty() ? "empty" : c.start[0]));
        }
    }
}

// --- Deletion ---

TEST(TextEditor, DeletesWithinOneLine) {
    struct Case {
        Lines start;
        std::int64_t line, col, length;
        Outcome want;
    } cases[] = {
        {{"abcdef"}, 1, 2, 3, {{"aef"}}},
        {{"abcdef"}, 1, 6, 1, {{"abcde"}}},
        {{"abcdef"}, 1, 1, 6, {{""}}},
        {{"abc", "def"}, 2, 1, 3, {{"abc", ""}}},  // the line stays, empty
        {{"中文abc"}, 1, 2, 2, {{"中bc"}}},
        {{"中文abc"}, 1, 5, 1, {{"中文ab"}}},
        {{"中文abc"}, 1, 6, 1, {{}, "列号越界: 6"}},
        {{"abcdef"}, 1, 6, 2, {{}, "删除长度超出行尾"}},
        {{"abcdef"}, 1, 1, 7, {{}, "删除长度超出行尾"}},
        {{"abcdef"}, 1, 2, INT64_MAX, {{}, "删除长度超出行尾"}},
        {{"abcdef"}, 1, 7, 1, {{}, "列号越界: 7"}},
        {{"abcdef"}, 1, 1, 0, {{}, "删除长度必须大于0"}},
        {{"abcdef"}, 1, 1, -3, {{}, "删除长度必须大于0"}},
        {{"abcdef"}, 1, 1, INT64_MIN, {{}, "删除长度必须大于0"}},
        {{"abcdef"}, 1, INT64_MAX, INT64_MAX, {{}, "列号越界: 9223372036854775807"}},
        {{"abcdef"}, 1, 0, 0, {{}, "列号越界: 0"}},   // column before length
        {{"abcdef"}, 2, 0, 0, {{}, "行号越界: 2"}},   // line before column
        {{"abcdef"}, INT64_MIN, 1, 1, {{}, "行号越界: -9223372036854775808"}},
        {{""}, 1, 1, 1, {{}, "列号越界: 1"}},
        {{}, 1, 1, 1, {{}, "空文件只能在1:1位置插入"}},
        {{}, 2, 5, 1, {{}, "空文件只能在1:1位置插入"}},
    };
    for (const auto& store : kStores) {
        SCOPED_TRACE(store.name);
        for (const auto& c : cases) {
            auto editor = store.make(c.start);
            auto done = editor.Delete(c.line, c.col, c.length);
            ExpectOutcome(editor, done, c.start, c.want,
                          "delete " + std::to_string(c.length) + " at " + std::to_string(c.line) + ":" +
                              std::to_string(c.col));
        }
    }
}

// --- Append and Replace ---

TEST(TextEditor, AppendsPiecesAsNewLines) {
    struct Case {
        Lines start;
        std::string text;
        Lines want;
    } cases[] = {
        {{"abc"}, "", {"abc", ""}},
        {{"abc"}, "a\nb", {"abc", "a", "b"}},
        {{"abc"}, "a\n", {"abc", "a", ""}},
        {{"abc"}, "a\r\nb", {"abc", "a", "b"}},
        {{"abc"}, "a\rb", {"abc", "a\rb"}},
        {{}, "abc", {"abc"}},
        {{}, "", {""}},
        {{""}, "\n", {"", "", ""}},
    };
    for (const auto& store : kStores) {
        SCOPED_TRACE(store.name);
        for (const auto& c : cases) {
            auto editor = store.make(c.start);
            editor.Append(c.text);
            EXPECT_EQ(editor.Lines(), c.want) << c.text;
            EXPECT_TRUE(editor.IsModified());
            ASSERT_TRUE(editor.Undo());
            EXPECT_EQ(editor.Lines(), c.start) << c.text;
        }
    }
}

TEST(TextEditor, ReplacesAsOneUndoableStep) {
    struct Case {
        Lines start;
        std::int64_t line, col, length;
        std::string text;
        Outcome want;
    } cases[] = {
        {{"abcdef"}, 1, 2, 2, "X", {{"aXdef"}}},
        {{"abcdef"}, 1, 2, 2, "", {{"adef"}}},
        {{"abcdef"}, 1, 2, 2, "x\ny", {{"ax", "ydef"}}},
        {{"abcdef"}, 1, 6, 1, "XY", {{"abcdeXY"}}},
        {{"中文abc"}, 1, 1, 5, "z", {{"z"}}},
        {{"abc"}, 1, 4, 1, "X", {{}, "列号越界: 4"}},
        {{"abc"}, 1, 2, 3, "X", {{}, "删除长度超出行尾"}},
        {{"abc"}, 1, 2, 0, "X", {{}, "删除长度必须大于0"}},
        {{"abc"}, 3, 1, 1, "X", {{}, "行号越界: 3"}},
        {{}, 1, 1, 1, "X", {{}, "空文件只能在1:1位置插入"}},
    };
    for (const auto& store : kStores) {
        SCOPED_TRACE(store.name);
        for (const auto& c : cases) {
            auto editor = store.make(c.start);
            auto done = editor.Replace(c.line, c.col, c.length, c.text);
            auto label = "replace " + std::to_string(c.length) + " at " + std::to_string(c.line) + ":" +
                         std::to_string(c.col) + " by " + c.text;
            ExpectOutcome(editor, done, c.start, c.want, label);
            if (done) {
                ASSERT_TRUE(editor.Undo()) << label;
                EXPECT_EQ(editor.Lines(), c.start) << label;
                EXPECT_FALSE(editor.Undo()) << label;
            }
        }
    }
}

// Column counting treats an invalid byte as one code point, but a rebuilt line
// keeps every byte outside the edited span exactly as it was.
TEST(TextEditor, KeepsInvalidBytesOfRebuiltLines) {
    const std::string latin = "caf\xE9 x";  // units: c a f \xE9 blank x
    const std::string cut = "\xE4\xB8" "ab";  // a truncated sequence: two units, then a b
    struct Case {
        Lines start;
        std::string op;  // "insert", "delete" or "replace"
        std::int64_t col, length;
        std::string text;
        Lines want;
    } cases[] = {
        {{latin}, "insert", 5, 0, "!", {"caf\xE9! x"}},
        {{latin}, "insert", 4, 0, "!", {"caf!\xE9 x"}},
        {{latin}, "insert", 7, 0, "!", {"caf\xE9 x!"}},
        {{latin}, "insert", 5, 0, "\n", {"caf\xE9", " x"}},
        {{latin}, "insert", 2, 0, "\xFF", {"c\xFF" "af\xE9 x"}},  // inserted bytes stay as given
        {{latin}, "delete", 5, 1, "", {"caf\xE9x"}},
        {{latin}, "delete", 4, 1, "", {"caf x"}},
        {{latin}, "delete", 1, 3, "", {"\xE9 x"}},
        {{latin}, "replace", 6, 1, "y", {"caf\xE9 y"}},
        {{cut}, "insert", 2, 0, "X", {"\xE4X\xB8" "ab"}},
        {{cut}, "insert", 3, 0, "X", {"\xE4\xB8X" "ab"}},
        {{cut}, "delete", 3, 1, "", {"\xE4\xB8" "b"}},
        {{cut}, "delete", 2, 1, "", {"\xE4" "ab"}},
        // A deletion that joins a character cut in two: the new text goes
        // where the removed one was, even where the column no longer exists.
        {{"\xF0\x9F" "a" "\x98\x80"}, "replace", 3, 1, "Z", {"\xF0\x9FZ\x98\x80"}},
        {{"\xE4" "a" "\xB8\xAD" "b"}, "replace", 2, 1, "X", {"\xE4X\xB8\xAD" "b"}},
        {{"\xE4" "a" "\xB8\xAD" "b"}, "replace", 2, 1, "x\ny", {"\xE4x", "y\xB8\xAD" "b"}},
    };
    for (const auto& store : kStores) {
        SCOPED_TRACE(store.name);
        for (const auto& c : cases) {
            auto editor = store.make(c.start);
            Status done = c.op == "insert"   ? editor.Insert(1, c.col, c.text)
                          : c.op == "delete" ? editor.Delete(1, c.col, c.length)
                                             : editor.Replace(1, c.col, c.length, c.text);
            ASSERT_TRUE(done) << c.op << " at " << c.col;
            EXPECT_EQ(editor.Lines(), c.want) << c.op << " at " << c.col;
        }
    }
    // The invalid byte still counts as one column.
    auto editor = Make({latin});
    EXPECT_EQ(editor.Insert(1, 8, "!").error().message, "列号越界: 8");
    EXPECT_EQ(editor.Delete(1, 6, 2).error().message, "删除长度超出行尾");
}

// --- Undo and redo ---

TEST(TextEditor, UndoesAndRedoesWholeEdits) {
    auto editor = Make({"abc"});
    ASSERT_TRUE(editor.Insert(1, 2, "X"));
    EXPECT_EQ(editor.Lines(), (Lines{"aXbc"}));
    ASSERT_TRUE(editor.Undo());
    EXPECT_EQ(editor.Lines(), (Lines{"abc"}));
    ASSERT_TRUE(editor.Redo());
    EXPECT_EQ(editor.Lines(), (Lines{"aXbc"}));

    ASSERT_TRUE(editor.Insert(1, 1, "1\n2"));
    const Lines last = {"1", "2aXbc"};
    ASSERT_TRUE(editor.Undo());
    ASSERT_TRUE(editor.Undo());
    EXPECT_EQ(editor.Lines(), (Lines{"abc"}));
    auto undone = editor.Undo();
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().message, "没有可撤销的操作");
    EXPECT_EQ(editor.Lines(), (Lines{"abc"}));

    ASSERT_TRUE(editor.Redo());
    ASSERT_TRUE(editor.Redo());
    EXPECT_EQ(editor.Lines(), last);
    auto redone = editor.Redo();
    ASSERT_FALSE(redone);
    EXPECT_EQ(redone.error().message, "没有可重做的操作");
    EXPECT_EQ(editor.Lines(), last);
}

TEST(TextEditor, UndoAndRedoFailOnAFreshBuffer) {
    auto editor = Make({"abc"});
    EXPECT_EQ(editor.Undo().error().message, "没有可撤销的操作");
    EXPECT_EQ(editor.Redo().error().message, "没有可重做的操作");
    EXPECT_FALSE(editor.IsModified());
    EXPECT_EQ(editor.Lines(), (Lines{"abc"}));
}

TEST(TextEditor, SuccessfulEditEmptiesRedoAndFailedEditKeepsIt) {
    auto editor = Make({"abc"});
    ASSERT_TRUE(editor.Insert(1, 1, "X"));
    ASSERT_TRUE(editor.Undo());
    editor.SetModified(false);

    // Each kind of failing edit leaves lines, redo stack and flag alone.
    EXPECT_FALSE(editor.Insert(5, 1, "y"));
    EXPECT_FALSE(editor.Delete(1, 1, 9));
    EXPECT_FALSE(editor.Replace(1, 4, 1, "y"));
    EXPECT_FALSE(editor.IsModified());
    EXPECT_EQ(editor.Lines(), (Lines{"abc"}));
    ASSERT_TRUE(editor.Redo());
    EXPECT_EQ(editor.Lines(), (Lines{"Xabc"}));

    ASSERT_TRUE(editor.Undo());
    editor.Append("tail");
    EXPECT_EQ(editor.Redo().error().message, "没有可重做的操作");
    EXPECT_EQ(editor.Lines(), (Lines{"abc", "tail"}));
}

TEST(TextEditor, EveryUndoAndRedoSetsTheFlag) {
    auto editor = Make({"abc"});
    auto failed = editor.Insert(5, 1, "y");
    EXPECT_EQ(failed.error().message, "行号越界: 5");
    EXPECT_FALSE(editor.IsModified());

    ASSERT_TRUE(editor.Insert(1, 1, "X"));
    EXPECT_TRUE(editor.IsModified());
    editor.SetModified(false);  // as a save does; the history stays
    ASSERT_TRUE(editor.Undo());
    EXPECT_EQ(editor.Lines(), (Lines{"abc"}));
    EXPECT_TRUE(editor.IsModified());  // even back at the saved text
    editor.SetModified(false);
    ASSERT_TRUE(editor.Redo());
    EXPECT_TRUE(editor.IsModified());
}

TEST(TextEditor, RecordsAnEditThatChangesNothing) {
    auto editor = Make({"abc"});
    ASSERT_TRUE(editor.Insert(1, 2, "X"));
    ASSERT_TRUE(editor.Undo());
    editor.SetModified(false);

    ASSERT_TRUE(editor.Insert(1, 1, ""));
    EXPECT_EQ(editor.Lines(), (Lines{"abc"}));
    EXPECT_TRUE(editor.IsModified());
    EXPECT_FALSE(editor.Redo());  // the empty insertion emptied the redo stack
    ASSERT_TRUE(editor.Undo());
    EXPECT_EQ(editor.Lines(), (Lines{"abc"}));
    EXPECT_FALSE(editor.Undo());
}

TEST(TextEditor, UndoBringsBackAnEmptyBuffer) {
    auto editor = Make({});
    ASSERT_TRUE(editor.Insert(1, 1, ""));
    EXPECT_EQ(editor.Lines(), (Lines{""}));
    ASSERT_TRUE(editor.Undo());
    EXPECT_EQ(editor.LineCount(), 0);
    EXPECT_EQ(editor.Delete(1, 1, 1).error().message, "空文件只能在1:1位置插入");
    ASSERT_TRUE(editor.Redo());
    EXPECT_EQ(editor.Lines(), (Lines{""}));
}

// --- Random walks against a plain model ---

// Bytes that make and break characters (whole ones, their parts, bytes that
// are never valid UTF-8), then the two line ends.
const char* const kAtoms[] = {"a", "b", "中", "文", "😀", " ", "\r", "\xE9", "\xE4", "\xB8\xAD", "\xF0\x9F",
                              "\x98\x80", "\xC3", "\xA9", "\xFF", "\xED\xA0\x80", "\n", "\r\n"};
constexpr std::int64_t kAtomsWithoutLineEnds = std::size(kAtoms) - 2;

// One walk: a loaded file of startLines random lines, held with the given
// long-line limit, and steps random edits, undos and redos.
struct Walk {
    const char* tag;  // the test's name
    int startLines;
    int startAtoms;  // at most, on every fourth line; a few on the others
    std::size_t longLine;
    std::size_t runBytes;  // of the runs the loaded text is indexed by
    int steps;
    int pasteLines;    // line ends in the occasional large paste
    int compareEvery;  // steps between comparisons of every line; probes in between
};
const Walk kWalks[] = {
    // Thousands of lines: pastes split and merge leaves and inner nodes, and
    // edits cut the runs of a few dozen lines the file is indexed by.
    {"LargeFile", 5000, 2, 4096, 500, 300, 1500, 20},
    // Most lines in pieces of a few bytes, so that most edits meet a cut
    // between pieces, often inside a character; every line a run of its own.
    {"PiecesOf6Bytes", 40, 30, 6, 1, 1500, 10, 1},
    {"PiecesOf23Bytes", 40, 30, 23, LineStore::kRunBytes, 1500, 10, 1},
};

enum class StepKind { Insert, Delete, Replace, Append, Refused, Undo, Redo };
// How often each kind of step comes, in parts of the whole.
const std::pair<StepKind, int> kStepWeights[] = {
    {StepKind::Insert, 3}, {StepKind::Delete, 1}, {StepKind::Replace, 1}, {StepKind::Append, 1},
    {StepKind::Refused, 1}, {StepKind::Undo, 2}, {StepKind::Redo, 1},
};

class RandomWalk {
public:
    RandomWalk(const Walk& walk, std::uint32_t seed) : walk_(walk), random_(seed) {}

    void Run() {
        for (int i = 0; i < walk_.startLines; ++i)
            model_.lines.push_back(fmt::format("line {} ", i) + text(i % 4 == 0 ? walk_.startAtoms : 2, 0));
        while (!Loadable(model_.lines))
            for (auto& line : model_.lines)
                if (line.ends_with('\r'))
                    line.push_back('.');
        const Lines start = model_.lines;
        auto editor = Load(start, TextLayout{.longLineBytes = walk_.longLine, .runBytes = walk_.runBytes});

        for (int step = 0; step < walk_.steps; ++step) {
            auto label = fmt::format("step {}", step);
            ASSERT_NO_FATAL_FAILURE(oneStep(editor, label));
            ASSERT_NO_FATAL_FAILURE(compare(editor, step % walk_.compareEvery == 0, label));
        }
        // Every state of the history comes back exactly, all the way down and up.
        while (model_.Undo().empty()) {
            ASSERT_TRUE(editor.Undo());
            ASSERT_EQ(editor.Lines(), model_.lines);
        }
        EXPECT_EQ(editor.Undo().error().message, "没有可撤销的操作");
        EXPECT_EQ(editor.Lines(), start);
        while (model_.Redo().empty()) {
            ASSERT_TRUE(editor.Redo());
            ASSERT_EQ(editor.Lines(), model_.lines);
        }
        EXPECT_EQ(editor.Redo().error().message, "没有可重做的操作");
        ASSERT_TRUE(editor.CheckInvariants());
    }

private:
    std::int64_t pick(std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
    }

    // Up to maxAtoms random atoms and, spread among them, lineEnds line ends.
    std::string text(std::int64_t maxAtoms, std::int64_t lineEnds) {
        std::string out;
        for (auto n = pick(0, maxAtoms); n > 0; --n)
            out += kAtoms[pick(0, kAtomsWithoutLineEnds - 1)];
        for (; lineEnds > 0; --lineEnds) {
            out += std::string(static_cast<std::size_t>(pick(0, 3)), 'x');
            out += kAtoms[pick(kAtomsWithoutLineEnds, std::size(kAtoms) - 1)];
        }
        return out;
    }

    // A text to put in: mostly short, now and then a paste of many lines.
    std::string insertion() {
        if (pick(0, 19) == 0)
            return text(40, pick(0, walk_.pasteLines));
        return text(4, pick(0, 3) == 0 ? pick(1, 3) : 0);
    }

    StepKind kind() {
        int total = 0;
        for (const auto& [k, weight] : kStepWeights)
            total += weight;
        auto at = pick(0, total - 1);
        for (const auto& [k, weight] : kStepWeights) {
            if (at < weight)
                return k;
            at -= weight;
        }
        return StepKind::Redo;
    }

    // One step on the editor and the model alike; their results must agree.
    void oneStep(TextEditor& editor, const std::string& label) {
        auto count = static_cast<std::int64_t>(model_.lines.size());
        auto line = pick(1, count);
        auto lineLen = model_.UnitCount(model_.lines[static_cast<std::size_t>(line - 1)]);
        // A span inside the line: often short, now and then long.
        auto col = pick(1, std::max<std::int64_t>(lineLen, 1));
        auto length = pick(1, std::max<std::int64_t>(1, std::min<std::int64_t>(lineLen - col + 1, pick(0, 4) == 0 ? 1000 : 3)));
        auto expect = [&](const Status& got, const std::string& want) {
            ASSERT_EQ(got.has_value(), want.empty()) << label << ": " << (got ? want : got.error().message);
            if (!got) {
                ASSERT_EQ(got.error().message, want) << label;
            }
        };
        switch (kind()) {
        case StepKind::Insert: {
            auto at = pick(1, lineLen + 1);
            auto inserted = insertion();
            expect(editor.Insert(line, at, inserted), model_.Insert(line, at, inserted));
            break;
        }
        case StepKind::Delete:
            expect(editor.Delete(line, col, length), model_.Remove(line, col, length, std::nullopt));
            break;
        case StepKind::Replace: {
            auto replacement = text(6, pick(0, 4) == 0 ? 1 : 0);
            expect(editor.Replace(line, col, length, replacement), model_.Remove(line, col, length, replacement));
            break;
        }
        case StepKind::Append: {
            auto appended = insertion();
            editor.Append(appended);
            model_.Append(appended);
            break;
        }
        case StepKind::Refused:
            // Just outside the line and just past the buffer: refused alike.
            expect(editor.Insert(line, lineLen + 2, "x"), model_.Insert(line, lineLen + 2, "x"));
            expect(editor.Delete(line, col, lineLen + 1), model_.Remove(line, col, lineLen + 1, std::nullopt));
            expect(editor.Insert(count + 1, 1, "x"), model_.Insert(count + 1, 1, "x"));
            break;
        case StepKind::Undo:
            expect(editor.Undo(), model_.Undo());
            break;
        case StepKind::Redo:
            expect(editor.Redo(), model_.Redo());
            break;
        }
    }

    // The invariants, the line count and a few lines after every step; every
    // line, the saved text and a walk over a range when whole is set.
    void compare(const TextEditor& editor, bool whole, const std::string& label) {
        auto checked = editor.CheckInvariants();
        ASSERT_TRUE(checked) << label << ": " << checked.error().message;
        const auto& lines = model_.lines;
        auto count = static_cast<std::int64_t>(lines.size());
        ASSERT_EQ(editor.LineCount(), count) << label;
        ASSERT_EQ(editor.IsModified(), model_.modified) << label;
        for (auto probe : {std::int64_t{1}, pick(1, count), count}) {
            auto shown = editor.Show(probe, probe);
            ASSERT_TRUE(shown) << label;
            ASSERT_EQ(shown->front(), lines[static_cast<std::size_t>(probe - 1)]) << label << " line " << probe;
        }
        if (!whole)
            return;
        ASSERT_EQ(editor.Lines(), lines) << label;
        ASSERT_EQ(editor.Text(), model_.Text()) << label;
        auto first = pick(1, count);
        auto last = pick(first, count);
        Lines visited;
        ASSERT_TRUE(editor.ForEachLine(first, last, [&](std::string_view line) { visited.emplace_back(line); }));
        ASSERT_EQ(visited, Lines(lines.begin() + first - 1, lines.begin() + last)) << label;
        auto pieces = JoinedFromPieces(editor, first, last);
        ASSERT_TRUE(pieces) << label;
        ASSERT_EQ(*pieces, visited) << label;
    }

    const Walk& walk_;
    std::mt19937 random_;
    BufferModel model_;
};

void PrintTo(const Walk& walk, std::ostream* out) {
    *out << walk.tag;
}

class RandomWalks : public testing::TestWithParam<Walk> {};

TEST_P(RandomWalks, MatchAPlainModel) {
    RandomWalk(GetParam(), 20261217).Run();
}

INSTANTIATE_TEST_SUITE_P(TextEditor, RandomWalks, testing::ValuesIn(kWalks),
                         [](const testing::TestParamInfo<Walk>& info) { return std::string(info.param.tag); });

}  // namespace
