#include "editor/line_store.h"

#include "base/invariant.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

struct LineStore::Node {
    std::int64_t lines = 0;
    bool leaf = true;
    std::vector<NodePtr> children;  // inner nodes
    // Leaves: an entry below the store's offset limit is an offset from base
    // into the block; from the limit on, it is the limit plus the index of the
    // line's text in owned.
    const char* base = nullptr;
    std::vector<std::uint32_t> entries;
    std::vector<LineText> owned;
};

namespace {

using Node = LineStore::Node;
using NodePtr = LineStore::NodePtr;

constexpr std::size_t kLeafMax = 128;
// An edit that would leave a leaf with fewer lines takes in a neighbour.
constexpr std::size_t kLeafMin = 32;
constexpr std::size_t kFanout = 32;
constexpr std::size_t kFanoutMin = 8;

// One line on its way into a new leaf: where it starts in the block, or its text.
struct Item {
    const char* start = nullptr;
    LineText text;
};

// Calls cut(from, to) for each part of total items cut into as few parts of at
// most maxPart items as possible, of nearly equal sizes.
template <class Cut>
void cutEvenly(std::size_t total, std::size_t maxPart, Cut cut) {
    if (total == 0)
        return;
    auto parts = (total + maxPart - 1) / maxPart;
    std::size_t from = 0;
    for (std::size_t p = 0; p < parts; ++p) {
        auto to = total * (p + 1) / parts;
        cut(from, to);
        from = to;
    }
}

NodePtr makeInner(std::vector<NodePtr> children) {
    auto node = std::make_shared<Node>();
    node->leaf = false;
    for (const auto& child : children)
        node->lines += child->lines;
    node->children = std::move(children);
    return node;
}

// The nodes given, as few parents of nearly equal sizes.
std::vector<NodePtr> group(const std::vector<NodePtr>& nodes) {
    std::vector<NodePtr> parents;
    parents.reserve((nodes.size() + kFanout - 1) / kFanout);
    cutEvenly(nodes.size(), kFanout, [&](std::size_t from, std::size_t to) {
        parents.push_back(makeInner(std::vector<NodePtr>(nodes.begin() + static_cast<std::ptrdiff_t>(from),
                                                         nodes.begin() + static_cast<std::ptrdiff_t>(to))));
    });
    return parents;
}

// A new inner node with few children takes in a neighbour's (and gives half
// back when they are too many for one).
void mergeSmall(std::vector<NodePtr>& nodes) {
    for (std::size_t k = 0; k < nodes.size() && nodes.size() > 1;) {
        if (nodes[k]->children.size() >= kFanoutMin) {
            ++k;
            continue;
        }
        auto a = k + 1 < nodes.size() ? k : k - 1;
        std::vector<NodePtr> children = nodes[a]->children;
        children.insert(children.end(), nodes[a + 1]->children.begin(), nodes[a + 1]->children.end());
        auto parents = group(children);
        nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(a), nodes.begin() + static_cast<std::ptrdiff_t>(a) + 2);
        nodes.insert(nodes.begin() + static_cast<std::ptrdiff_t>(a), parents.begin(), parents.end());
        k = a;
    }
}

// The nodes below a root, which has a single child at most.
NodePtr makeRoot(std::vector<NodePtr> nodes) {
    while (nodes.size() > 1)
        nodes = group(nodes);
    NodePtr root = nodes.empty() ? nullptr : nodes.front();
    while (root && !root->leaf && root->children.size() == 1)
        root = root->children.front();
    return root;
}

}  // namespace

// --- Building ---

namespace {

class LeafPacker {
public:
    LeafPacker(std::string_view block, std::uint32_t offsetLimit) : block_(block), offsetLimit_(offsetLimit) {}

    // The items as leaves of nearly equal sizes.
    std::vector<NodePtr> Pack(const std::vector<Item>& items) const {
        std::vector<NodePtr> leaves;
        leaves.reserve((items.size() + kLeafMax - 1) / kLeafMax);
        cutEvenly(items.size(), kLeafMax, [&](std::size_t from, std::size_t to) {
            leaves.push_back(leaf(items, from, to));
        });
        return leaves;
    }

private:
    NodePtr leaf(const std::vector<Item>& items, std::size_t from, std::size_t to) const {
        auto node = std::make_shared<Node>();
        node->lines = static_cast<std::int64_t>(to - from);
        node->entries.reserve(to - from);
        for (auto i = from; i < to; ++i) {
            const auto* start = items[i].start;
            if (start != nullptr && (node->base == nullptr || start < node->base))
                node->base = start;
        }
        std::size_t ownedCount = 0;
        for (auto i = from; i < to; ++i)
            ownedCount += items[i].start == nullptr || !fits(node->base, items[i].start) ? 1 : 0;
        node->owned.reserve(ownedCount);
        for (auto i = from; i < to; ++i) {
            const auto& item = items[i];
            if (item.start != nullptr && fits(node->base, item.start)) {
                node->entries.push_back(static_cast<std::uint32_t>(item.start - node->base));
            } else {
                node->entries.push_back(offsetLimit_ + static_cast<std::uint32_t>(node->owned.size()));
                node->owned.push_back(item.start != nullptr ? LineText::View(lineAt(block_, item.start)) : item.text);
            }
        }
        return node;
    }

    bool fits(const char* base, const char* start) const {
        return static_cast<std::size_t>(start - base) < offsetLimit_;
    }

public:
    // The line of block that starts at start.
    static std::string_view lineAt(std::string_view block, const char* start, bool* lfFollows = nullptr) {
        auto cut = CutLine({start, static_cast<std::size_t>(block.data() + block.size() - start)});
        if (lfFollows != nullptr)
            *lfFollows = cut.next == cut.line.size() + 1;
        return cut.line;
    }

private:
    std::string_view block_;
    std::uint32_t offsetLimit_;
};

// How far the scan for line ends goes between two questions whether to stop:
// about a millisecond of work, however short or long the lines are.
constexpr std::size_t kScanPiece = std::size_t{1} << 20;

}  // namespace

LineStore LineStore::FromBlock(std::string_view block, std::uint32_t offsetLimit) {
    return *FromBlock(block, NeverStop, offsetLimit);  // nothing stops it
}

// Leaves are filled straight from the scan: nothing per line but its offset.
Result<LineStore> LineStore::FromBlock(std::string_view block, const StopCheck& checkStop,
                                       std::uint32_t offsetLimit) {
    LineStore store(offsetLimit);
    store.block_ = block;
    std::vector<NodePtr> leaves;
    leaves.reserve(block.size() / (kLeafMax * 16) + 1);
    std::shared_ptr<Node> leaf;
    const char* data = block.data();
    const std::size_t size = block.size();
    std::size_t at = 0;                                 // where the next line starts
    std::size_t askAt = std::min(kScanPiece, size);  // where the scan next asks whether to stop
    while (at < size) {
        const char* start = data + at;
        if (!leaf || leaf->entries.size() == kLeafMax || static_cast<std::size_t>(start - leaf->base) >= offsetLimit) {
            if (leaf) {
                leaf->lines = static_cast<std::int64_t>(leaf->entries.size());
                leaf->entries.shrink_to_fit();
                leaves.push_back(std::move(leaf));
            }
            leaf = std::make_shared<Node>();
            leaf->base = start;
            leaf->entries.reserve(kLeafMax);
        }
        leaf->entries.push_back(static_cast<std::uint32_t>(start - leaf->base));
        // The LF that ends the line (as CutLine finds it), looked for a piece
        // at a time, so that a line of gigabytes is no exception.
        const void* lf = nullptr;
        for (std::size_t from = at;; from = askAt) {
            if (from == askAt) {
                if (askAt == size)
                    break;
                TRY(checkStop());
                askAt = std::min(askAt + kScanPiece, size);
            }
            lf = std::memchr(data + from, '\n', askAt - from);
            if (lf != nullptr)
                break;
        }
        if (lf == nullptr)
            break;
        at = static_cast<std::size_t>(static_cast<const char*>(lf) - data) + 1;
    }
    if (leaf) {
        leaf->lines = static_cast<std::int64_t>(leaf->entries.size());
        leaf->entries.shrink_to_fit();
        leaves.push_back(std::move(leaf));
    }
    store.root_ = makeRoot(std::move(leaves));
    DEBUG_CHECK_INVARIANTS(store.CheckInvariants());
    return store;
}

// --- Reading ---

std::int64_t LineStore::Size() const {
    return root_ ? root_->lines : 0;
}

namespace {

// The leaf that holds line index, and the index of its first line.
std::pair<const Node*, std::int64_t> leafAt(const NodePtr& root, std::int64_t index) {
    const Node* node = root.get();
    std::int64_t start = 0;
    while (!node->leaf) {
        for (const auto& child : node->children) {
            if (index < start + child->lines) {
                node = child.get();
                break;
            }
            start += child->lines;
        }
    }
    return {node, start};
}

LineText textOf(const Node& leaf, std::size_t i, std::string_view block, std::uint32_t offsetLimit,
                bool* lfFollows = nullptr) {
    auto entry = leaf.entries[i];
    if (entry >= offsetLimit) {
        if (lfFollows != nullptr)
            *lfFollows = false;
        return leaf.owned[entry - offsetLimit];
    }
    return LineText::View(LeafPacker::lineAt(block, leaf.base + entry, lfFollows));
}

// Calls fn with each leaf that holds a line of [from, to), its first line's
// index and the range of its lines inside [from, to).
template <class Fn>
void visitLeaves(const Node& node, std::int64_t start, std::int64_t from, std::int64_t to, Fn&& fn) {
    if (node.leaf) {
        fn(node, static_cast<std::size_t>(std::max(from, start) - start),
           static_cast<std::size_t>(std::min(to, start + node.lines) - start));
        return;
    }
    for (const auto& child : node.children) {
        if (start >= to)
            break;
        if (start + child->lines > from)
            visitLeaves(*child, start, from, to, fn);
        start += child->lines;
    }
}

}  // namespace

LineText LineStore::At(std::int64_t index) const {
    auto [leaf, start] = leafAt(root_, index);
    return textOf(*leaf, static_cast<std::size_t>(index - start), block_, offsetLimit_);
}

void LineStore::ForEach(std::int64_t first, std::int64_t count,
                        const std::function<void(const LineText&, bool lfFollows)>& fn) const {
    if (count <= 0)
        return;
    visitLeaves(*root_, 0, first, first + count, [&](const Node& leaf, std::size_t from, std::size_t to) {
        for (auto i = from; i < to; ++i) {
            bool lfFollows = false;
            auto text = textOf(leaf, i, block_, offsetLimit_, &lfFollows);
            fn(text, lfFollows);
        }
    });
}

// --- Editing ---

namespace {

// The nodes that take the place of node once its leaves covering [from, to)
// (counted from node's first line) give way to leaves; as many nodes of node's
// height as that takes, none at all when nothing is left.
std::vector<NodePtr> replaceLeaves(const Node& node, std::int64_t from, std::int64_t to,
                                   const std::vector<NodePtr>& leaves) {
    const auto& children = node.children;
    std::size_t first = 0;
    std::int64_t firstStart = 0;
    while (firstStart + children[first]->lines <= from)
        firstStart += children[first++]->lines;
    std::size_t last = first;
    std::int64_t lastStart = firstStart;
    while (lastStart + children[last]->lines < to)
        lastStart += children[last++]->lines;

    std::vector<NodePtr> middle;
    if (children.front()->leaf) {
        middle = leaves;
    } else if (first == last) {
        middle = replaceLeaves(*children[first], from - firstStart, to - firstStart, leaves);
    } else {
        middle = replaceLeaves(*children[first], from - firstStart, children[first]->lines, leaves);
        auto rest = replaceLeaves(*children[last], 0, to - lastStart, {});
        middle.insert(middle.end(), rest.begin(), rest.end());
    }
    std::vector<NodePtr> nodes;
    nodes.reserve(children.size() + middle.size());
    nodes.insert(nodes.end(), children.begin(), children.begin() + static_cast<std::ptrdiff_t>(first));
    nodes.insert(nodes.end(), middle.begin(), middle.end());
    nodes.insert(nodes.end(), children.begin() + static_cast<std::ptrdiff_t>(last) + 1, children.end());
    if (!children.front()->leaf)
        mergeSmall(nodes);
    return group(nodes);
}

}  // namespace

// The leaves that hold the lines concerned are built anew with the new lines
// in place, then the path above them; the root changes last.
void LineStore::Replace(std::int64_t index, std::int64_t count, std::span<const LineText> texts) {
    std::vector<Item> items;
    if (!root_) {
        items.reserve(texts.size());
        for (const auto& text : texts)
            items.push_back({nullptr, text});
        root_ = makeRoot(LeafPacker(block_, offsetLimit_).Pack(items));
        DEBUG_CHECK_INVARIANTS(CheckInvariants());
        return;
    }
    auto size = Size();
    auto [firstLeaf, from] = leafAt(root_, std::min(index, size - 1));
    auto [lastLeaf, lastStart] = count > 0 ? leafAt(root_, index + count - 1) : std::pair{firstLeaf, from};
    auto to = lastStart + lastLeaf->lines;
    auto kept = (to - from) - count;
    if (static_cast<std::size_t>(kept) + texts.size() < kLeafMin) {
        if (to < size)
            to += leafAt(root_, to).first->lines;
        else if (from > 0)
            from = leafAt(root_, from - 1).second;
    }

    items.reserve(static_cast<std::size_t>(kept) + texts.size() + kLeafMax);
    auto take = [&](std::int64_t a, std::int64_t b) {
        if (a >= b)
            return;
        visitLeaves(*root_, 0, a, b, [&](const Node& leaf, std::size_t i, std::size_t j) {
            for (; i < j; ++i) {
                auto entry = leaf.entries[i];
                if (entry >= offsetLimit_)
                    items.push_back({nullptr, leaf.owned[entry - offsetLimit_]});
                else
                    items.push_back({leaf.base + entry, {}});
            }
        });
    };
    take(from, index);
    for (const auto& text : texts)
        items.push_back({nullptr, text});
    take(index + count, to);

    auto leaves = LeafPacker(block_, offsetLimit_).Pack(items);
    NodePtr root;
    if (root_->leaf)
        root = makeRoot(std::move(leaves));
    else
        root = makeRoot(replaceLeaves(*root_, from, to, leaves));
    root_ = std::move(root);
    DEBUG_CHECK_INVARIANTS(CheckInvariants());
}

// --- Invariants ---

namespace {

// The checks of node and everything below it, at depth (the root's is 0);
// leafDepth is the depth of the first leaf met, which every leaf must share.
Status checkNode(const Node& node, bool isRoot, int depth, int& leafDepth, std::string_view block,
                 std::uint32_t offsetLimit) {
    if (node.leaf) {
        if (leafDepth < 0)
            leafDepth = depth;
        if (depth != leafDepth)
            return Fail(fmt::format("a leaf at depth {}, another at {}", depth, leafDepth));
        auto count = node.entries.size();
        if (count == 0 || count > kLeafMax)
            return Fail(fmt::format("a leaf of {} lines", count));
        if (node.lines != static_cast<std::int64_t>(count))
            return Fail(fmt::format("a leaf of {} lines counts {}", count, node.lines));
        std::size_t owned = 0;
        for (auto entry : node.entries) {
            if (entry >= offsetLimit) {
                if (entry - offsetLimit >= node.owned.size())
                    return Fail(fmt::format("an entry names text {} of {}", entry - offsetLimit, node.owned.size()));
                ++owned;
            } else if (node.base < block.data() || node.base + entry >= block.data() + block.size()) {
                return Fail("an entry points outside the block");
            }
        }
        if (owned != node.owned.size())
            return Fail(fmt::format("a leaf names {} of its {} texts", owned, node.owned.size()));
        return {};
    }
    auto children = node.children.size();
    auto least = isRoot ? 2 : kFanoutMin;
    if (children < least || children > kFanout)
        return Fail(fmt::format("an inner node at depth {} with {} children", depth, children));
    std::int64_t lines = 0;
    for (const auto& child : node.children) {
        TRY(checkNode(*child, false, depth + 1, leafDepth, block, offsetLimit));
        lines += child->lines;
    }
    if (lines != node.lines)
        return Fail(fmt::format("an inner node counts {} lines, its children {}", node.lines, lines));
    return {};
}

}  // namespace

Status LineStore::CheckInvariants() const {
    if (!root_)
        return {};
    int leafDepth = -1;
    return checkNode(*root_, true, 0, leafDepth, block_, offsetLimit_);
}
