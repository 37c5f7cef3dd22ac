// The line store behind a text buffer: a balanced tree of lines with counts,
// where the lines of a loaded file cost nothing until an edit reaches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "store/block_reader.h"
#include "base/error.h"
#include "base/stop_check.h"
#include "editor/line_text.h"

// The one rule that cuts text into lines, for a file as it is read and for a
// text as it is inserted: an LF ends a line, a CR just before that LF belongs
// to the line end, and a CR anywhere else is text.
struct LineCut {
    std::string_view line;  // the first line of the text, without its end
    std::size_t next;       // where the line after it starts; npos when no LF ends this one
};
// Inline, so that a caller that wants only where the next line starts (a file
// being cut into lines) pays for nothing else.
inline LineCut CutLine(std::string_view text) {
    auto lf = text.find('\n');
    if (lf == std::string_view::npos)
        return {text, lf};
    auto lineEnd = lf > 0 && text[lf - 1] == '\r' ? lf - 1 : lf;
    return {text.substr(0, lineEnd), lf + 1};
}

// How a LineStore cuts and holds a block: the limits below, as LineStore
// explains them.
struct LineStoreLayout {
    std::uint32_t offsetLimit = 0x80000000u;    // at least 1
    std::size_t runBytes = std::size_t{16} << 10;  // at least 1; past 32 KiB, 32 KiB
    // Whether a load counts line ends with the processor's widest
    // instructions where it has them (AVX2); tests turn it off, so that the
    // scan every processor has is checked too.
    bool wideScan = true;
};

// A B-tree whose inner nodes hold up to kFanout children and their line
// counts, over leaves of two kinds:
//
// - a run: a stretch of the block of whole lines (about runBytes of them, cut
//   after a line end), known only by where it starts, its size, how many
//   lines it holds and where every eighth line or so starts (its marks). A
//   file is loaded as runs alone: counting its line ends is all the work,
//   and the index costs a node per run, not per line. A line inside a run is
//   found by looking for the line ends before it from the mark before it.
// - a list of up to kLeafMax lines: those of the block as four-byte offsets
//   from a base in the block (the line runs to the next LF; a CR before it is
//   the CR LF end), and every other line as a LineText in a small table of
//   its own.
//
// An edit cuts the runs it meets at the lines it changes: those lines, and
// enough of their neighbours to fill a list of a useful size, become a list;
// the rest of each run stays a run. So the memory of the store is a node per
// run of the file, and a few bytes per line the edits have reached.
//
// Nodes never change once built: an edit builds new nodes along its path and
// swaps the root at the end, so a failing allocation leaves the store as it
// was, and a copy of the store costs one reference.
class LineStore {
public:
    // A line of the block starting this many bytes or more past its leaf's base
    // is held as a text of its own (a view of the block), not as an offset: an
    // entry below the limit is an offset, and the entries from the limit on
    // name a leaf's own texts. The default leaves half of the four bytes'
    // range to each; tests lower it so that a small block reaches it.
    static constexpr std::uint32_t kOffsetLimit = LineStoreLayout{}.offsetLimit;
    // How many bytes of the block a run takes at least (it ends at the first
    // line end from there on), unless the block ends first. Tests lower it,
    // so that a small block is cut into many runs.
    static constexpr std::size_t kRunBytes = LineStoreLayout{}.runBytes;

    using Layout = LineStoreLayout;

    // An empty store.
    explicit LineStore(Layout layout = {}) : layout_(layout) {}
    // The lines of block as CutLine cuts them, as a file is read; the block must
    // outlive the store and every text taken from it.
    static LineStore FromBlock(std::string_view block, Layout layout = {});
    // The same, asking checkStop whenever the scan has gone about a megabyte
    // further, so that a block of any size can be given up at once; fails
    // with checkStop's error when it says stop. The scan reads the block's
    // bytes from reader where one is given (the same bytes, from the file a
    // block is mapped from: faster than touching every page of the mapping),
    // else from the block itself; it fails with reader's error.
    static Result<LineStore> FromBlock(std::string_view block, const StopCheck& checkStop, Layout layout = {},
                                       const BlockReader& reader = nullptr);
    // At most how much memory FromBlock takes for a block of blockBytes bytes,
    // whatever its lines: asked before a file is loaded.
    static std::uint64_t MemoryFor(std::uint64_t blockBytes, Layout layout = {});

    std::int64_t Size() const;
    // The line at index, 0 <= index < Size().
    LineText At(std::int64_t index) const;
    // Calls fn with each of count lines from first on, in order; the range must
    // lie inside the store. lfFollows tells that the line is a view into the
    // block and the byte after it there is the LF that ends it.
    void ForEach(std::int64_t first, std::int64_t count,
                 const std::function<void(const LineText&, bool lfFollows)>& fn) const;
    // The same for every line, except that a run of the block is handed to
    // onRun whole: its bytes as they stand in the block, the line ends of its
    // lines included (the last line's too, unless the block ends without
    // one), and how many lines they hold.
    void ForEachSpan(const std::function<void(const LineText&, bool lfFollows)>& onLine,
                     const std::function<void(std::string_view bytes, std::int64_t lines)>& onRun) const;
    // The count lines from index on give way to texts; index + count must not
    // pass Size(). Replace(Size(), 0, texts) appends.
    void Replace(std::int64_t index, std::int64_t count, std::span<const LineText> texts);

    // Whether the tree is as every operation leaves it: each node's line count
    // is its children's sum, all leaves lie at one depth, no node holds more
    // than its limit, an inner node below the root holds at least its minimum
    // (so the depth stays logarithmic), every entry is an offset into the
    // block below the limit or names a text of its leaf's own, and every run
    // lies in the block, starts where a line starts and ends after a line end
    // (or at the block's end). Fails with a message naming the fault.
    // Looks at the nodes only, not at the texts of the lines.
    Status CheckInvariants() const;
    // The same, and every run holds as many lines as it counts: linear in the
    // size of the block, for tests.
    Status CheckRunCounts() const;

    struct Node;
    using NodePtr = std::shared_ptr<const Node>;

    // Where the line last looked for in a run starts: edits and shows come to
    // the same run again and again, and a line further on is looked for from
    // there. A run is known by where it starts and its size (its lines follow
    // from its bytes), so the memo holds for every node of that run.
    struct RunMemo {
        const char* base = nullptr;
        std::size_t bytes = 0;
        std::int64_t line = 0;
        const char* at = nullptr;
    };

private:
    std::string_view block_;
    Layout layout_;
    NodePtr root_;
    mutable RunMemo memo_;
};
