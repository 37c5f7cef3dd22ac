#include "editor/line_list.h"

#include <algorithm>
#include <iterator>
#include <utility>

LineList::LineList(std::vector<std::string> lines) {
    if (lines.empty())
        return;
    Chunk all;
    all.reserve(lines.size());
    for (auto& text : lines)
        all.push_back(std::make_shared<const std::string>(std::move(text)));
    auto index = std::make_shared<Index>();
    appendChunks(index->chunks, std::move(all));
    recountFrom(*index, 0);
    index_ = std::move(index);
}

std::int64_t LineList::Size() const {
    return index_ ? index_->starts.back() : 0;
}

const std::string& LineList::At(std::int64_t index) const {
    auto k = chunkOf(index);
    return *(*index_->chunks[k])[static_cast<std::size_t>(index - index_->starts[k])];
}

void LineList::CopyTo(std::int64_t first, std::int64_t count, std::vector<std::string>& out) const {
    if (count <= 0)
        return;
    auto k = chunkOf(first);
    auto offset = static_cast<std::size_t>(first - index_->starts[k]);
    auto left = static_cast<std::size_t>(count);
    for (; left > 0; ++k, offset = 0) {
        const Chunk& chunk = *index_->chunks[k];
        auto take = std::min(left, chunk.size() - offset);
        for (std::size_t i = offset; i < offset + take; ++i)
            out.push_back(*chunk[i]);
        left -= take;
    }
}

void LineList::Set(std::int64_t index, std::string text) {
    auto k = chunkOf(index);
    auto chunk = std::make_shared<Chunk>(*index_->chunks[k]);
    (*chunk)[static_cast<std::size_t>(index - index_->starts[k])] =
        std::make_shared<const std::string>(std::move(text));

    auto next = std::make_shared<Index>(*index_);
    next->chunks[k] = std::move(chunk);
    index_ = std::move(next);
}

void LineList::Replace(std::int64_t index, std::int64_t count, std::vector<std::string> texts) {
    Chunk added;
    added.reserve(texts.size());
    for (auto& text : texts)
        added.push_back(std::make_shared<const std::string>(std::move(text)));

    if (Size() == 0) {
        if (added.empty())
            return;
        auto next = std::make_shared<Index>();
        appendChunks(next->chunks, std::move(added));
        recountFrom(*next, 0);
        index_ = std::move(next);
        return;
    }

    // The chunks that hold the replaced lines; an insertion at the very end
    // goes into the last chunk.
    const auto& starts = index_->starts;
    auto chunkCount = index_->chunks.size();
    auto first = chunkOf(std::min(index, Size() - 1));
    auto last = count > 0 ? chunkOf(index + count - 1) : first;

    Chunk merged;
    merged.reserve(static_cast<std::size_t>(starts[last + 1] - starts[first] - count) + added.size());
    auto cut = static_cast<std::size_t>(index - starts[first]);
    auto resume = cut + static_cast<std::size_t>(count);
    std::size_t position = 0;
    for (auto k = first; k <= last; ++k) {
        for (const auto& line : *index_->chunks[k]) {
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
    appendChunks(pieces, std::move(merged));
    auto next = std::make_shared<Index>();
    next->chunks.reserve(chunkCount - (last - first + 1) + pieces.size());
    next->chunks.insert(next->chunks.end(), index_->chunks.begin(), index_->chunks.begin() + first);
    next->chunks.insert(next->chunks.end(), std::make_move_iterator(pieces.begin()),
                        std::make_move_iterator(pieces.end()));
    next->chunks.insert(next->chunks.end(), index_->chunks.begin() + last + 1, index_->chunks.end());
    next->starts.assign(starts.begin(), starts.begin() + first + 1);
    recountFrom(*next, first);
    if (next->chunks.empty())
        index_.reset();
    else
        index_ = std::move(next);
}

// --- Helpers ---

std::size_t LineList::chunkOf(std::int64_t index) const {
    const auto& starts = index_->starts;
    auto after = std::upper_bound(starts.begin(), starts.end(), index);
    return static_cast<std::size_t>(after - starts.begin() - 1);
}

// Cuts lines into as few chunks as kMaxChunk allows, of nearly equal sizes, so
// that a chunk split by an insertion leaves two half-full chunks with room to grow.
void LineList::appendChunks(std::vector<std::shared_ptr<const Chunk>>& out, Chunk lines) {
    if (lines.empty())
        return;
    auto total = lines.size();
    auto pieces = (total + kMaxChunk - 1) / kMaxChunk;
    if (pieces == 1) {
        out.push_back(std::make_shared<const Chunk>(std::move(lines)));
        return;
    }
    std::size_t from = 0;
    for (std::size_t p = 0; p < pieces; ++p) {
        auto to = total * (p + 1) / pieces;
        out.push_back(std::make_shared<const Chunk>(std::make_move_iterator(lines.begin() + from),
                                                    std::make_move_iterator(lines.begin() + to)));
        from = to;
    }
}

// starts must hold correct entries up to firstChunk included.
void LineList::recountFrom(Index& index, std::size_t firstChunk) {
    index.starts.resize(index.chunks.size() + 1);
    for (auto k = firstChunk; k < index.chunks.size(); ++k)
        index.starts[k + 1] = index.starts[k] + static_cast<std::int64_t>(index.chunks[k]->size());
}
