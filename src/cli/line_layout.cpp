/*
 * Places the prompt's clusters and then the line's into a LineLayout through Rows, which tracks
 * the current row's column and bytes and writes CR LF at each row's end. The cursor is marked
 * before the first line cluster ending past the cursor byte, else after everything.
 */
#include "cli/line_layout.h"

#include <algorithm>

#include "base/utf8.h"

namespace {

constexpr std::size_t tabStop = 8;

class Rows {
public:
    // A width of 0 counts as 1, so width_ - column_ below never underflows and every row takes at
    // least one cluster.
    Rows(LineLayout& layout, std::size_t width) : layout_(layout), width_(std::max<std::size_t>(width, 1)) {}

    // Places a cluster, marking the cursor before it when cursorHere.
    void place(std::string_view cluster, bool cursorHere, bool inPrompt) {
        if (cluster == "\n" && inPrompt) {
            if (cursorHere)
                markCursor();
            endRow();
            return;
        }
        if (cluster == "\t") {
            // Blanks run to the next multiple of 8 but never past the row's end: at column 5 that
            // is 3, and at column 10 of a 12-wide row only 2.
            std::size_t blanks = std::min(tabStop - column_ % tabStop, width_ - column_);
            put(std::string(blanks, ' '), blanks, cursorHere);
            return;
        }
        if (cluster == "\n") {
            put("^J", 2, cursorHere);
            return;
        }
        if (utf8::ShowsAsItIs(cluster)) {
            put(cluster, utf8::ClusterWidth(cluster), cursorHere);
            return;
        }
        std::string shown = utf8::ShowControls(cluster);
        put(shown, utf8::DisplayWidth(shown), cursorHere);
    }

    void markCursor() {
        layout_.cursorRow = layout_.lastRow;
        layout_.toCursor = row_;
    }

private:
    void put(std::string_view shown, std::size_t columns, bool cursorHere) {
        // A cluster too wide for the rest of the row moves to a fresh row, but one on an empty row
        // stays there, so rows are never ended without content.
        if (column_ > 0 && column_ + columns > width_)
            endRow();
        if (cursorHere)
            markCursor();
        layout_.drawing += shown;
        row_ += shown;
        column_ += columns;
        if (column_ >= width_)
            endRow();
    }

    void endRow() {
        layout_.drawing += "\r\n";
        ++layout_.lastRow;
        row_.clear();
        column_ = 0;
    }

    LineLayout& layout_;
    const std::size_t width_;
    std::string row_;  // the current row's bytes so far
    std::size_t column_ = 0;
};

}  // namespace

LineLayout LayOutLine(std::string_view prompt, std::string_view line, std::size_t cursor, std::size_t width) {
    LineLayout layout;
    Rows rows(layout, width);
    for (std::size_t at = 0; at < prompt.size();) {
        std::size_t end = utf8::ClusterEnd(prompt, at);
        rows.place(prompt.substr(at, end - at), false, true);
        at = end;
    }
    bool cursorPlaced = false;
    for (std::size_t at = 0; at < line.size();) {
        std::size_t end = utf8::ClusterEnd(line, at);
        const bool cursorHere = !cursorPlaced && cursor < end;
        rows.place(line.substr(at, end - at), cursorHere, false);
        cursorPlaced = cursorPlaced || cursorHere;
        at = end;
    }
    if (!cursorPlaced) {
        rows.markCursor();
        layout.cursorAtEnd = true;
    }
    return layout;
}
