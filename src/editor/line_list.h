// The line store behind a text buffer: an ordered list of immutable line texts
// whose copies share structure, so that undo snapshots of a large file are cheap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Lines live in chunks of at most kMaxChunk shared texts; an index holds the
// chunks and where each one starts. Neither a text, a chunk nor an index is
// changed once built: an edit builds a new chunk and a new index and keeps the
// rest, so copying a list costs one reference and a copy never sees the
// original's later edits.
class LineList {
public:
    LineList() = default;
    // Takes the texts over without copying them.
    explicit LineList(std::vector<std::string> lines);

    std::int64_t Size() const;
    // The text of the line at index, 0 <= index < Size().
    const std::string& At(std::int64_t index) const;
    // Appends count lines from first on to out; the range must lie inside the list.
    void CopyTo(std::int64_t first, std::int64_t count, std::vector<std::string>& out) const;

    // The line at index, 0 <= index < Size(), gets a new text.
    void Set(std::int64_t index, std::string text);
    // The count lines from index on give way to texts, in order; index + count
    // must not pass Size(). Replace(Size(), 0, texts) appends.
    void Replace(std::int64_t index, std::int64_t count, std::vector<std::string> texts);

private:
    using Line = std::shared_ptr<const std::string>;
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

    std::size_t chunkOf(std::int64_t index) const;
    static void appendChunks(std::vector<std::shared_ptr<const Chunk>>& out, Chunk lines);
    static void recountFrom(Index& index, std::size_t firstChunk);

    std::shared_ptr<const Index> index_;  // null for the empty list
};
