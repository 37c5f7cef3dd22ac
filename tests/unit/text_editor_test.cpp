#include "editor/text_editor.h"

#include "base/utf8.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

TextEditor Make(Lines lines, bool modified = false) {
    return TextEditor("/home/user/docs/notes.txt", std::move(lines), modified);
}

// A buffer over one shared block, as a loaded file is: the lines with an LF
// after each, so that a view a byte too long or too short shows. The caller's
// references to the block and the views are gone once it returns.
TextEditor MakeFromBlock(const Lines& lines) {
    std::string content;
    for (const auto& line : lines)
        content.append(line).push_back('\n');
    auto block = std::make_shared<const std::string>(std::move(content));
    std::vector<std::string_view> views;
    std::size_t at = 0;
    for (const auto& line : lines) {
        views.push_back(std::string_view(*block).substr(at, line.size()));
        at += line.size() + 1;
    }
    return TextEditor("/home/user/docs/notes.txt", block, views, false);
}

// Both ways a buffer is built; the edit tables run on each.
struct Store {
    const char* name;
    TextEditor (*make)(const Lines&);
};
const Store kStores[] = {
    {"from strings", [](const Lines& lines) { return Make(lines); }},
    {"from a shared block", MakeFromBlock},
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
            auto label = std::to_string(c.start) + ".." + std::to_string(c.end);
            if (c.error.empty()) {
                ASSERT_TRUE(shown) << label;
                EXPECT_EQ(*shown, c.lines) << label;
                ASSERT_TRUE(walked) << label;
            } else {
                ASSERT_FALSE(shown) << label;
                EXPECT_EQ(shown.error().message, c.error) << label;
                ASSERT_FALSE(walked) << label;
                EXPECT_EQ(walked.error().message, c.error) << label;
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
            auto editor = store.make(c.lines);
            EXPECT_EQ(editor.Text(), c.text) << c.text;
        }
    }
}

TEST(TextEditor, BufferFromABlockOwnsItsShareOfTheBlock) {
    std::optional<TextEditor> editor;
    {
        auto block = std::make_shared<const std::string>("one\r\ntwo\n\nthree");
        std::string_view all = *block;
        std::vector<std::string_view> views = {all.substr(0, 3), all.substr(5, 3), all.substr(9, 0),
                                               all.substr(10)};
        editor.emplace("/tmp/f.txt", block, views, true);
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

// --- Large buffers against a plain model ---

// The same rules over a plain list of lines, whole copies for undo and redo.
class ModelBuffer {
public:
    explicit ModelBuffer(Lines lines) : lines_(std::move(lines)) {}

    const Lines& lines() const { return lines_; }

    void insert(std::int64_t line, std::int64_t col, const std::string& text) {
        record();
        insertAt(line, col, text);
    }

    void erase(std::int64_t line, std::int64_t col, std::int64_t length) {
        record();
        eraseAt(line, col, length);
    }

    // The new text goes where the removed span was, also when the removal joins
    // the bytes on its two sides into one character.
    void replace(std::int64_t line, std::int64_t col, std::int64_t length, const std::string& text) {
        record();
        auto at = *utf8::ByteOffsetOfColumn(lines_[static_cast<std::size_t>(line - 1)], col);
        eraseAt(line, col, length);
        insertAtByte(line, at, text);
    }

    void append(const std::string& text) {
        record();
        for (auto& piece : split(text))
            lines_.push_back(piece);
    }

    bool undo() { return move(undo_, redo_); }
    bool redo() { return move(redo_, undo_); }

private:
    static Lines split(const std::string& text) {
        Lines pieces{""};
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n')
                pieces.emplace_back();
            else if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                continue;
            else
                pieces.back() += text[i];
        }
        return pieces;
    }

    void insertAt(std::int64_t line, std::int64_t col, const std::string& text) {
        if (lines_.empty())
            lines_.push_back("");
        insertAtByte(line, *utf8::ByteOffsetOfColumn(lines_[static_cast<std::size_t>(line - 1)], col), text);
    }

    void insertAtByte(std::int64_t line, std::size_t at, const std::string& text) {
        auto& target = lines_[static_cast<std::size_t>(line - 1)];
        auto pieces = split(text);
        auto right = target.substr(at);
        target = target.substr(0, at) + pieces.front();
        lines_.insert(lines_.begin() + line, pieces.begin() + 1, pieces.end());
        lines_[static_cast<std::size_t>(line - 1) + pieces.size() - 1] += right;
    }

    void eraseAt(std::int64_t line, std::int64_t col, std::int64_t length) {
        auto& target = lines_[static_cast<std::size_t>(line - 1)];
        auto from = *utf8::ByteOffsetOfColumn(target, col);
        auto to = *utf8::ByteOffsetOfColumn(target, col + length);
        target.erase(from, to - from);
    }

    void record() {
        undo_.push_back(lines_);
        redo_.clear();
    }

    bool move(std::vector<Lines>& from, std::vector<Lines>& to) {
        if (from.empty())
            return false;
        to.push_back(std::move(lines_));
        lines_ = std::move(from.back());
        from.pop_back();
        return true;
    }

    Lines lines_;
    std::vector<Lines> undo_, redo_;
};

TEST(TextEditor, ManyEditsOnALargeBufferMatchAPlainModel) {
    std::mt19937 random(20240601);
    auto pick = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    auto makeText = [&](int maxLines) {
        static const char* const atoms[] = {"a", "b", "中", "文", " ", "\r", "\xE9", "\n", "\r\n"};
        auto lines = pick(0, maxLines);
        std::string text;
        for (std::int64_t i = 0; i < lines; ++i)
            text += std::string(static_cast<std::size_t>(pick(0, 3)), 'x') + (i % 3 ? "\n" : "\r\n");
        for (auto n = pick(0, 6); n > 0; --n)
            text += atoms[pick(0, 8)];
        return text;
    };

    Lines start;
    for (int i = 0; i < 5000; ++i)
        start.push_back("line " + std::to_string(i) + (i % 7 ? "" : " 中文"));
    // Built as a loaded file is: edited lines get blocks of their own, the rest
    // keep viewing the first block.
    auto editor = MakeFromBlock(start);
    ModelBuffer model(start);

    for (int step = 0; step < 300; ++step) {
        auto count = static_cast<std::int64_t>(model.lines().size());
        auto line = pick(1, count);
        auto lineLen = utf8::CodePointCount(model.lines()[static_cast<std::size_t>(line - 1)]);
        auto label = "step " + std::to_string(step);
        switch (pick(0, 9)) {
        case 0:
        case 1:
        case 2: {
            auto col = pick(1, lineLen + 1);
            // Now and then a paste of thousands of lines, to split chunks many ways.
            auto text = makeText(pick(0, 19) == 0 ? 1500 : 4);
            ASSERT_TRUE(editor.Insert(line, col, text)) << label;
            model.insert(line, col, text);
            break;
        }
        case 3: {
            if (lineLen == 0) {
                EXPECT_EQ(editor.Delete(line, 1, 1).error().message, "列号越界: 1") << label;
                break;
            }
            auto col = pick(1, lineLen);
            auto length = pick(1, lineLen - col + 1);
            ASSERT_TRUE(editor.Delete(line, col, length)) << label;
            model.erase(line, col, length);
            break;
        }
        case 4: {
            if (lineLen == 0)
                break;
            auto col = pick(1, lineLen);
            auto length = pick(1, lineLen - col + 1);
            auto text = makeText(3);
            ASSERT_TRUE(editor.Replace(line, col, length, text)) << label;
            model.replace(line, col, length, text);
            break;
        }
        case 5: {
            auto text = makeText(pick(0, 9) == 0 ? 1200 : 3);
            editor.Append(text);
            model.append(text);
            break;
        }
        case 6:
            EXPECT_FALSE(editor.Insert(count + 1, 1, "x")) << label;
            break;
        case 7:
        case 8:
            EXPECT_EQ(bool(editor.Undo()), model.undo()) << label;
            break;
        default:
            EXPECT_EQ(bool(editor.Redo()), model.redo()) << label;
            break;
        }
        count = static_cast<std::int64_t>(model.lines().size());
        ASSERT_EQ(editor.LineCount(), count) << label;
        for (auto probe : {std::int64_t{1}, pick(1, count), count}) {
            auto shown = editor.Show(probe, probe);
            ASSERT_TRUE(shown) << label;
            ASSERT_EQ(shown->front(), model.lines()[static_cast<std::size_t>(probe - 1)]) << label;
        }
        if (step % 20 == 0) {
            ASSERT_EQ(editor.Lines(), model.lines()) << label;
            std::string joined;
            for (const auto& text : model.lines())
                joined.append(text).push_back('\n');
            joined.pop_back();
            ASSERT_EQ(editor.Text(), joined) << label;
            auto first = pick(1, count);
            auto last = pick(first, count);
            Lines visited;
            auto visit = [&](std::string_view line) { visited.emplace_back(line); };
            ASSERT_TRUE(editor.ForEachLine(first, last, visit)) << label;
            const auto& all = model.lines();
            ASSERT_EQ(visited, Lines(all.begin() + first - 1, all.begin() + last)) << label;
        }
    }

    // Every state of the history comes back exactly, all the way down and up.
    while (model.undo()) {
        ASSERT_TRUE(editor.Undo());
        ASSERT_EQ(editor.Lines(), model.lines());
    }
    EXPECT_FALSE(editor.Undo());
    EXPECT_EQ(editor.Lines(), start);
    while (model.redo()) {
        ASSERT_TRUE(editor.Redo());
        ASSERT_EQ(editor.Lines(), model.lines());
    }
    EXPECT_FALSE(editor.Redo());
    auto middle = editor.Show(2000, 2100);
    ASSERT_TRUE(middle);
    EXPECT_EQ(*middle, Lines(model.lines().begin() + 1999, model.lines().begin() + 2100));
}

}  // namespace

namespace {

// Long mixed sequences of edits, undo and redo on a buffer whose long-line
// limit is a few bytes, so that most lines are held in pieces and most edits
// meet a cut between pieces, often inside a character: every step must match
// the plain model, in its lines, its columns and its saved text.
TEST(TextEditor, EditsInPiecesMatchAPlainModel) {
    std::mt19937 random(20261217);
    auto pick = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    static const char* const atoms[] = {"a", "b", "中", "😀", " ", "\r", "\xE4", "\xB8\xAD", "\xF0\x9F",
                                        "\x98\x80", "\xC3", "\xA9", "\xFF", "\xED\xA0\x80", "\n", "\r\n"};
    auto makeText = [&](std::int64_t atomsAtMost, bool lineEnds) {
        std::string text;
        for (auto n = pick(0, atomsAtMost); n > 0; --n)
            text += atoms[pick(0, lineEnds ? 15 : 13)];
        return text;
    };

    for (std::size_t longLine : {6, 23}) {
        SCOPED_TRACE("long line " + std::to_string(longLine));
        Lines start;
        for (int i = 0; i < 40; ++i) {
            start.push_back(makeText(i % 4 == 0 ? 30 : 5, false));
            if (!start.back().empty() && start.back().back() == '\r')
                start.back().push_back('.');  // else the file's LF would make a CR LF of it
        }
        std::string content;
        for (const auto& line : start)
            content.append(line).push_back('\n');
        TextEditor editor("/tmp/f.txt", std::make_shared<const std::string>(content), false,
                          TextLayout{longLine});
        ModelBuffer model(start);

        for (int step = 0; step < 1500; ++step) {
            auto count = static_cast<std::int64_t>(model.lines().size());
            auto line = pick(1, count);
            const auto& target = model.lines()[static_cast<std::size_t>(line - 1)];
            auto lineLen = utf8::CodePointCount(target);
            auto label = "step " + std::to_string(step);
            switch (pick(0, 9)) {
            case 0:
            case 1:
            case 2: {
                auto col = pick(1, lineLen + 1);
                auto text = makeText(pick(0, 9) == 0 ? 40 : 4, pick(0, 3) == 0);
                ASSERT_TRUE(editor.Insert(line, col, text)) << label;
                model.insert(line, col, text);
                break;
            }
            case 3: {
                if (lineLen == 0)
                    break;
                auto col = pick(1, lineLen);
                auto length = pick(1, std::min<std::int64_t>(lineLen - col + 1, pick(0, 4) == 0 ? 1000 : 3));
                ASSERT_TRUE(editor.Delete(line, col, length)) << label;
                model.erase(line, col, length);
                break;
            }
            case 4: {
                if (lineLen == 0)
                    break;
                auto col = pick(1, lineLen);
                auto length = pick(1, std::min<std::int64_t>(lineLen - col + 1, 4));
                auto text = makeText(6, pick(0, 4) == 0);
                ASSERT_TRUE(editor.Replace(line, col, length, text)) << label;
                model.replace(line, col, length, text);
                break;
            }
            case 5: {
                auto text = makeText(pick(0, 5) == 0 ? 40 : 3, pick(0, 2) == 0);
                editor.Append(text);
                model.append(text);
                break;
            }
            case 6: {
                // Positions just outside the line fail the same way.
                auto failed = editor.Insert(line, lineLen + 2, "x");
                ASSERT_FALSE(failed) << label;
                EXPECT_EQ(failed.error().message, "列号越界: " + std::to_string(lineLen + 2)) << label;
                if (lineLen > 0) {
                    auto tooLong = editor.Delete(line, lineLen, 2);
                    ASSERT_FALSE(tooLong) << label;
                    EXPECT_EQ(tooLong.error().message, "删除长度超出行尾") << label;
                }
                break;
            }
            case 7:
            case 8:
                ASSERT_EQ(bool(editor.Undo()), model.undo()) << label;
                break;
            default:
                ASSERT_EQ(bool(editor.Redo()), model.redo()) << label;
                break;
            }
            ASSERT_EQ(editor.Lines(), model.lines()) << label;
            if (step % 50 == 0) {
                std::string joined;
                for (const auto& text : model.lines())
                    joined.append(text).push_back('\n');
                joined.pop_back();
                ASSERT_EQ(editor.Text(), joined) << label;
            }
        }
        while (model.undo()) {
            ASSERT_TRUE(editor.Undo());
            ASSERT_EQ(editor.Lines(), model.lines());
        }
        EXPECT_EQ(editor.Lines(), start);
    }
}

}  // namespace
