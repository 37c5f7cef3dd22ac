// The text of one line as the buffer holds it: a view of bytes the buffer keeps,
// a short string of its own, or, past a size limit, a balanced tree of pieces
// that an edit at any column changes without copying the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// Columns count units: a code point, or a byte that is not part of valid UTF-8.
// Which bytes form a unit is always decided by the bytes of the whole line, as
// utf8::CodePointCount decides it, wherever the pieces of a long line are cut.
//
// A text is made as one piece; the first edit that leaves it longer than the
// long-line limit cuts it into pieces.
//
// A LineText never changes once built: an edit builds a new one that shares
// all the pieces it did not touch, so an undo record keeps a line's old text
// at the cost of a reference. Copies are cheap and never throw.
class LineText {
public:
    // The empty line.
    LineText() = default;

    // The bytes a buffer owns and keeps alive at least as long as every text
    // made from them (its file's block): nothing is copied.
    static LineText View(std::string_view bytes);
    // Bytes inside *owner, which the text shares.
    static LineText Shared(std::shared_ptr<const void> owner, std::string_view bytes);
    static LineText Own(std::string bytes);

    std::size_t Bytes() const;
    // The number of units; linear in the size of a short line, constant for a long one.
    std::int64_t Units() const;
    // The byte offset where column col starts (1 to Units() + 1), or empty.
    std::optional<std::size_t> ByteOffsetOfColumn(std::int64_t col) const;

    // Whether the text is one piece: Flat() is then all of it.
    bool IsFlat() const { return !tree_; }
    std::string_view Flat() const { return flat_; }
    // Calls fn with the line's bytes in order, in one or more non-empty pieces.
    void ForEachPiece(const std::function<void(std::string_view)>& fn) const;
    std::string Copy() const;

    // The line with length units from column col on replaced by text. The span
    // must lie in the line (1 <= col, col + length <= Units() + 1). A result
    // longer than longLine bytes is held as pieces of at most that size, no
    // two neighbours of which hold an eighth of it or less together, so that
    // n bytes take fewer than 16n / longLine + 1 pieces. On pieces the cost is
    // that of finding the columns and of the change, not the length of the line.
    LineText Splice(std::int64_t col, std::int64_t length, std::string_view text, std::size_t longLine) const;

    // Whether the pieces are as every Splice with longLine leaves them: no
    // piece is empty or longer than longLine (or four bytes, the longest unit,
    // if longLine is less), no two neighbours together hold an eighth of that
    // or less (or four bytes), each piece counts the units of its own bytes,
    // each node's byte and unit counts are its subtree's sums, no node's
    // priority is below a child's, and the tree is no deeper than a small
    // multiple of the logarithm of its number of pieces. Fails with a message
    // naming the fault.
    Status CheckInvariants(std::size_t longLine) const;

    struct Node;

private:
    std::string_view flat_;               // all of a short line, or empty
    std::shared_ptr<const void> owner_;   // keeps flat_'s bytes alive, when not the buffer's
    std::shared_ptr<const Node> tree_;    // a long line's pieces
};
