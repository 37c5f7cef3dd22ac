/*
 * Checks that LayOutLine splits a prompt and an edit line into rows no wider than the window. It
 * returns the drawing, with rows joined by CR LF, plus the last row, the cursor's row, the text
 * written to reach the cursor, and whether the cursor is at the end. A table pins exact rows for
 * each case. A sweep then checks the width and nothing-lost rules at every width and cursor byte
 * offset.
 */
#include "cli/line_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace {

// The rows a drawing makes: it is cut at its line breaks.
std::vector<std::string> rowsOf(const std::string& drawing) {
    // Starting with one empty row makes an empty drawing one row, and a drawing that ends in CR LF
    // gets an empty last row: "> abc\r\n" gives {"> abc", ""}.
    std::vector<std::string> rows{""};
    for (std::size_t at = 0; at < drawing.size();) {
        // Only the pair breaks a row, so a lone CR or LF stays inside the row; near the end,
        // compare takes fewer than 2 bytes and so fails.
        if (drawing.compare(at, 2, "\r\n") == 0) {
            rows.emplace_back();
            at += 2;
        } else {
            rows.back() += drawing[at++];
        }
    }
    return rows;
}

std::string withoutBlanks(std::string text) {
    // A tab's count of blanks depends on its column, so both sides drop every space and tab,
    // including any the line itself holds.
    std::erase_if(text, [](char c) { return c == ' ' || c == '\t'; });
    return text;
}

struct Case {
    const char* what;
    std::string prompt;
    std::string line;
    // A byte offset into line: in "a中b", 5 is past the b.
    std::size_t cursor;
    std::size_t width;
    std::vector<std::string> rows;  // as the drawing leaves them
    std::size_t cursorRow;
    // What is written from the start of the cursor's row to reach the cursor: for "abcdef" at
    // width 5, "> abc" fills row 0, so cursor 3 is at the start of row 1 and this is "".
    std::string toCursor;
};

// Tabs count from the row's first column, prompt included: "> a" ends at column 3, so the tab is 5
// blanks to column 8.
const Case cases[] = {
    {"a short line, the cursor at its end", "> ", "abc", 3, 80, {"> abc"}, 0, "> abc"},
    {"the cursor inside", "> ", "abc", 1, 80, {"> abc"}, 0, "> a"},
    {"a row filled to its last column", "> ", "abc", 3, 5, {"> abc", ""}, 1, ""},
    {"the cursor on an earlier row", "> ", "abcdefgh", 1, 5, {"> abc", "defgh", ""}, 0, "> a"},
    {"the cursor before the first character of a row", "> ", "abcdef", 3, 5, {"> abc", "def"}, 1, ""},
    {"a wide character that does not fit", "> ", "ab中", 3, 5, {"> ab", "中"}, 1, ""},
    {"a wide character that just fits", "> ", "a中b", 5, 5, {"> a中", "b"}, 1, "b"},
    {"a letter and its mark in the last column", "> ", "abe\u0301x", 6, 5, {"> abe\u0301", "x"}, 1, "x"},
    {"an emoji joined by ZWJ stays whole", "> ", "a\U0001F469\u200D\U0001F4BB", 1, 6,
     {"> a", "\U0001F469\u200D\U0001F4BB"}, 1, ""},
    {"a flag stays whole", "> ", "abc\U0001F1E8\U0001F1F3", 11, 6, {"> abc", "\U0001F1E8\U0001F1F3"}, 1,
     "\U0001F1E8\U0001F1F3"},
    {"the cursor inside a cluster stands before it", "> ", "xe\u0301", 2, 80, {"> xe\u0301"}, 0, "> x"},
    {"a tab is blanks to the next multiple of 8", "> ", "a\tb", 3, 80, {"> a     b"}, 0, "> a     b"},
    {"a tab at the end of a row", "> ", "abcd\tx", 6, 8, {"> abcd  ", "x"}, 1, "x"},
    {"control characters and invalid bytes are shown", "> ", "a\x1b\u009b\xff\n", 1, 80,
     {"> a^[<U+009B>\\xFF^J"}, 0, "> a"},
    {"a shown control character is not cut", "> ", "abc\x1b", 4, 6, {"> abc", "^["}, 1, "^["},
    {"a prompt with a line feed", "q?\n> ", "x", 1, 80, {"q?", "> x"}, 1, "> x"},
    {"a prompt wider than the window", "question> ", "x", 1, 4, {"ques", "tion", "> x"}, 2, "> x"},
    {"an empty line", "> ", "", 0, 80, {"> "}, 0, "> "},
};

TEST(LineLayout, LaysOutRowsByWholeCharacters) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto layout = LayOutLine(c.prompt, c.line, c.cursor, c.width);
        EXPECT_EQ(rowsOf(layout.drawing), c.rows);
        EXPECT_EQ(layout.lastRow + 1, c.rows.size());
        EXPECT_EQ(layout.cursorRow, c.cursorRow);
        EXPECT_EQ(layout.toCursor, c.toCursor);
        // Expected exactly when the cursor offset equals the line's byte size.
        EXPECT_EQ(layout.cursorAtEnd, c.cursor == c.line.size());
    }
}

// At every width from the widest character's on, and every cursor position: no row
// is wider than the window, the rows hold the prompt and the line whole, and
// the cursor's row starts with what is written to reach the cursor.
TEST(LineLayout, NoRowIsWiderThanTheWindowAndNothingIsLost) {
    const std::string prompt = "> ";
    const std::string lines[] = {
        "append \"中文e\u0301\u0323 \U0001F469\u200D\U0001F4BB \U0001F1E8\U0001F1F3 \u1100\u1161\u11A8 \u263A\uFE0F x\"",
        "ab\tc\x01\xff中e\u0301中e\u0301中e\u0301中e\u0301中e\u0301中e\u0301",
    };
    for (const auto& line : lines) {
        for (std::size_t width = 4; width <= 40; ++width) {
            // Every byte offset is tried, inside multibyte characters too, where the cursor stands
            // before its cluster.
            for (std::size_t cursor = 0; cursor <= line.size(); ++cursor) {
                SCOPED_TRACE(testing::Message() << line << " at width " << width << ", cursor " << cursor);
                auto layout = LayOutLine(prompt, line, cursor, width);
                auto rows = rowsOf(layout.drawing);
                // The CR LF count in the drawing must agree with lastRow.
                ASSERT_EQ(rows.size(), layout.lastRow + 1);
                std::string joined;
                for (std::size_t r = 0; r < rows.size(); ++r) {
                    std::size_t columns = 0;
                    for (std::size_t at = 0; at < rows[r].size();) {
                        // Columns are summed by cluster, so 中 counts 2 and e with its combining
                        // mark counts 1.
                        std::size_t end = utf8::ClusterEnd(rows[r], at);
                        columns += utf8::ClusterWidth(std::string_view(rows[r]).substr(at, end - at));
                        at = end;
                    }
                    EXPECT_LE(columns, width) << "row " << r;
                    // Only the last row is not full: a full row ends at once.
                    if (r + 1 == rows.size())
                        EXPECT_LT(columns, width);
                    joined += rows[r];
                }
                // What the rows hold is all that is shown, in order; blanks
                // aside, as a tab is drawn as blanks.
                std::string shown = prompt;
                for (std::size_t at = 0; at < line.size();) {
                    std::size_t end = utf8::ClusterEnd(line, at);
                    // Each cluster is passed through ShowControls, as the drawing shows it, so
                    // "\xff" compares as its visible form.
                    shown += utf8::ShowControls(line.substr(at, end - at));
                    at = end;
                }
                EXPECT_EQ(withoutBlanks(joined), withoutBlanks(shown));
                ASSERT_LE(layout.cursorRow, layout.lastRow);
                // The cursor is reached by writing toCursor from the start of its row, so that row
                // must begin with it.
                EXPECT_TRUE(rows[layout.cursorRow].starts_with(layout.toCursor));
            }
        }
    }
}

}  // namespace
