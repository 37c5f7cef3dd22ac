/*
 * Each method branches on whether the text holds a piece tree: a tree is handed to the pieces
 * functions, and a flat text to utf8 on its one view. Splice gives a result of at most longLine
 * bytes as one owned string, and otherwise edits pieces, cutting a flat text into pieces first.
 */
#include "editor/line_text.h"

#include "base/invariant.h"
#include "base/utf8.h"
#include "editor/piece_tree.h"

#include <utility>

LineText LineText::View(std::string_view bytes) {
    return Shared(nullptr, bytes);
}

LineText LineText::Shared(std::shared_ptr<const void> owner, std::string_view bytes) {
    LineText text;
    text.flat_ = bytes;
    text.owner_ = std::move(owner);
    return text;
}

LineText LineText::Own(std::string bytes) {
    // An empty string gives the default text, with no allocation and no owner.
    if (bytes.empty())
        return LineText();
    auto owner = std::make_shared<const std::string>(std::move(bytes));
    // The view points into the shared string, whose bytes stay put while the owner lives.
    std::string_view view = *owner;
    return Shared(std::move(owner), view);
}

std::size_t LineText::Bytes() const {
    return tree_ ? pieces::Bytes(tree_) : flat_.size();
}

std::int64_t LineText::Units() const {
    return tree_ ? pieces::Units(tree_) : utf8::CodePointCount(flat_);
}

std::optional<std::size_t> LineText::ByteOffsetOfColumn(std::int64_t col) const {
    if (!tree_)
        return utf8::ByteOffsetOfColumn(flat_, col);
    // Pieces count units from 0, so column col is unit col - 1; Units() + 1 is the end of the
    // line.
    if (col < 1 || col > pieces::Units(tree_) + 1)
        return std::nullopt;
    return pieces::ByteOffsetOfUnit(tree_, col - 1);
}

void LineText::ForEachPiece(const std::function<void(std::string_view)>& fn) const {
    if (tree_)
        pieces::ForEach(tree_, fn);
    else if (!flat_.empty())
        fn(flat_);
}

std::string LineText::Copy() const {
    std::string out;
    out.reserve(Bytes());
    ForEachPiece([&](std::string_view piece) { out.append(piece); });
    return out;
}

LineText LineText::Splice(std::int64_t col, std::int64_t length, std::string_view text,
                          std::size_t longLine) const {
    auto from = *ByteOffsetOfColumn(col);
    auto to = *ByteOffsetOfColumn(col + length);
    auto size = Bytes() - (to - from) + text.size();
    // With longLine 100, cutting 30 bytes from a 120-byte line leaves 90, so even a tree becomes
    // one flat string again.
    if (size <= longLine) {
        std::string joined;
        joined.reserve(size);
        ForEachPiece([&](std::string_view piece) { joined.append(piece); });
        joined.replace(from, to - from, text);
        return Own(std::move(joined));
    }
    // A long line that is still one piece (as read from its file) is cut into
    // pieces once, by its first edit.
    auto tree = tree_ ? tree_ : pieces::Cut(flat_, owner_, longLine);
    LineText result;
    result.tree_ = pieces::Splice(tree, {col, length, from, to}, text, longLine);
    DEBUG_CHECK_INVARIANTS(pieces::CheckInvariants(result.tree_, pieces::UnitCounts::Trusted, longLine));
    return result;
}

Status LineText::CheckInvariants(std::size_t longLine) const {
    // A flat text has no tree, which the check passes at once.
    return pieces::CheckInvariants(tree_, pieces::UnitCounts::Recounted, longLine);
}
