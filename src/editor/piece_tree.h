// The pieces of a long line, which a LineText holds past the long-line size:
// a balanced tree of byte ranges, cut, edited, walked and checked here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "editor/line_text.h"

// A long line is a treap of pieces: in order, the pieces spell the line; each
// node carries the bytes and units of its subtree, and a priority no lower than
// its children's, which keeps the tree shallow. Nodes are never changed: a
// split or a join builds new nodes along one path and shares the rest.
//
// Every cut between two pieces lies between two units of the whole line, so
// each piece counts its own units and the counts add up. An edit may change
// which bytes form a unit only near the place it changes (a unit is at most
// four bytes), so the bytes from three units before the edit to three units
// after it are counted afresh in a new piece, and the rest keep their counts.
//
// Small pieces are joined to their neighbours (see PieceSizes), so that a line
// keeps few pieces for its bytes however often it is edited.
struct LineText::Node {
    std::shared_ptr<const Node> left, right;
    std::string_view piece;
    std::shared_ptr<const void> owner;  // keeps piece's bytes alive, when not the buffer's
    std::int64_t pieceUnits = 0;
    std::uint64_t priority = 0;
    std::size_t bytes = 0;   // of the whole subtree
    std::int64_t units = 0;  // of the whole subtree
};

namespace pieces {

using Tree = std::shared_ptr<const LineText::Node>;

// The bytes and units of a tree; 0 for no tree at all.
std::size_t Bytes(const Tree& tree);
std::int64_t Units(const Tree& tree);
// The byte offset where unit (0 to Units(tree)) starts.
std::size_t ByteOffsetOfUnit(const Tree& tree, std::int64_t unit);
// Calls fn with each piece in order.
void ForEach(const Tree& tree, const std::function<void(std::string_view)>& fn);

// The bytes, which owner keeps alive, cut into pieces as Splice with longLine
// leaves them.
Tree Cut(std::string_view bytes, const std::shared_ptr<const void>& owner, std::size_t longLine);

// Where an edit falls in a line: length units from column col on, which are the
// bytes from..to.
struct Span {
    std::int64_t col = 0, length = 0;
    std::size_t from = 0, to = 0;
};
// The tree with the span's bytes replaced by text, in pieces of at most
// longLine bytes; the pieces the edit does not reach are shared.
Tree Splice(const Tree& tree, const Span& span, std::string_view text, std::size_t longLine);

// Whether the checks count each piece's units afresh, which costs the length
// of the line, or trust the counts (debug builds, after every edit).
enum class UnitCounts { Recounted, Trusted };
// The checks of LineText::CheckInvariants on a tree.
Status CheckInvariants(const Tree& tree, UnitCounts unitCounts, std::size_t longLine);

}  // namespace pieces
