/*
 * Keeps an editable list of lines as views into shared immutable text blocks, grouped into chunks
 * under an index of chunk start positions. Reads find a line's chunk by binary search on those
 * starts and take its offset inside the chunk. Set and Replace copy only the chunks they touch and
 * a new index, then swap index_. packLines, appendChunks, build and recountFrom are the shared
 * path that turns texts into views, views into chunks and chunks into an index.
 */
#include "editor/line_list.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

// Calls cut(from, to) for each part of total items cut into as few parts of at
// most maxPart items as possible, of nearly equal sizes.
template <class Cut>
void cutEvenly(std::size_t total, std::size_t maxPart, Cut cut) {
    if (total == 0)
        return;
    // Example: total 2500, maxPart 1024 gives 3 parts; to is 833, 1666, then 2500, so the sizes
    // are 833, 833 and 834.
    auto parts = (total + maxPart - 1) / maxPart;
    std::size_t from = 0;
    for (std::size_t p = 0; p < parts; ++p) {
        // Multiplying before dividing keeps the sizes within one of each other, and the last part
        // always ends exactly at total.
        auto to = total * (p + 1) / parts;
        cut(from, to);
        from = to;
    }
}

}  // namespace

LineList::LineList(std::vector<std::string> lines) {
    std::vector<std::shared_ptr<const Chunk>> chunks;
    appendChunks(chunks, packLines(std::move(lines)));
    build(std::move(chunks));
}

// The chunks are filled straight from the views: a large file never passes
// through one list of all its lines.
LineList::LineList(std::shared_ptr<const std::string> block, std::span<const std::string_view> lines) {
    std::vector<std::shared_ptr<const Chunk>> chunks;
    // This is the number of parts cutEvenly will produce, so chunks never reallocates.
    chunks.reserve((lines.size() + kMaxChunk - 1) / kMaxChunk);
    cutEvenly(lines.size(), kMaxChunk, [&](std::size_t from, std::size_t to) {
        Chunk chunk;
        chunk.reserve(to - from);
        for (auto i = from; i < to; ++i)
            chunk.push_back(viewLine(block, lines[i]));
        chunks.push_back(std::make_shared<const Chunk>(std::move(chunk)));
    });
    build(std::move(chunks));
}

std::int64_t LineList::Size() const {
    // A null index stands for the empty list; otherwise the last start is the line count.
    return index_ ? index_->starts.back() : 0;
}

std::string_view LineList::At(std::int64_t index) const {
    auto k = chunkOf(index);
    // index minus its chunk's first line gives the position inside that chunk; index_ must exist,
    // so the list must not be empty.
    return (*index_->chunks[k])[static_cast<std::size_t>(index - index_->starts[k])].Text();
}

void LineList::ForEach(std::int64_t first, std::int64_t count,
                       const std::function<void(std::string_view)>& fn) const {
    if (count <= 0)
        return;
    auto k = chunkOf(first);
    // Only the first chunk is entered part-way; each later chunk starts at offset 0.
    auto offset = static_cast<std::size_t>(first - index_->starts[k]);
    auto left = static_cast<std::size_t>(count);
    for (; left > 0; ++k, offset = 0) {
        const Chunk& chunk = *index_->chunks[k];
        // take is the smaller of the lines still wanted and the lines left in this chunk.
        auto take = std::min(left, chunk.size() - offset);
        for (std::size_t i = offset; i < offset + take; ++i)
            fn(chunk[i].Text());
        left -= take;
    }
}

void LineList::Set(std::int64_t index, std::string text) {
    auto k = chunkOf(index);
    // Only this chunk is copied; its other Lines still share their blocks, and the old chunk stays
    // unchanged for copies of the list.
    auto chunk = std::make_shared<Chunk>(*index_->chunks[k]);
    auto block = std::make_shared<const std::string>(std::move(text));
    (*chunk)[static_cast<std::size_t>(index - index_->starts[k])] = viewLine(block, *block);

    // starts are copied unchanged because the line count does not change.
    auto next = std::make_shared<Index>(*index_);
    next->chunks[k] = std::move(chunk);
    index_ = std::move(next);
}

void LineList::Replace(std::int64_t index, std::int64_t count, std::vector<std::string> texts) {
    Chunk added = packLines(std::move(texts));

    // With an empty list, index and count play no part; the texts become the whole list.
    if (Size() == 0) {
        std::vector<std::shared_ptr<const Chunk>> chunks;
        appendChunks(chunks, std::move(added));
        build(std::move(chunks));
        return;
    }

    // The chunks that hold the replaced lines; an insertion at the very end
    // goes into the last chunk.
    const auto& starts = index_->starts;
    auto chunkCount = index_->chunks.size();
    // The min clamps an append at Size() to the last line. For example, with Size 10 and index 10,
    // chunkOf(9) is used.
    auto first = chunkOf(std::min(index, Size() - 1));
    auto last = count > 0 ? chunkOf(index + count - 1) : first;

    Chunk merged;
    // The reserve is the lines of chunks first to last, minus the count removed, plus the added
    // lines.
    merged.reserve(static_cast<std::size_t>(starts[last + 1] - starts[first] - count) + added.size());
    // Positions are counted over the lines of chunks first to last only. [cut, resume) holds the
    // replaced lines.
    auto cut = static_cast<std::size_t>(index - starts[first]);
    auto resume = cut + static_cast<std::size_t>(count);
    std::size_t position = 0;
    for (auto k = first; k <= last; ++k) {
        for (const auto& line : *index_->chunks[k]) {
            // Added lines go in before the line at cut; that line is then kept only if it lies
            // outside [cut, resume).
            if (position == cut)
                std::move(added.begin(), added.end(), std::back_inserter(merged));
            if (position < cut || position >= resume)
                merged.push_back(line);
            ++position;
        }
    }
    if (position == cut)  // appended after the last line of the chunks
        std::move(added.begin(), added.end(), std::back_inserter(merged));

    std::vector<std::shared_ptr<const Chunk>> pieces;
    // merged is empty when every line is removed and none is added; appendChunks then adds no
    // chunk.
    appendChunks(pieces, std::move(merged));
    auto next = std::make_shared<Index>();
    next->chunks.reserve(chunkCount - (last - first + 1) + pieces.size());
    next->chunks.insert(next->chunks.end(), index_->chunks.begin(), index_->chunks.begin() + first);
    next->chunks.insert(next->chunks.end(), std::make_move_iterator(pieces.begin()),
                        std::make_move_iterator(pieces.end()));
    next->chunks.insert(next->chunks.end(), index_->chunks.begin() + last + 1, index_->chunks.end());
    // Entries up to first are still correct; recountFrom rebuilds the rest from the new chunk
    // sizes.
    next->starts.assign(starts.begin(), starts.begin() + first + 1);
    recountFrom(*next, first);
    if (next->chunks.empty())
        index_.reset();
    else
        index_ = std::move(next);
}

// --- Helpers ---

// All the texts share one new block: one allocation for a paste of many lines.
LineList::Chunk LineList::packLines(std::vector<std::string> texts) {
    Chunk lines;
    lines.reserve(texts.size());
    // A single text is moved into its block without being copied.
    if (texts.size() == 1) {
        auto block = std::make_shared<const std::string>(std::move(texts.front()));
        lines.push_back(viewLine(block, *block));
        return lines;
    }
    std::size_t total = 0;
    for (const auto& text : texts)
        total += text.size();
    std::string joined;
    joined.reserve(total);
    for (const auto& text : texts)
        joined.append(text);
    auto block = std::make_shared<const std::string>(std::move(joined));
    std::string_view rest = *block;
    for (const auto& text : texts) {
        // Each view is the next slice of the joined block, as long as its source text.
        lines.push_back(viewLine(block, rest.substr(0, text.size())));
        rest.remove_prefix(text.size());
    }
    return lines;
}

LineList::Line LineList::viewLine(const std::shared_ptr<const std::string>& block, std::string_view text) {
    // The aliasing constructor shares ownership of block while pointing at the line's first byte.
    return Line{std::shared_ptr<const char>(block, text.data()), text.size()};
}

std::size_t LineList::chunkOf(std::int64_t index) const {
    const auto& starts = index_->starts;
    // Example: with starts {0, 800, 1600}, index 800 finds 1600, so chunk 1 is returned. index
    // must be below Size(); at Size() the result is one past the last chunk.
    auto after = std::upper_bound(starts.begin(), starts.end(), index);
    return static_cast<std::size_t>(after - starts.begin() - 1);
}

// Cuts lines into as few chunks as kMaxChunk allows, of nearly equal sizes, so
// that a chunk split by an insertion leaves two half-full chunks with room to grow.
void LineList::appendChunks(std::vector<std::shared_ptr<const Chunk>>& out, Chunk lines) {
    // This keeps every chunk non-empty, as build and chunkOf require.
    if (lines.size() <= kMaxChunk) {
        if (!lines.empty())
            out.push_back(std::make_shared<const Chunk>(std::move(lines)));
        return;
    }
    cutEvenly(lines.size(), kMaxChunk, [&](std::size_t from, std::size_t to) {
        out.push_back(std::make_shared<const Chunk>(std::make_move_iterator(lines.begin() + from),
                                                    std::make_move_iterator(lines.begin() + to)));
    });
}

// The list of the given chunks, none empty.
void LineList::build(std::vector<std::shared_ptr<const Chunk>> chunks) {
    if (chunks.empty()) {
        index_.reset();
        return;
    }
    auto index = std::make_shared<Index>();
    index->chunks = std::move(chunks);
    recountFrom(*index, 0);
    index_ = std::move(index);
}

// starts must hold correct entries up to firstChunk included.
void LineList::recountFrom(Index& index, std::size_t firstChunk) {
    // The resize keeps the entries up to firstChunk and gives room for one entry per chunk plus
    // the size.
    index.starts.resize(index.chunks.size() + 1);
    for (auto k = firstChunk; k < index.chunks.size(); ++k)
        index.starts[k + 1] = index.starts[k] + static_cast<std::int64_t>(index.chunks[k]->size());
}
