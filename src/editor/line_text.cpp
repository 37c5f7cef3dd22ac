#include "editor/line_text.h"

#include "base/invariant.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <utility>
#include <vector>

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
struct LineText::Node {
    std::shared_ptr<const Node> left, right;
    std::string_view piece;
    std::shared_ptr<const void> owner;  // keeps piece's bytes alive, when not the buffer's
    std::int64_t pieceUnits = 0;
    std::uint64_t priority = 0;
    std::size_t bytes = 0;   // of the whole subtree
    std::int64_t units = 0;  // of the whole subtree
};

namespace {

using Node = LineText::Node;
using Tree = std::shared_ptr<const Node>;

// A piece of a long line holds at most longLine bytes, and never less than
// this limit allows: a unit is never cut.
constexpr std::size_t kMinPiece = 4;

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

std::size_t bytesOf(const Tree& tree) {
    return tree ? tree->bytes : 0;
}

std::int64_t unitsOf(const Tree& tree) {
    return tree ? tree->units : 0;
}

Tree makeNode(Tree left, std::string_view piece, std::shared_ptr<const void> owner, std::int64_t pieceUnits,
              std::uint64_t priority, Tree right) {
    auto node = std::make_shared<Node>();
    node->bytes = bytesOf(left) + piece.size() + bytesOf(right);
    node->units = unitsOf(left) + pieceUnits + unitsOf(right);
    node->left = std::move(left);
    node->right = std::move(right);
    node->piece = piece;
    node->owner = std::move(owner);
    node->pieceUnits = pieceUnits;
    node->priority = priority;
    return node;
}

Tree withChildren(const Node& node, Tree left, Tree right) {
    return makeNode(std::move(left), node.piece, node.owner, node.pieceUnits, node.priority, std::move(right));
}

// All of a, then all of b.
Tree join(const Tree& a, const Tree& b) {
    if (!a)
        return b;
    if (!b)
        return a;
    if (a->priority >= b->priority)
        return withChildren(*a, a->left, join(a->right, b));
    return withChildren(*b, join(a, b->left), b->right);
}

// The bytes before byteOffset and those from it on; byteOffset lies between
// two units of the line.
std::pair<Tree, Tree> split(const Tree& tree, std::size_t byteOffset) {
    if (!tree)
        return {};
    auto leftBytes = bytesOf(tree->left);
    if (byteOffset <= leftBytes) {
        if (byteOffset == 0)
            return {nullptr, tree};
        auto [l, r] = split(tree->left, byteOffset);
        return {std::move(l), withChildren(*tree, std::move(r), tree->right)};
    }
    auto inPiece = byteOffset - leftBytes;
    if (inPiece >= tree->piece.size()) {
        if (byteOffset == tree->bytes)
            return {tree, nullptr};
        auto [l, r] = split(tree->right, inPiece - tree->piece.size());
        return {withChildren(*tree, tree->left, std::move(l)), std::move(r)};
    }
    // Each half keeps the node's priority, so each stays above its subtree.
    auto head = tree->piece.substr(0, inPiece);
    auto tail = tree->piece.substr(inPiece);
    auto headUnits = utf8::CodePointCount(head);
    return {makeNode(tree->left, head, tree->owner, headUnits, tree->priority, nullptr),
            makeNode(nullptr, tail, tree->owner, tree->pieceUnits - headUnits, tree->priority, tree->right)};
}

std::size_t byteOffsetOfUnit(const Tree& root, std::int64_t unit) {
    std::size_t offset = 0;
    const Node* node = root.get();
    while (node != nullptr) {
        auto leftUnits = unitsOf(node->left);
        if (unit < leftUnits) {
            node = node->left.get();
            continue;
        }
        unit -= leftUnits;
        offset += bytesOf(node->left);
        if (unit < node->pieceUnits)
            return offset + *utf8::ByteOffsetOfColumn(node->piece, unit + 1);
        unit -= node->pieceUnits;
        offset += node->piece.size();
        node = node->right.get();
    }
    return offset;
}

void forEachPiece(const Node* node, const std::function<void(std::string_view)>& fn) {
    while (node != nullptr) {
        forEachPiece(node->left.get(), fn);
        fn(node->piece);
        node = node->right.get();
    }
}

struct Piece {
    std::string_view bytes;
    std::int64_t units;
    std::uint64_t priority;
};

// The tree of the pieces from..to (a treap over their priorities, built
// from the Cartesian-tree links in left and right).
Tree buildLinked(const std::vector<Piece>& pieces, const std::vector<std::int64_t>& left,
                 const std::vector<std::int64_t>& right, std::int64_t at, const std::shared_ptr<const void>& owner) {
    if (at < 0)
        return nullptr;
    auto index = static_cast<std::size_t>(at);
    auto l = buildLinked(pieces, left, right, left[index], owner);
    auto r = buildLinked(pieces, left, right, right[index], owner);
    const auto& piece = pieces[index];
    return makeNode(std::move(l), piece.bytes, owner, piece.units, piece.priority, std::move(r));
}

// The bytes cut into pieces of at most longLine bytes between units.
Tree buildTree(std::string_view bytes, const std::shared_ptr<const void>& owner, std::size_t longLine) {
    auto maxPiece = std::max(longLine, kMinPiece);
    std::vector<Piece> pieces;
    pieces.reserve(bytes.size() / maxPiece + 1);
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = start;
        std::int64_t units = 0;
        while (end < bytes.size() && (end == start || end - start + 1 <= maxPiece)) {
            auto length = static_cast<unsigned char>(bytes[end]) < 0x80 ? 1 : utf8::DecodeAt(bytes, end).length;
            if (end > start && end - start + length > maxPiece)
                break;
            end += length;
            ++units;
        }
        auto piece = bytes.substr(start, end - start);
        pieces.push_back({piece, units, mix(reinterpret_cast<std::uintptr_t>(piece.data()) ^ piece.size())});
        start = end;
    }
    // Cartesian tree by priority, in one pass with a stack.
    std::vector<std::int64_t> left(pieces.size(), -1), right(pieces.size(), -1), stack;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::int64_t last = -1;
        while (!stack.empty() && pieces[static_cast<std::size_t>(stack.back())].priority < pieces[i].priority) {
            last = stack.back();
            stack.pop_back();
        }
        left[i] = last;
        if (!stack.empty())
            right[static_cast<std::size_t>(stack.back())] = static_cast<std::int64_t>(i);
        stack.push_back(static_cast<std::int64_t>(i));
    }
    return buildLinked(pieces, left, right, stack.empty() ? -1 : stack.front(), owner);
}

}  // namespace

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
    if (bytes.empty())
        return LineText();
    auto owner = std::make_shared<const std::string>(std::move(bytes));
    std::string_view view = *owner;
    return Shared(std::move(owner), view);
}

std::size_t LineText::Bytes() const {
    return tree_ ? tree_->bytes : flat_.size();
}

std::int64_t LineText::Units() const {
    return tree_ ? tree_->units : utf8::CodePointCount(flat_);
}

std::optional<std::size_t> LineText::ByteOffsetOfColumn(std::int64_t col) const {
    if (!tree_)
        return utf8::ByteOffsetOfColumn(flat_, col);
    if (col < 1 || col > tree_->units + 1)
        return std::nullopt;
    return byteOffsetOfUnit(tree_, col - 1);
}

void LineText::ForEachPiece(const std::function<void(std::string_view)>& fn) const {
    if (tree_)
        forEachPiece(tree_.get(), fn);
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
    if (size <= longLine) {
        std::string joined;
        joined.reserve(size);
        ForEachPiece([&](std::string_view piece) { joined.append(piece); });
        joined.replace(from, to - from, text);
        return Own(std::move(joined));
    }
    // A long line that is still one piece (as read from its file) is cut into
    // pieces once, by its first edit.
    auto tree = tree_ ? tree_ : buildTree(flat_, owner_, longLine);
    auto units = unitsOf(tree);

    // Three units on either side are counted again with the new bytes.
    auto windowStart = byteOffsetOfUnit(tree, std::max<std::int64_t>(0, col - 1 - 3));
    auto windowEnd = byteOffsetOfUnit(tree, std::min(units, col - 1 + length + 3));
    auto [head, rest] = split(tree, windowStart);
    auto [window, tail] = split(rest, windowEnd - windowStart);
    std::string middle;
    middle.reserve(windowEnd - windowStart + text.size());
    forEachPiece(window.get(), [&](std::string_view piece) { middle.append(piece); });
    middle.replace(from - windowStart, to - from, text);

    LineText result;
    if (!middle.empty()) {
        auto owner = std::make_shared<const std::string>(std::move(middle));
        std::string_view bytes = *owner;
        result.tree_ = join(join(head, buildTree(bytes, owner, longLine)), tail);
    } else {
        result.tree_ = join(head, tail);
    }
    DEBUG_CHECK_INVARIANTS(result.checkInvariants(UnitCounts::Trusted));
    return result;
}

// --- Invariants ---

namespace {

struct TreeShape {
    std::size_t pieces = 0;
    int depth = 0;
};

Status checkTree(const Node& node, int depth, bool recount, TreeShape& shape) {
    ++shape.pieces;
    shape.depth = std::max(shape.depth, depth);
    if (node.piece.empty())
        return Fail("an empty piece");
    if (auto units = recount ? utf8::CodePointCount(node.piece) : node.pieceUnits; units != node.pieceUnits)
        return Fail(fmt::format("a piece of {} units counts {}", units, node.pieceUnits));
    for (const auto* child : {node.left.get(), node.right.get()}) {
        if (child == nullptr)
            continue;
        if (child->priority > node.priority)
            return Fail(fmt::format("a child's priority {} above its parent's {}", child->priority, node.priority));
        TRY(checkTree(*child, depth + 1, recount, shape));
    }
    if (node.bytes != bytesOf(node.left) + node.piece.size() + bytesOf(node.right))
        return Fail(fmt::format("a node counts {} bytes, its subtree holds more or less", node.bytes));
    if (node.units != unitsOf(node.left) + node.pieceUnits + unitsOf(node.right))
        return Fail(fmt::format("a node counts {} units, its subtree holds more or less", node.units));
    return {};
}

}  // namespace

Status LineText::CheckInvariants() const {
    return checkInvariants(UnitCounts::Recounted);
}

Status LineText::checkInvariants(UnitCounts unitCounts) const {
    if (!tree_)
        return {};
    TreeShape shape;
    TRY(checkTree(*tree_, 1, unitCounts == UnitCounts::Recounted, shape));
    // Random priorities make a tree of n pieces about 3 log2 n deep at most.
    auto bound = 4 * static_cast<int>(std::bit_width(shape.pieces)) + 8;
    if (shape.depth > bound)
        return Fail(fmt::format("{} pieces in a tree {} deep", shape.pieces, shape.depth));
    return {};
}
