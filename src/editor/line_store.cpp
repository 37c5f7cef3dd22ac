#include "editor/line_store.h"

#include "base/invariant.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

struct LineStore::Node {
    enum class Kind : std::uint8_t { Inner, List, Run };

    std::int64_t lines = 0;
    Kind kind = Kind::List;
    std::vector<NodePtr> children;  // inner nodes
    // A list: an entry below the store's offset limit is an offset from base
    // into the block; from the limit on, it is the limit plus the index of the
    // line's text in owned. A run: base is where it starts in the block.
    const char* base = nullptr;
    std::size_t runBytes = 0;  // a run's size, its last line end included
    // A run's marks: where some of its lines start, every kMarkLines lines or
    // so, in order, so that a line is looked for from the mark before it.
    struct Mark {
        std::uint16_t line;    // its line, counted from the run's first (never 0)
        std::uint16_t offset;  // where that line starts, from base
    };
    std::vector<Mark> marks;
    std::vector<std::uint32_t> entries;
    std::vector<LineText> owned;

    bool IsLeaf() const { return kind != Kind::Inner; }
};

namespace {

using Node = LineStore::Node;
using NodePtr = LineStore::NodePtr;
using Kind = Node::Kind;

constexpr std::size_t kLeafMax = 128;
// An edit that would leave a list with fewer lines takes in lines of its
// neighbours.
constexpr std::size_t kLeafMin = 32;
constexpr std::size_t kFanout = 32;
constexpr std::size_t kFanoutMin = 8;

// One line on its way into a new list: where it starts in the block, or its text.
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
    node->kind = Kind::Inner;
    for (const auto& child : children)
        node->lines += child->lines;
    node->children = std::move(children);
    return node;
}

using Mark = Node::Mark;

NodePtr makeRun(const char* start, std::size_t bytes, std::int64_t lines, std::vector<Mark> marks = {}) {
    auto node = std::make_shared<Node>();
    node->kind = Kind::Run;
    node->lines = lines;
    node->base = start;
    node->runBytes = bytes;
    node->marks = std::move(marks);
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
    while (root && !root->IsLeaf() && root->children.size() == 1)
        root = root->children.front();
    return root;
}

// --- Line ends ---

// The number of LFs in [from, to), counted apart from the scan that cuts a
// block into runs, so that the checks of the runs do not trust it.
std::size_t countLineEnds(const char* from, const char* to) {
    std::size_t count = 0;
#if defined(__SSE2__)
    // Sixteen byte counters, each taking at most four matches a round, added
    // up before they can overflow.
    const __m128i lf = _mm_set1_epi8('\n');
    while (to - from >= 64) {
        __m128i counters = _mm_setzero_si128();
        for (int rounds = 0; rounds < 63 && to - from >= 64; ++rounds, from += 64) {
            auto at = [from](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * k)); };
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(at(0), lf));
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(at(1), lf));
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(at(2), lf));
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(at(3), lf));
        }
        const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
        count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; from < to; ++from)
        count += *from == '\n' ? 1 : 0;
    return count;
}

#if defined(__SSE2__)
// The number of LFs in the sixty-four bytes at from.
inline std::int64_t lineEndsIn64(const char* from) {
    const __m128i lf = _mm_set1_epi8('\n');
    __m128i matches = _mm_setzero_si128();
    for (int j = 0; j < 4; ++j)
        matches = _mm_sub_epi8(matches, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * j)), lf));
    const __m128i sums = _mm_sad_epu8(matches, _mm_setzero_si128());
    return _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
}
#endif

// A run marks a line at least kMarkLines lines and kMarkBytes bytes past the
// mark before it (or its start): a line is looked for over a few dozen lines
// at most, and however short its lines, a run holds few marks.
constexpr std::int64_t kMarkLines = 8;
constexpr std::size_t kMarkBytes = 128;
// Marks fall in the first runBytes of a run, which take two bytes to count
// through: runs are cut at this size at most.
constexpr std::size_t kMaxRunBytes = std::size_t{1} << 15;

// Takes one more LF into lines, the line ends met so far in a run starting
// at runStart, the next line starting at next; marks that line when it is due.
inline void takeLineEnd(const char* next, const char* runStart, std::int64_t& lines, std::vector<Mark>& marks,
                        const char*& lastMark, std::int64_t& markDue) {
    ++lines;
    if (lines >= markDue && static_cast<std::size_t>(next - lastMark) >= kMarkBytes) {
        lastMark = next;
        marks.push_back({static_cast<std::uint16_t>(lines), static_cast<std::uint16_t>(next - runStart)});
        markDue = lines + kMarkLines;
    }
}

#if defined(__x86_64__)
// The same as countAndMark, on a processor with AVX2: the LFs of sixty-four
// bytes at a time as the bits of a mask, counted at once, and walked one by
// one only where a mark falls due.
__attribute__((target("avx2,popcnt,bmi"))) void countAndMarkAvx2(const char* from, const char* to,
                                                                  const char* runStart, std::int64_t& lines,
                                                                  std::vector<Mark>& marks) {
    const char* lastMark = marks.empty() ? runStart : runStart + marks.back().offset;
    std::int64_t markDue = (marks.empty() ? 0 : marks.back().line) + kMarkLines;
    const __m256i lf = _mm256_set1_epi8('\n');
    for (; to - from >= 64; from += 64) {
        const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)), lf)));
        const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(
            _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32)), lf)));
        std::uint64_t mask = low | std::uint64_t{high} << 32;
        const auto count = static_cast<std::int64_t>(_mm_popcnt_u64(mask));
        if (lines + count < markDue) {
            lines += count;
            continue;
        }
        for (; mask != 0; mask &= mask - 1)
            takeLineEnd(from + _tzcnt_u64(mask) + 1, runStart, lines, marks, lastMark, markDue);
    }
    for (; from < to; ++from)
        if (*from == '\n')
            takeLineEnd(from + 1, runStart, lines, marks, lastMark, markDue);
}

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
                            __builtin_cpu_supports("bmi");
    return has;
}
#endif

// Counts the LFs of [from, to) into lines, the line ends met so far in a run
// starting at runStart, and marks the lines due (kMarkLines, kMarkBytes).
void countAndMark(const char* from, const char* to, const char* runStart, std::int64_t& lines,
                  std::vector<Mark>& marks, bool wide) {
#if defined(__x86_64__)
    if (wide && hasAvx2())
        return countAndMarkAvx2(from, to, runStart, lines, marks);
#endif
    const char* lastMark = marks.empty() ? runStart : runStart + marks.back().offset;
    std::int64_t markDue = (marks.empty() ? 0 : marks.back().line) + kMarkLines;
    auto scalar = [&](const char* end) {
        for (; from < end; ++from)
            if (*from == '\n')
                takeLineEnd(from + 1, runStart, lines, marks, lastMark, markDue);
    };
#if defined(__SSE2__)
    // Sixty-four bytes at a time while no mark falls due in them.
    while (to - from >= 64) {
        const auto count = lineEndsIn64(from);
        if (lines + count < markDue) {
            lines += count;
            from += 64;
        } else {
            scalar(from + 64);
        }
    }
#endif
    scalar(to);
}

// Where the line after the one starting at start begins, in a block ending at
// end; end when no LF ends the line.
const char* nextLine(const char* start, const char* end) {
    const void* lf = std::memchr(start, '\n', static_cast<std::size_t>(end - start));
    return lf == nullptr ? end : static_cast<const char*>(lf) + 1;
}

// Where the text after the k-th LF from `from` on starts; k >= 1, and [from,
// end) holds at least k LFs.
const char* pastLineEnds(const char* from, const char* end, std::int64_t k) {
#if defined(__SSE2__)
    // Sixty-four bytes at a time, their LFs counted, until the chunk that
    // holds the k-th.
    while (end - from >= 64) {
        const auto count = lineEndsIn64(from);
        if (count >= k)
            break;
        k -= count;
        from += 64;
    }
#endif
    for (;; --k) {
        from = nextLine(from, end);
        if (k == 1)
            return from;
    }
}

using RunMemo = LineStore::RunMemo;

// How many lines back from the memo's a line is still looked for backwards.
constexpr std::int64_t kBackwards = 64;

// Where line k (0 to run.lines, the last meaning the run's end) of a run
// starts, looked for from the closest line known before it: the run's start,
// a mark, or the memo's line; or from the memo's line backwards, when that is
// closer.
const char* runLineStart(const Node& run, std::int64_t k, RunMemo& memo) {
    const char* end = run.base + run.runBytes;
    if (k == run.lines)
        return end;
    if (k == 0)
        return run.base;
    const char* at = run.base;
    std::int64_t from = 0;
    auto mark = std::upper_bound(run.marks.begin(), run.marks.end(), k,
                                 [](std::int64_t line, const Mark& m) { return line < m.line; });
    if (mark != run.marks.begin()) {
        --mark;
        at = run.base + mark->offset;
        from = mark->line;
    }
    const bool memoHere = memo.base == run.base && memo.bytes == run.runBytes;
    if (memoHere && memo.line <= k && memo.line >= from) {
        at = memo.at;
        from = memo.line;
    } else if (memoHere && memo.line > k && memo.line - k <= kBackwards && memo.line - k < k - from) {
        // Each step back: past the LF that ends the line before, to the LF
        // before that one.
        at = memo.at;
        for (auto steps = memo.line - k; steps > 0; --steps) {
            const void* lf = ::memrchr(run.base, '\n', static_cast<std::size_t>(at - 1 - run.base));
            at = lf == nullptr ? run.base : static_cast<const char*>(lf) + 1;
        }
        from = k;
    }
    if (k > from)
        at = pastLineEnds(at, end, k - from);
    memo = {run.base, run.runBytes, k, at};
    return at;
}

// The run of lines [from, to) of a run, with the marks that fall inside it.
NodePtr runPiece(const Node& run, std::int64_t from, std::int64_t to, RunMemo& memo) {
    const char* start = runLineStart(run, from, memo);
    const char* end = runLineStart(run, to, memo);
    std::vector<Mark> marks;
    const auto shift = static_cast<std::uint16_t>(start - run.base);
    for (const auto& mark : run.marks)
        if (mark.line > from && mark.line < to)
            marks.push_back({static_cast<std::uint16_t>(mark.line - from), static_cast<std::uint16_t>(mark.offset - shift)});
    return makeRun(start, static_cast<std::size_t>(end - start), to - from, std::move(marks));
}

}  // namespace

// --- Building ---

namespace {

class LeafPacker {
public:
    LeafPacker(std::string_view block, std::uint32_t offsetLimit) : block_(block), offsetLimit_(offsetLimit) {}

    // The items as lists of nearly equal sizes.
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

// What a node of the tree costs, its share of the allocator's bookkeeping and
// of the shared pointer's count included.
constexpr std::uint64_t kNodeBytes = sizeof(Node) + 48;

}  // namespace

LineStore LineStore::FromBlock(std::string_view block, Layout layout) {
    return *FromBlock(block, NeverStop, layout);  // nothing stops it
}

// The block is cut into runs straight from the scan, which only counts line
// ends: nothing is kept per line. A run is runBytes long, then up to the next
// line end: its first runBytes - 1 bytes are counted, and past them the
// first line end ends it.
Result<LineStore> LineStore::FromBlock(std::string_view block, const StopCheck& checkStop, Layout layout,
                                       const BlockReader& reader) {
    LineStore store(layout);
    store.block_ = block;
    const std::size_t size = block.size();
    std::vector<NodePtr> leaves;
    const std::size_t runBytes = std::min(layout.runBytes, kMaxRunBytes);
    leaves.reserve(size / runBytes + 1);
    std::size_t runStart = 0;  // where the run being scanned starts
    std::int64_t lines = 0;    // the line ends met in it so far
    std::vector<Mark> marks;   // its marks so far, in room that serves every run
    marks.reserve(runBytes / kMarkBytes + 1);
    char last = '\n';          // the block's last byte so far
    std::size_t askAt = std::min(kScanPiece, size);
    for (std::size_t at = 0; at < size;) {
        std::string_view piece;
        if (reader) {
            TRY_ASSIGN(piece, reader());
            if (piece.empty())
                return Fail("the block ended early");
            piece = piece.substr(0, size - at);
        } else {
            piece = block.substr(at, kScanPiece);
        }
        const char* const base = piece.data() - at;  // where offset 0 would be
        const std::size_t end = at + piece.size();
        for (std::size_t pos = at; pos < end;) {
            const std::size_t counted = runStart + runBytes - 1;
            if (pos < counted) {
                const std::size_t upTo = std::min(end, counted);
                countAndMark(base + pos, base + upTo, base + runStart, lines, marks, layout.wideScan);
                pos = upTo;
                continue;
            }
            const void* lf = std::memchr(base + pos, '\n', end - pos);
            if (lf == nullptr)
                break;
            const auto lfAt = static_cast<std::size_t>(static_cast<const char*>(lf) - base);
            leaves.push_back(makeRun(block.data() + runStart, lfAt + 1 - runStart, lines + 1,
                                     std::vector<Mark>(marks.begin(), marks.end())));
            marks.clear();
            runStart = lfAt + 1;
            lines = 0;
            pos = runStart;
        }
        last = piece.back();
        at = end;
        while (at >= askAt && askAt < size) {
            TRY(checkStop());
            askAt = std::min(askAt + kScanPiece, size);
        }
    }
    if (runStart < size)
        leaves.push_back(
            makeRun(block.data() + runStart, size - runStart, lines + (last != '\n' ? 1 : 0),
                    std::vector<Mark>(marks.begin(), marks.end())));
    store.root_ = makeRoot(std::move(leaves));
    DEBUG_CHECK_INVARIANTS(store.CheckInvariants());
    return store;
}

// A run per runBytes of the block at most, and the inner nodes above them,
// a fraction of that; the list of leaves while the tree is built.
std::uint64_t LineStore::MemoryFor(std::uint64_t blockBytes, Layout layout) {
    const std::size_t runBytes = std::min(layout.runBytes, kMaxRunBytes);
    const std::uint64_t runs = blockBytes / runBytes + 1;
    const std::uint64_t nodes = runs + runs / (kFanoutMin - 1) + 1;
    const std::uint64_t marks = (runBytes / kMarkBytes + 1) * sizeof(Mark) + 16;
    return nodes * kNodeBytes + runs * (sizeof(NodePtr) + marks) +
           (runs / kFanoutMin + 1) * (kFanout * sizeof(NodePtr));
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
    while (!node->IsLeaf()) {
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

LineText textOf(const Node& list, std::size_t i, std::string_view block, std::uint32_t offsetLimit,
                bool* lfFollows = nullptr) {
    auto entry = list.entries[i];
    if (entry >= offsetLimit) {
        if (lfFollows != nullptr)
            *lfFollows = false;
        return list.owned[entry - offsetLimit];
    }
    return LineText::View(LeafPacker::lineAt(block, list.base + entry, lfFollows));
}

// Calls fn with each leaf that holds a line of [from, to), its first line's
// index and the range of its lines inside [from, to).
template <class Fn>
void visitLeaves(const Node& node, std::int64_t start, std::int64_t from, std::int64_t to, Fn&& fn) {
    if (node.IsLeaf()) {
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

// Calls fn(start, cut) with where each of the lines [from, to) of a run
// starts, and the line cut there.
template <class Fn>
void forEachRunLine(const Node& run, std::size_t from, std::size_t to, RunMemo& memo, Fn&& fn) {
    const char* end = run.base + run.runBytes;
    const char* at = runLineStart(run, static_cast<std::int64_t>(from), memo);
    for (auto i = from; i < to; ++i) {
        const auto cut = CutLine({at, static_cast<std::size_t>(end - at)});
        fn(at, cut);
        at = cut.next == std::string_view::npos ? end : at + cut.next;
    }
}

}  // namespace

LineText LineStore::At(std::int64_t index) const {
    auto [leaf, start] = leafAt(root_, index);
    if (leaf->kind == Kind::Run)
        return LineText::View(LeafPacker::lineAt(block_, runLineStart(*leaf, index - start, memo_)));
    return textOf(*leaf, static_cast<std::size_t>(index - start), block_, layout_.offsetLimit);
}

void LineStore::ForEach(std::int64_t first, std::int64_t count,
                        const std::function<void(const LineText&, bool lfFollows)>& fn) const {
    if (count <= 0)
        return;
    visitLeaves(*root_, 0, first, first + count, [&](const Node& leaf, std::size_t from, std::size_t to) {
        bool lfFollows = false;
        if (leaf.kind == Kind::Run) {
            forEachRunLine(leaf, from, to, memo_, [&](const char*, const LineCut& cut) {
                fn(LineText::View(cut.line), cut.next == cut.line.size() + 1);
            });
            return;
        }
        for (auto i = from; i < to; ++i) {
            auto text = textOf(leaf, i, block_, layout_.offsetLimit, &lfFollows);
            fn(text, lfFollows);
        }
    });
}

void LineStore::ForEachSpan(const std::function<void(const LineText&, bool lfFollows)>& onLine,
                            const std::function<void(std::string_view bytes, std::int64_t lines)>& onRun) const {
    if (!root_)
        return;
    visitLeaves(*root_, 0, 0, Size(), [&](const Node& leaf, std::size_t from, std::size_t to) {
        if (leaf.kind == Kind::Run) {
            onRun({leaf.base, leaf.runBytes}, leaf.lines);
            return;
        }
        bool lfFollows = false;
        for (auto i = from; i < to; ++i) {
            auto text = textOf(leaf, i, block_, layout_.offsetLimit, &lfFollows);
            onLine(text, lfFollows);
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
    if (children.front()->IsLeaf()) {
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
    if (!children.front()->IsLeaf())
        mergeSmall(nodes);
    return group(nodes);
}

}  // namespace

// The lines [a, b) around the ones replaced are rebuilt as lists, with the new
// lines in place: the lists they touch whole, the runs they touch cut where
// [a, b) begins and ends. Then the path above them is built anew; the root
// changes last.
void LineStore::Replace(std::int64_t index, std::int64_t count, std::span<const LineText> texts) {
    std::vector<Item> items;
    const LeafPacker packer(block_, layout_.offsetLimit);
    if (!root_) {
        items.reserve(texts.size());
        for (const auto& text : texts)
            items.push_back({nullptr, text});
        root_ = makeRoot(packer.Pack(items));
        DEBUG_CHECK_INVARIANTS(CheckInvariants());
        return;
    }
    if (count == 0 && texts.empty())
        return;
    const auto size = Size();

    // The leaf holding line index (the last one for an append) and the one
    // holding the last line replaced: a list is taken whole.
    std::int64_t a = index;
    std::int64_t b = index + count;
    {
        auto [leaf, start] = leafAt(root_, std::min(index, size - 1));
        if (leaf->kind == Kind::List) {
            a = start;
            if (count == 0)
                b = start + leaf->lines;
        }
        if (count > 0) {
            auto [last, lastStart] = leafAt(root_, index + count - 1);
            if (last->kind == Kind::List)
                b = lastStart + last->lines;
        }
    }
    // A list of fewer than kLeafMin lines takes in lines of the neighbours:
    // the next list whole, or as many lines of a run as it lacks.
    const auto extra = static_cast<std::int64_t>(texts.size()) - count;
    while (b - a + extra < static_cast<std::int64_t>(kLeafMin) && (b < size || a > 0)) {
        const auto lacking = static_cast<std::int64_t>(kLeafMin) - (b - a + extra);
        if (b < size) {
            auto [leaf, start] = leafAt(root_, b);
            b = leaf->kind == Kind::Run ? std::min(start + leaf->lines, b + lacking) : start + leaf->lines;
        } else {
            auto [leaf, start] = leafAt(root_, a - 1);
            a = leaf->kind == Kind::Run ? std::max(start, a - lacking) : start;
        }
    }

    // The leaves covering [a, b), or the one where the new lines go when it is
    // empty: [from, to). Only a run can reach past [a, b); its lines outside
    // stay a run.
    auto [firstLeaf, from] = leafAt(root_, std::min(a, size - 1));
    auto [lastLeaf, lastStart] = b > a ? leafAt(root_, b - 1) : std::pair{firstLeaf, from};
    const auto to = lastStart + lastLeaf->lines;

    items.reserve(static_cast<std::size_t>(b - a + extra));
    auto take = [&](std::int64_t x, std::int64_t y) {
        if (x >= y)
            return;
        visitLeaves(*root_, 0, x, y, [&](const Node& leaf, std::size_t i, std::size_t j) {
            if (leaf.kind == Kind::Run) {
                forEachRunLine(leaf, i, j, memo_,
                               [&](const char* start, const LineCut&) { items.push_back({start, {}}); });
                return;
            }
            for (; i < j; ++i) {
                auto entry = leaf.entries[i];
                if (entry >= layout_.offsetLimit)
                    items.push_back({nullptr, leaf.owned[entry - layout_.offsetLimit]});
                else
                    items.push_back({leaf.base + entry, {}});
            }
        });
    };
    take(a, index);
    for (const auto& text : texts)
        items.push_back({nullptr, text});
    take(index + count, b);

    std::vector<NodePtr> leaves;
    auto lists = packer.Pack(items);
    leaves.reserve(lists.size() + 2);
    if (from < a)
        leaves.push_back(runPiece(*firstLeaf, 0, std::min(a, to) - from, memo_));
    leaves.insert(leaves.end(), lists.begin(), lists.end());
    if (b < to)
        leaves.push_back(runPiece(*lastLeaf, b - lastStart, lastLeaf->lines, memo_));

    NodePtr root;
    if (root_->IsLeaf())
        root = makeRoot(std::move(leaves));
    else
        root = makeRoot(replaceLeaves(*root_, from, to, leaves));
    root_ = std::move(root);
    DEBUG_CHECK_INVARIANTS(CheckInvariants());
}

// --- Invariants ---

namespace {

Status checkRun(const Node& run, std::string_view block) {
    const char* end = run.base + run.runBytes;
    if (run.lines < 1 || run.runBytes == 0)
        return Fail(fmt::format("a run of {} lines in {} bytes", run.lines, run.runBytes));
    if (run.base < block.data() || end > block.data() + block.size())
        return Fail("a run reaches outside the block");
    if (run.base != block.data() && run.base[-1] != '\n')
        return Fail("a run starts inside a line");
    if (end != block.data() + block.size() && end[-1] != '\n')
        return Fail("a run ends inside a line");
    std::int64_t line = 0;
    std::size_t offset = 0;
    for (const auto& mark : run.marks) {
        if (mark.line <= line || mark.line >= run.lines || mark.offset <= offset || mark.offset >= run.runBytes)
            return Fail(fmt::format("a mark of line {} at {} after one of line {} at {}, in a run of {} lines",
                                    mark.line, mark.offset, line, offset, run.lines));
        if (run.base[mark.offset - 1] != '\n')
            return Fail(fmt::format("the mark of line {} is not where a line starts", mark.line));
        line = mark.line;
        offset = mark.offset;
    }
    return {};
}

// The checks of node and everything below it, at depth (the root's is 0);
// leafDepth is the depth of the first leaf met, which every leaf must share.
Status checkNode(const Node& node, bool isRoot, int depth, int& leafDepth, std::string_view block,
                 std::uint32_t offsetLimit) {
    if (node.IsLeaf()) {
        if (leafDepth < 0)
            leafDepth = depth;
        if (depth != leafDepth)
            return Fail(fmt::format("a leaf at depth {}, another at {}", depth, leafDepth));
        if (node.kind == Kind::Run)
            return checkRun(node, block);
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
    return checkNode(*root_, true, 0, leafDepth, block_, layout_.offsetLimit);
}

Status LineStore::CheckRunCounts() const {
    TRY(CheckInvariants());
    Status counted;
    if (root_) {
        visitLeaves(*root_, 0, 0, Size(), [&](const Node& leaf, std::size_t, std::size_t) {
            if (leaf.kind != Kind::Run || !counted)
                return;
            const char* end = leaf.base + leaf.runBytes;
            auto lines = static_cast<std::int64_t>(countLineEnds(leaf.base, end));
            if (end[-1] != '\n')
                ++lines;
            if (lines != leaf.lines)
                counted = Fail(fmt::format("a run of {} lines counts {}", lines, leaf.lines));
            for (const auto& mark : leaf.marks) {
                auto before = static_cast<std::int64_t>(countLineEnds(leaf.base, leaf.base + mark.offset));
                if (counted && before != mark.line)
                    counted = Fail(fmt::format("the mark of line {} stands where line {} starts", mark.line, before));
            }
        });
    }
    return counted;
}
