#include "editor/text_editor.h"

#include "base/path.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

namespace {

// Cuts a text to be inserted into the pieces that become its lines, as CutLine
// cuts them, keeping the empty ones: k line ends always give k + 1 pieces.
std::vector<std::string_view> splitKeepingEmptyPieces(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (;;) {
        auto cut = CutLine(text);
        pieces.push_back(cut.line);
        if (cut.next == std::string_view::npos)
            return pieces;
        text.remove_prefix(cut.next);
    }
}

// The lines a paste puts in whole share one block: one allocation for them all.
std::vector<LineText> packLines(std::span<const std::string_view> texts) {
    std::vector<LineText> lines;
    lines.reserve(texts.size());
    if (texts.size() == 1) {
        lines.push_back(LineText::Own(std::string(texts.front())));
        return lines;
    }
    std::size_t total = 0;
    for (auto text : texts)
        total += text.size();
    auto block = std::make_shared<std::string>();
    block->reserve(total);
    for (auto text : texts)
        block->append(text);
    std::string_view rest = *block;
    std::shared_ptr<const void> owner = std::move(block);
    for (auto text : texts) {
        lines.push_back(LineText::Shared(owner, rest.substr(0, text.size())));
        rest.remove_prefix(text.size());
    }
    return lines;
}

// Makes sure the next push_back cannot fail.
template <class T>
void roomForOneMore(std::vector<T>& stack) {
    if (stack.size() == stack.capacity())
        stack.reserve(std::max<std::size_t>(16, stack.capacity() * 2));
}

std::vector<std::string_view> viewsOf(const std::vector<std::string>& lines) {
    return std::vector<std::string_view>(lines.begin(), lines.end());
}

}  // namespace

namespace {

LineStore::Layout storeLayout(const TextLayout& layout) {
    return {.offsetLimit = layout.blockOffsetLimit, .runBytes = layout.runBytes};
}

}  // namespace

TextEditor::TextEditor(std::string path, std::vector<std::string> lines, bool modified, TextLayout layout)
    : path_(std::move(path)), layout_(layout), lines_(storeLayout(layout)), modified_(modified) {
    lines_.Replace(0, 0, packLines(viewsOf(lines)));
}

TextEditor::TextEditor(std::string path, std::shared_ptr<const std::string> content, bool modified,
                       TextLayout layout)
    : TextEditor(*FromContent(std::move(path), std::move(content), modified, NeverStop, layout)) {}

Result<TextEditor> TextEditor::FromContent(std::string path, std::shared_ptr<const std::string> content,
                                           bool modified, const StopCheck& checkStop, TextLayout layout) {
    std::string_view bytes = *content;
    return FromBytes(std::move(path), bytes, std::move(content), modified, checkStop, layout);
}

Result<TextEditor> TextEditor::FromBytes(std::string path, std::string_view bytes, std::shared_ptr<const void> owner,
                                         bool modified, const StopCheck& checkStop, TextLayout layout,
                                         const BlockReader& reader) {
    TRY_ASSIGN(auto lines, LineStore::FromBlock(bytes, checkStop, storeLayout(layout), reader));
    return TextEditor(std::move(path), std::move(owner), std::move(lines), modified, layout);
}

std::uint64_t TextEditor::MemoryFor(std::uint64_t size, TextLayout layout) {
    return LineStore::MemoryFor(size, storeLayout(layout));
}

TextEditor::TextEditor(std::string path, std::shared_ptr<const void> owner, LineStore lines, bool modified,
                       TextLayout layout)
    : block_(std::move(owner)), path_(std::move(path)), layout_(layout), lines_(std::move(lines)),
      modified_(modified) {}

// --- Accessors ---

const std::string& TextEditor::Path() const {
    return path_;
}

std::string TextEditor::Name() const {
    return path::Base(path_);
}

std::vector<std::string> TextEditor::Lines() const {
    return copyLines(0, lineCount());
}

// Measured first, so that a file of any size is built in one allocation.
std::string TextEditor::Text() const {
    std::size_t size = 0;
    ForEachChunk([&](std::string_view chunk) { size += chunk.size(); });
    std::string text;
    text.reserve(size);
    ForEachChunk([&](std::string_view chunk) { text.append(chunk); });
    return text;
}

// Lines still as read are handed out with the LF that follows them in the
// file's block, and neighbours in memory go out as one piece, so that an
// unchanged stretch of the file is one large piece: a run of the file that
// no edit has reached goes out as it stands, unless a CR LF line end in it
// must become an LF.
void TextEditor::ForEachChunk(const std::function<void(std::string_view)>& fn) const {
    static constexpr std::string_view kLineEnd = "\n";
    const char* start = nullptr;
    std::size_t size = 0;
    auto add = [&](std::string_view piece) {
        if (piece.empty())
            return;
        if (start != nullptr && start + size == piece.data()) {
            size += piece.size();
            return;
        }
        if (size > 0)
            fn({start, size});
        start = piece.data();
        size = piece.size();
    };
    const auto count = lineCount();
    std::int64_t lineIdx = 0;
    auto onLine = [&](const LineText& line, bool lfFollows) {
        bool last = ++lineIdx == count;
        if (line.IsFlat() && lfFollows && !last) {
            add({line.Flat().data(), line.Flat().size() + 1});
            return;
        }
        line.ForEachPiece(add);
        if (!last)
            add(kLineEnd);
    };
    lines_.ForEachSpan(onLine, [&](std::string_view run, std::int64_t lines) {
        if (std::memchr(run.data(), '\r', run.size()) != nullptr) {
            for (std::int64_t i = 0; i < lines; ++i) {
                auto cut = CutLine(run);
                onLine(LineText::View(cut.line), cut.next == cut.line.size() + 1);
                run.remove_prefix(cut.next == std::string_view::npos ? run.size() : cut.next);
            }
            return;
        }
        lineIdx += lines;
        const bool last = lineIdx == count;
        if (last && run.back() == '\n')
            run.remove_suffix(1);
        add(run);
        if (!last && run.back() != '\n')
            add(kLineEnd);
    });
    if (size > 0)
        fn({start, size});
}

std::int64_t TextEditor::LineCount() const {
    return lineCount();
}

bool TextEditor::IsModified() const {
    return modified_;
}

void TextEditor::SetModified(bool value) {
    modified_ = value;
}

Result<std::vector<std::string>> TextEditor::Show(std::int64_t start, std::int64_t end) const {
    TRY_ASSIGN(auto span, showSpan(start, end));

    return copyLines(span.firstIdx, span.count);
}

Status TextEditor::ForEachLine(std::int64_t start, std::int64_t end,
                               const std::function<void(std::string_view)>& fn) const {
    TRY_ASSIGN(auto span, showSpan(start, end));

    forEachLine(span.firstIdx, span.count, fn);
    return {};
}

Status TextEditor::ForEachLinePiece(std::int64_t start, std::int64_t end,
                                    const std::function<void(std::string_view, bool)>& fn) const {
    TRY_ASSIGN(auto span, showSpan(start, end));

    lines_.ForEach(span.firstIdx, span.count, [&](const LineText& line, bool) {
        if (line.IsFlat()) {
            fn(line.Flat(), true);
            return;
        }
        line.ForEachPiece([&](std::string_view piece) { fn(piece, false); });
        fn({}, true);
    });
    return {};
}

// end 0 stands for the last line; an empty buffer covers no lines for any range.
Result<TextEditor::LineSpan> TextEditor::showSpan(std::int64_t start, std::int64_t end) const {
    auto count = lineCount();
    if (count == 0)
        return LineSpan{};
    if (start < 1 || start > count)
        return Fail(fmt::format("起始行越界: {}", start));
    if (end == 0)
        end = count;
    if (end < start || end > count)
        return Fail(fmt::format("结束行越界: {}", end));
    return LineSpan{start - 1, end - start + 1};
}

// --- Line store access ---

std::int64_t TextEditor::lineCount() const {
    return lines_.Size();
}

LineText TextEditor::lineAt(std::int64_t lineIdx) const {
    return lines_.At(lineIdx);
}

// A long line held in pieces is joined for the call.
void TextEditor::forEachLine(std::int64_t firstIdx, std::int64_t count,
                             const std::function<void(std::string_view)>& fn) const {
    lines_.ForEach(firstIdx, count, [&](const LineText& line, bool) {
        if (line.IsFlat())
            fn(line.Flat());
        else
            fn(line.Copy());
    });
}

std::vector<std::string> TextEditor::copyLines(std::int64_t firstIdx, std::int64_t count) const {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    lines_.ForEach(firstIdx, count, [&](const LineText& line, bool) { out.push_back(line.Copy()); });
    return out;
}

void TextEditor::replaceLines(std::int64_t lineIdx, std::int64_t count, std::vector<LineText> texts) {
    UndoRecord record;
    record.index = lineIdx;
    record.removed.reserve(static_cast<std::size_t>(count));
    lines_.ForEach(lineIdx, count, [&](const LineText& line, bool) { record.removed.push_back(line); });
    record.inserted = texts;
    lines_.Replace(lineIdx, count, texts);
    pending_ = std::move(record);
}

// --- Positions and the two edit primitives ---

Status TextEditor::ensureLinePosition(std::int64_t line, std::int64_t col, LineEnd lineEnd) const {
    auto count = lineCount();
    if (count == 0) {
        if (lineEnd == LineEnd::Allowed && line == 1 && col == 1)
            return {};
        return Fail("空文件只能在1:1位置插入");
    }
    if (line < 1 || line > count)
        return Fail(fmt::format("行号越界: {}", line));
    auto lineLen = lineAt(line - 1).Units();
    auto maxCol = lineEnd == LineEnd::Allowed ? lineLen + 1 : lineLen;
    if (col < 1 || col > maxCol)
        return Fail(fmt::format("列号越界: {}", col));
    return {};
}

// An empty buffer takes an insertion at 1:1 as if it held one empty line.
Status TextEditor::insertSpan(std::int64_t line, std::int64_t col, std::string_view text) {
    TRY(ensureLinePosition(line, col, LineEnd::Allowed));
    spliceSpan(line - 1, col, 0, text);
    return {};
}

Status TextEditor::ensureDeletable(std::int64_t line, std::int64_t col, std::int64_t length) const {
    TRY(ensureLinePosition(line, col, LineEnd::Excluded));
    if (length < 1)
        return Fail("删除长度必须大于0");
    // Written so that no length up to INT64_MAX can overflow.
    if (length > lineAt(line - 1).Units() - col + 1)
        return Fail("删除长度超出行尾");
    return {};
}

Status TextEditor::deleteSpan(std::int64_t line, std::int64_t col, std::int64_t length) {
    TRY(ensureDeletable(line, col, length));
    spliceSpan(line - 1, col, length, {});
    return {};
}

// The span is cut out of the line as it is, and the text goes where it was: a
// deletion and then an insertion at col could find col elsewhere, or gone, when
// the bytes on the span's two sides join into one character (one cut short
// before it, its rest after it).
void TextEditor::spliceSpan(std::int64_t lineIdx, std::int64_t col, std::int64_t length, std::string_view text) {
    bool hasTarget = lineCount() > 0;
    LineText target = hasTarget ? lineAt(lineIdx) : LineText();
    auto pieces = splitKeepingEmptyPieces(text);

    std::vector<LineText> texts;
    if (pieces.size() == 1) {
        texts.push_back(target.Splice(col, length, text, layout_.longLineBytes));
    } else {
        // The line is cut around the span: its left part ends the first piece's
        // line, its right part the last piece's; the pieces between are lines of
        // their own.
        auto between = std::span(pieces).subspan(1, pieces.size() - 2);
        texts.reserve(pieces.size());
        texts.push_back(target.Splice(col, target.Units() - col + 1, pieces.front(), layout_.longLineBytes));
        auto middle = packLines(between);
        texts.insert(texts.end(), middle.begin(), middle.end());
        texts.push_back(target.Splice(1, col - 1 + length, pieces.back(), layout_.longLineBytes));
    }
    replaceLines(lineIdx, hasTarget ? 1 : 0, std::move(texts));
}

// --- Undoable edits ---

// Records what a successful mutation changed as one undo step. A failed
// mutation has changed nothing, so there is nothing to put back; nor has one
// that runs out of memory, since the store changes only once its new state is
// complete. The room for the record is made before the mutation, so that
// nothing can fail once the lines have changed.
Status TextEditor::execute(const std::function<Status()>& mutate) {
    // However the edit ends, its pending record lets go of the texts it holds.
    struct ClearPending {
        UndoRecord& pending;
        ~ClearPending() { pending = UndoRecord{}; }
    } clearPending{pending_};
    roomForOneMore(undoStack_);
    auto record = std::make_unique<UndoRecord>();
    TRY(mutate());

    *record = std::move(pending_);
    undoStack_.push_back(std::move(record));
    redoStack_.clear();
    modified_ = true;
    return {};
}

void TextEditor::Append(std::string_view text) {
    announce({.kind = Change::Kind::Append, .text = text});
    (void)execute([&]() -> Status {
        replaceLines(lineCount(), 0, packLines(splitKeepingEmptyPieces(text)));
        return {};
    });
    tell({.kind = Change::Kind::Append, .text = text});
}

Status TextEditor::Insert(std::int64_t line, std::int64_t col, std::string_view text) {
    TRY(ensureLinePosition(line, col, LineEnd::Allowed));
    announce({.kind = Change::Kind::Insert, .line = line, .col = col, .text = text});
    TRY(execute([&] { return insertSpan(line, col, text); }));
    tell({.kind = Change::Kind::Insert, .line = line, .col = col, .text = text});
    return {};
}

Status TextEditor::Delete(std::int64_t line, std::int64_t col, std::int64_t length) {
    TRY(ensureDeletable(line, col, length));
    announce({.kind = Change::Kind::Delete, .line = line, .col = col, .length = length, .text = {}});
    TRY(execute([&] { return deleteSpan(line, col, length); }));
    tell({.kind = Change::Kind::Delete, .line = line, .col = col, .length = length, .text = {}});
    return {};
}

// One splice of the line as it is: all tests come first, so the step succeeds
// or fails whole.
Status TextEditor::Replace(std::int64_t line, std::int64_t col, std::int64_t length, std::string_view text) {
    TRY(ensureDeletable(line, col, length));
    announce({.kind = Change::Kind::Replace, .line = line, .col = col, .length = length, .text = text});
    TRY(execute([&]() -> Status {
        TRY(ensureDeletable(line, col, length));
        spliceSpan(line - 1, col, length, text);
        return {};
    }));
    tell({.kind = Change::Kind::Replace, .line = line, .col = col, .length = length, .text = text});
    return {};
}

Status TextEditor::Undo() {
    if (undoStack_.empty())
        return Fail("没有可撤销的操作");
    announce({.kind = Change::Kind::Undo, .text = {}});
    TRY(replay(undoStack_, redoStack_, &UndoRecord::inserted, &UndoRecord::removed, "没有可撤销的操作"));
    tell({.kind = Change::Kind::Undo, .text = {}});
    return {};
}

Status TextEditor::Redo() {
    if (redoStack_.empty())
        return Fail("没有可重做的操作");
    announce({.kind = Change::Kind::Redo, .text = {}});
    TRY(replay(redoStack_, undoStack_, &UndoRecord::removed, &UndoRecord::inserted, "没有可重做的操作"));
    tell({.kind = Change::Kind::Redo, .text = {}});
    return {};
}

void TextEditor::Listen(ChangeListener* listener) {
    listener_ = listener;
}

void TextEditor::announce(const Change& change) const {
    if (listener_ != nullptr)
        listener_->Coming(*this, change);
}

void TextEditor::tell(const Change& change) const {
    if (listener_ != nullptr)
        listener_->Changed(*this, change);
}

Status TextEditor::replay(History& from, History& to, std::vector<LineText> UndoRecord::*present,
                          std::vector<LineText> UndoRecord::*wanted, const char* emptyMessage) {
    if (from.empty())
        return Fail(emptyMessage);

    roomForOneMore(to);
    const auto& last = *from.back();
    lines_.Replace(last.index, static_cast<std::int64_t>((last.*present).size()), last.*wanted);
    to.push_back(std::move(from.back()));
    from.pop_back();
    modified_ = true;
    return {};
}

Status TextEditor::ForEachLineAfter(Change::Kind kind, const std::function<void(std::string_view)>& fn) const {
    const bool undo = kind == Change::Kind::Undo;
    const History& from = undo ? undoStack_ : redoStack_;
    if (from.empty())
        return Fail(undo ? "没有可撤销的操作" : "没有可重做的操作");

    const auto& last = *from.back();
    const auto& present = undo ? last.inserted : last.removed;
    const auto& wanted = undo ? last.removed : last.inserted;
    const auto after = last.index + static_cast<std::int64_t>(present.size());
    forEachLine(0, last.index, fn);
    for (const auto& line : wanted) {
        if (line.IsFlat())
            fn(line.Flat());
        else
            fn(line.Copy());
    }
    forEachLine(after, lineCount() - after, fn);
    return {};
}

// --- Invariants ---

Status TextEditor::CheckInvariants() const {
    TRY(lines_.CheckRunCounts());
    Status lineChecked;
    std::int64_t lineIdx = 0;
    lines_.ForEach(0, lineCount(), [&](const LineText& line, bool) {
        if (lineChecked)
            if (auto checked = line.CheckInvariants(layout_.longLineBytes); !checked)
                lineChecked = Fail(fmt::format("line {}: {}", lineIdx + 1, checked.error().message));
        ++lineIdx;
    });
    return lineChecked;
}
