// The line store behind a text buffer: an ordered list of immutable line texts
// whose copies share structure, so that undo snapshots of a large file are cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A line's text is a view into a shared, immutable block of bytes that it keeps
// alive: a loaded file is one block for all its lines, and the texts an edit
// builds share one new block. Lines live in chunks of at most kMaxChunk such
// views; an index holds the chunks and where each one starts. Neither a block,
// a chunk nor an index is changed once built: an edit builds a new chunk and a
// new index and keeps the rest, so copying a list costs one reference, a copy
// never sees the original's later edits, and no edit copies an untouched text.
class LineList {
public:
    LineList() = default;
    explicit LineList(std::vector<std::string> lines);
    // Lines that are views into block; every view must lie inside *block.
    LineList(std::shared_ptr<const std::string> block, std::span<const std::string_view> lines);

    std::int64_t Size() const;
    // The text of the line at index, 0 <= index < Size(); valid until the list
    // changes or goes away.
    std::string_view At(std::int64_t index) const;
    // Calls fn with the text of each of count lines from first on, in order; the
    // range must lie inside the list.
    void ForEach(std::int64_t first, std::int64_t count,
                 const std::function<void(std::string_view)>& fn) const;

    // The line at index, 0 <= index < Size(), gets a new text.
    void Set(std::int64_t index, std::string text);
    // The count lines from index on give way to texts, in order; index + count
    // must not pass Size(). Replace(Size(), 0, texts) appends.
    void Replace(std::int64_t index, std::int64_t count, std::vector<std::string> texts);

private:
    // The pointer shares ownership of the block it points into (an aliasing
    // shared_ptr), so one line costs a pointer, a reference and a size.
    struct Line {
        std::shared_ptr<const char> data;
        std::size_t size = 0;

        std::string_view Text() const { return {data.get(), size}; }
    };
    using Chunk = std::vector<Line>;

    struct Index {
        std::vector<std::shared_ptr<const Chunk>> chunks;  // none empty
        // starts[k] is the index of chunk k's first line; the last entry is the size.
        std::vector<std::int64_t> starts{0};
    };

    // A rebuilt chunk that outgrows this is cut into nearly equal parts, so no
    // chunk of a list with several chunks holds fewer than half of it: the
    // buffer's edits never remove lines. FIXME: a caller that does remove many
    // lines can leave small chunks behind; merge neighbours then.
    static constexpr std::size_t kMaxChunk = 1024;

    static Chunk packLines(std::vector<std::string> texts);
    static Line viewLine(const std::shared_ptr<const std::string>& block, std::string_view text);
    std::size_t chunkOf(std::int64_t index) const;
    static void appendChunks(std::vector<std::shared_ptr<const Chunk>>& out, Chunk lines);
    void build(std::vector<std::shared_ptr<const Chunk>> chunks);
    static void recountFrom(Index& index, std::size_t firstChunk);

    std::shared_ptr<const Index> index_;  // null for the empty list
};
