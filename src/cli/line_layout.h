// The prompt and the line being edited as the terminal reader draws them:
// laid out on rows as wide as the window, by whole characters (grapheme
// clusters), with what must not reach a terminal shown instead of sent.
// Plain code over text, so that tests lay lines out at any width.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct LineLayout {
    // The bytes that draw the prompt and the line from the start of the first
    // row. Every row ends in a line break of its own (CR LF), so that where
    // the rows end never depends on where the terminal would wrap; a row
    // filled to its last column ends there too, and the drawing then ends at
    // the start of an empty row.
    std::string drawing;
    std::size_t lastRow = 0;    // the row the drawing ends on, from 0
    std::size_t cursorRow = 0;  // the row the cursor is on
    // The cursor's row from its start up to the cursor. Written again after
    // a CR, it leaves the cursor where the terminal itself puts it after
    // those characters, whatever columns it gives them.
    std::string toCursor;
    bool cursorAtEnd = false;  // the cursor is where the drawing ends
};

// Lays out the prompt and the line on rows width columns wide, with the
// cursor before the cluster that holds byte cursor of the line (at the end
// when cursor is the line's size). Clusters are never cut between rows, and a
// cluster that does not fit in what is left of a row starts the next one.
// In the line, a tab is blanks up to the next multiple of 8 columns, and the
// other control characters and invalid bytes are shown as
// utf8::ShowControls shows them, LF as "^J". In the prompt, LF starts a row.
LineLayout LayOutLine(std::string_view prompt, std::string_view line, std::size_t cursor, std::size_t width);
