#include "editor/piece_tree.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using Node = LineText::Node;
using pieces::Tree;

// A piece of a long line holds at most longLine bytes, and never less than
// this limit allows: a unit is never cut.
constexpr std::size_t kMinPiece = 4;

// The sizes an edit keeps the pieces of a long line within: none longer than
// max, and no two neighbours together joinable bytes or fewer, which the edit
// that leaves them joins into one piece. A join copies the bytes it joins, so
// joinable is no more than an eighth of max: an edit copies little, and a line
// of n bytes still keeps fewer than 16n / max + 1 pieces.
struct PieceSizes {
    std::size_t max;
    std::size_t joinable;
};

PieceSizes pieceSizesFor(std::size_t longLine) {
    auto max = std::max(longLine, kMinPiece);
    return {max, std::max(max / 8, kMinPiece)};
}

// --- The tree ---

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

// The pieces before byteOffset and those from it on; byteOffset lies between
// two pieces.
std::pair<Tree, Tree> split(const Tree& tree, std::size_t byteOffset) {
    if (!tree || byteOffset == 0)
        return {nullptr, tree};
    if (byteOffset == tree->bytes)
        return {tree, nullptr};
    auto leftBytes = bytesOf(tree->left);
    if (byteOffset <= leftBytes) {
        auto [l, r] = split(tree->left, byteOffset);
        return {std::move(l), withChildren(*tree, std::move(r), tree->right)};
    }
    auto [l, r] = split(tree->right, byteOffset - leftBytes - tree->piece.size());
    return {withChildren(*tree, tree->left, std::move(l)), std::move(r)};
}

void forEachPiece(const Node* node, const std::function<void(std::string_view)>& fn) {
    while (node != nullptr) {
        forEachPiece(node->left.get(), fn);
        fn(node->piece);
        node = node->right.get();
    }
}

// Where the piece that holds the byte at byteOffset starts and ends;
// byteOffset lies inside the line.
std::pair<std::size_t, std::size_t> pieceAround(const Tree& root, std::size_t byteOffset) {
    std::size_t start = 0;
    const Node* node = root.get();
    for (;;) {
        auto leftBytes = bytesOf(node->left);
        if (byteOffset < start + leftBytes) {
            node = node->left.get();
            continue;
        }
        start += leftBytes;
        if (byteOffset < start + node->piece.size())
            return {start, start + node->piece.size()};
        start += node->piece.size();
        node = node->right.get();
    }
}

template <class Fn>
void forEachNode(const Node* node, Fn& fn) {
    while (node != nullptr) {
        forEachNode(node->left.get(), fn);
        fn(*node);
        node = node->right.get();
    }
}

// --- Building ---

// A piece on its way into a tree.
struct Piece {
    std::string_view bytes;
    std::shared_ptr<const void> owner;
    std::int64_t units = 0;
    std::uint64_t priority = 0;
};

std::uint64_t priorityOf(std::string_view bytes) {
    return mix(reinterpret_cast<std::uintptr_t>(bytes.data()) ^ bytes.size());
}

// The bytes cut into pieces of at most maxPiece bytes between units, each as
// long as the next unit allows: no two neighbours among them would fit in one.
void appendCut(std::vector<Piece>& pieces, std::string_view bytes, const std::shared_ptr<const void>& owner,
               std::size_t maxPiece) {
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
        pieces.push_back({piece, owner, units, priorityOf(piece)});
        start = end;
    }
}

// Neighbours that hold joinable bytes or fewer together become one piece, the
// smallest pair first, until no two do. Their cut lies between two units of
// the line, so their counts add up.
void joinSmallNeighbours(std::vector<Piece>& pieces, std::size_t joinable) {
    for (;;) {
        auto best = pieces.size();
        auto bestBytes = joinable + 1;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            if (auto both = pieces[i].bytes.size() + pieces[i + 1].bytes.size(); both < bestBytes) {
                best = i;
                bestBytes = both;
            }
        }
        if (best == pieces.size())
            return;
        auto joined = std::make_shared<std::string>();
        joined->reserve(bestBytes);
        joined->append(pieces[best].bytes).append(pieces[best + 1].bytes);
        std::string_view bytes = *joined;
        pieces[best] = {bytes, std::move(joined), pieces[best].units + pieces[best + 1].units, priorityOf(bytes)};
        pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
}

// The tree of the pieces from..to (a treap over their priorities, built
// from the Cartesian-tree links in left and right).
Tree buildLinked(const std::vector<Piece>& pieces, const std::vector<std::int64_t>& left,
                 const std::vector<std::int64_t>& right, std::int64_t at) {
    if (at < 0)
        return nullptr;
    auto index = static_cast<std::size_t>(at);
    auto l = buildLinked(pieces, left, right, left[index]);
    auto r = buildLinked(pieces, left, right, right[index]);
    const auto& piece = pieces[index];
    return makeNode(std::move(l), piece.bytes, piece.owner, piece.units, piece.priority, std::move(r));
}

// The pieces in order, as a treap.
Tree buildTree(const std::vector<Piece>& pieces) {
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
    return buildLinked(pieces, left, right, stack.empty() ? -1 : stack.front());
}

// A long line that is still one piece, cut into pieces.
Tree cutIntoTree(std::string_view bytes, const std::shared_ptr<const void>& owner, std::size_t maxPiece) {
    std::vector<Piece> pieces;
    pieces.reserve(bytes.size() / maxPiece + 1);
    appendCut(pieces, bytes, owner, maxPiece);
    return buildTree(pieces);
}

// --- Editing a long line ---

// An edit of a long line in byte offsets: from..to gives way to text, and the
// window around it, three units on either side, is counted afresh.
struct ByteEdit {
    std::size_t windowStart, from, to, windowEnd;
    std::string_view text;
};

// The bytes of the whole pieces an edit rebuilds: the pieces that hold the
// window or touch it, and the one before and the one after those, which a
// small piece the edit leaves next to them may join. Beyond those, every piece
// keeps its neighbours.
std::pair<std::size_t, std::size_t> regionAround(const Tree& tree, const ByteEdit& edit) {
    auto start = edit.windowStart;
    for (int i = 0; i < 2 && start > 0; ++i)
        start = pieceAround(tree, start - 1).first;
    auto end = edit.windowEnd;
    for (int i = 0; i < 2 && end < bytesOf(tree); ++i)
        end = pieceAround(tree, end).second;
    return {start, end};
}

// The parts of a node's piece before beforeEnd and from afterStart on, where
// there are any, added to before and after. A part of a piece counts its units
// afresh: the part between the two and the shorter of the others, the longer
// one having what is left of the piece's count.
void partsOutside(const Node& node, std::size_t beforeEnd, std::size_t afterStart, std::vector<Piece>& before,
                  std::vector<Piece>& after) {
    auto piece = node.piece;
    if (beforeEnd == piece.size() || afterStart == 0) {
        (afterStart == 0 ? after : before).push_back({piece, node.owner, node.pieceUnits, node.priority});
        return;
    }
    auto head = piece.substr(0, beforeEnd), tail = piece.substr(afterStart);
    if (head.empty() && tail.empty())
        return;
    auto rest = node.pieceUnits - utf8::CodePointCount(piece.substr(beforeEnd, afterStart - beforeEnd));
    auto headUnits = head.size() <= tail.size() ? utf8::CodePointCount(head) : rest - utf8::CodePointCount(tail);
    if (!head.empty())
        before.push_back({head, node.owner, headUnits, priorityOf(head)});
    if (!tail.empty())
        after.push_back({tail, node.owner, rest - headUnits, priorityOf(tail)});
}

// The pieces of region, which starts at byte regionStart of the line, with the
// window's bytes edited and cut into new pieces.
std::vector<Piece> editRegion(const Node* region, std::size_t regionStart, const ByteEdit& edit,
                              std::size_t maxPiece) {
    std::vector<Piece> pieces, after;
    std::string middle;
    middle.reserve(edit.windowEnd - edit.windowStart + edit.text.size());
    auto at = regionStart;
    auto visit = [&](const Node& node) {
        auto start = at;
        at += node.piece.size();
        auto beforeEnd = std::clamp(edit.windowStart, start, at) - start;
        auto afterStart = std::clamp(edit.windowEnd, start, at) - start;
        middle.append(node.piece.substr(beforeEnd, afterStart - beforeEnd));
        partsOutside(node, beforeEnd, afterStart, pieces, after);
    };
    forEachNode(region, visit);
    middle.replace(edit.from - edit.windowStart, edit.to - edit.from, edit.text);
    if (!middle.empty()) {
        auto owner = std::make_shared<const std::string>(std::move(middle));
        appendCut(pieces, *owner, owner, maxPiece);
    }
    pieces.insert(pieces.end(), std::make_move_iterator(after.begin()), std::make_move_iterator(after.end()));
    return pieces;
}

}  // namespace

// --- The operations ---

namespace pieces {

std::size_t Bytes(const Tree& tree) {
    return bytesOf(tree);
}

std::int64_t Units(const Tree& tree) {
    return unitsOf(tree);
}

std::size_t ByteOffsetOfUnit(const Tree& root, std::int64_t unit) {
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

void ForEach(const Tree& tree, const std::function<void(std::string_view)>& fn) {
    forEachPiece(tree.get(), fn);
}

Tree Cut(std::string_view bytes, const std::shared_ptr<const void>& owner, std::size_t longLine) {
    return cutIntoTree(bytes, owner, pieceSizesFor(longLine).max);
}

// The whole pieces around the edit are taken out, edited and cut anew, and
// put back between the pieces before and after them.
Tree Splice(const Tree& tree, const Span& span, std::string_view text, std::size_t longLine) {
    auto sizes = pieceSizesFor(longLine);
    // Three units on either side are counted again with the new bytes.
    ByteEdit edit{ByteOffsetOfUnit(tree, std::max<std::int64_t>(0, span.col - 1 - 3)), span.from, span.to,
                  ByteOffsetOfUnit(tree, std::min(unitsOf(tree), span.col - 1 + span.length + 3)), text};
    auto [regionStart, regionEnd] = regionAround(tree, edit);
    auto [head, rest] = split(tree, regionStart);
    auto [region, tail] = split(rest, regionEnd - regionStart);
    auto rebuilt = editRegion(region.get(), regionStart, edit, sizes.max);
    joinSmallNeighbours(rebuilt, sizes.joinable);
    return join(join(head, buildTree(rebuilt)), tail);
}

}  // namespace pieces

// --- Invariants ---

namespace {

// What the walk in order has seen so far.
struct TreeShape {
    std::size_t pieces = 0;
    int depth = 0;
    std::size_t lastPieceBytes = 0;  // 0 before the first piece
};

Status checkPiece(const Node& node, bool recount, PieceSizes sizes, TreeShape& shape) {
    auto bytes = node.piece.size();
    if (bytes == 0)
        return Fail("an empty piece");
    if (bytes > sizes.max)
        return Fail(fmt::format("a piece of {} bytes, past the limit of {}", bytes, sizes.max));
    if (shape.lastPieceBytes > 0 && shape.lastPieceBytes + bytes <= sizes.joinable)
        return Fail(fmt::format("neighbouring pieces of {} and {} bytes, not joined though {} are joinable",
                                shape.lastPieceBytes, bytes, sizes.joinable));
    if (auto units = recount ? utf8::CodePointCount(node.piece) : node.pieceUnits; units != node.pieceUnits)
        return Fail(fmt::format("a piece of {} units counts {}", units, node.pieceUnits));
    ++shape.pieces;
    shape.lastPieceBytes = bytes;
    return {};
}

// The checks of node and its subtree, at depth (the root's is 1), its pieces
// in order.
Status checkTree(const Node& node, int depth, bool recount, PieceSizes sizes, TreeShape& shape) {
    shape.depth = std::max(shape.depth, depth);
    for (const auto* child : {node.left.get(), node.right.get()}) {
        if (child != nullptr && child->priority > node.priority)
            return Fail(fmt::format("a child's priority {} above its parent's {}", child->priority, node.priority));
    }
    if (node.left)
        TRY(checkTree(*node.left, depth + 1, recount, sizes, shape));
    TRY(checkPiece(node, recount, sizes, shape));
    if (node.right)
        TRY(checkTree(*node.right, depth + 1, recount, sizes, shape));
    if (node.bytes != bytesOf(node.left) + node.piece.size() + bytesOf(node.right))
        return Fail(fmt::format("a node counts {} bytes, its subtree holds more or less", node.bytes));
    if (node.units != unitsOf(node.left) + node.pieceUnits + unitsOf(node.right))
        return Fail(fmt::format("a node counts {} units, its subtree holds more or less", node.units));
    return {};
}

}  // namespace

Status pieces::CheckInvariants(const Tree& tree, UnitCounts unitCounts, std::size_t longLine) {
    if (!tree)
        return {};
    TreeShape shape;
    TRY(checkTree(*tree, 1, unitCounts == UnitCounts::Recounted, pieceSizesFor(longLine), shape));
    // Random priorities make a tree of n pieces about 3 log2 n deep at most.
    auto bound = 4 * static_cast<int>(std::bit_width(shape.pieces)) + 8;
    if (shape.depth > bound)
        return Fail(fmt::format("{} pieces in a tree {} deep", shape.pieces, shape.depth));
    return {};
}
