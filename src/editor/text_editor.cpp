#include "editor/text_editor.h"

#include "base/path.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <utility>

namespace {

// Cuts a text to be inserted into the pieces that become its lines: a CR LF
// pair or a lone LF ends a piece, a lone CR stays inside one, and k line ends
// always give k + 1 pieces, empty ones included.
std::vector<std::string> splitWithKeep(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (auto lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', start)) {
        auto end = lf > start && text[lf - 1] == '\r' ? lf - 1 : lf;
        pieces.emplace_back(text.substr(start, end - start));
        start = lf + 1;
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

// The text of one line cut at column col. The halves are slices of the line's
// own bytes, so a byte that is not valid UTF-8 keeps its value on either side.
Result<std::pair<std::string_view, std::string_view>> splitLineAtColumn(std::string_view lineText,
                                                                        std::int64_t col) {
    auto byteOffset = utf8::ByteOffsetOfColumn(lineText, col);
    if (!byteOffset)
        return Fail(fmt::format("列号越界: {}", col));
    return std::pair{lineText.substr(0, *byteOffset), lineText.substr(*byteOffset)};
}

}  // namespace

TextEditor::TextEditor(std::string path, std::vector<std::string> lines, bool modified)
    : path_(std::move(path)), lines_(std::move(lines)), modified_(modified) {}

TextEditor::TextEditor(std::string path, std::shared_ptr<const std::string> content,
                       std::span<const std::string_view> lines, bool modified)
    : path_(std::move(path)), lines_(std::move(content), lines), modified_(modified) {}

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
    auto count = lineCount();
    std::size_t size = count > 0 ? static_cast<std::size_t>(count - 1) : 0;
    forEachLine(0, count, [&](std::string_view line) { size += line.size(); });
    std::string text;
    text.reserve(size);
    bool first = true;
    forEachLine(0, count, [&](std::string_view line) {
        if (!first)
            text.push_back('\n');
        text.append(line);
        first = false;
    });
    return text;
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
    auto span = showSpan(start, end);
    if (!span)
        return std::unexpected(span.error());

    return copyLines(span->firstIdx, span->count);
}

Status TextEditor::ForEachLine(std::int64_t start, std::int64_t end,
                               const std::function<void(std::string_view)>& fn) const {
    auto span = showSpan(start, end);
    if (!span)
        return std::unexpected(span.error());

    forEachLine(span->firstIdx, span->count, fn);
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

std::string_view TextEditor::lineAt(std::int64_t lineIdx) const {
    return lines_.At(lineIdx);
}

void TextEditor::forEachLine(std::int64_t firstIdx, std::int64_t count,
                             const std::function<void(std::string_view)>& fn) const {
    lines_.ForEach(firstIdx, count, fn);
}

std::vector<std::string> TextEditor::copyLines(std::int64_t firstIdx, std::int64_t count) const {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    forEachLine(firstIdx, count, [&](std::string_view line) { out.emplace_back(line); });
    return out;
}

void TextEditor::setLine(std::int64_t lineIdx, std::string text) {
    lines_.Set(lineIdx, std::move(text));
}

void TextEditor::replaceLines(std::int64_t lineIdx, std::int64_t count, std::vector<std::string> texts) {
    lines_.Replace(lineIdx, count, std::move(texts));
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
    auto lineLen = utf8::CodePointCount(lineAt(line - 1));
    auto maxCol = lineEnd == LineEnd::Allowed ? lineLen + 1 : lineLen;
    if (col < 1 || col > maxCol)
        return Fail(fmt::format("列号越界: {}", col));
    return {};
}

// An empty buffer takes an insertion at 1:1 as if it held one empty line.
Status TextEditor::insertSpan(std::int64_t line, std::int64_t col, std::string_view text) {
    if (auto admitted = ensureLinePosition(line, col, LineEnd::Allowed); !admitted)
        return admitted;
    auto lineIdx = line - 1;
    bool hasTarget = lineCount() > 0;
    std::string_view target = hasTarget ? lineAt(lineIdx) : std::string_view();
    auto halves = splitLineAtColumn(target, col);
    if (!halves)
        return std::unexpected(halves.error());
    auto [left, right] = *halves;
    auto pieces = splitWithKeep(text);
    pieces.front().insert(0, left);
    pieces.back().append(right);

    if (hasTarget && pieces.size() == 1)
        setLine(lineIdx, std::move(pieces.front()));
    else
        replaceLines(lineIdx, hasTarget ? 1 : 0, std::move(pieces));
    return {};
}

Status TextEditor::deleteSpan(std::int64_t line, std::int64_t col, std::int64_t length) {
    if (auto admitted = ensureLinePosition(line, col, LineEnd::Excluded); !admitted)
        return admitted;
    if (length < 1)
        return Fail("删除长度必须大于0");
    std::string_view lineText = lineAt(line - 1);
    // Written so that no length up to INT64_MAX can overflow.
    if (length > utf8::CodePointCount(lineText) - col + 1)
        return Fail("删除长度超出行尾");
    auto startByte = *utf8::ByteOffsetOfColumn(lineText, col);
    auto endByte = startByte + *utf8::ByteOffsetOfColumn(lineText.substr(startByte), length + 1);

    std::string newLine;
    newLine.reserve(lineText.size() - (endByte - startByte));
    newLine.append(lineText.substr(0, startByte)).append(lineText.substr(endByte));
    setLine(line - 1, std::move(newLine));
    return {};
}

// --- Undoable edits ---

// Records the lists before and after a successful mutation as one undo step. A
// failed mutation has changed nothing, so there is nothing to put back.
Status TextEditor::execute(std::string desc, const std::function<Status()>& mutate) {
    LineList before = lines_;
    if (auto done = mutate(); !done)
        return done;

    auto cmd = std::make_unique<const EditCommand>(EditCommand{std::move(desc), std::move(before), lines_});
    undoStack_.push_back(std::move(cmd));
    redoStack_.clear();
    modified_ = true;
    return {};
}

void TextEditor::Append(std::string_view text) {
    (void)execute("append", [&]() -> Status {
        replaceLines(lineCount(), 0, splitWithKeep(text));
        return {};
    });
}

Status TextEditor::Insert(std::int64_t line, std::int64_t col, std::string_view text) {
    return execute("insert", [&] { return insertSpan(line, col, text); });
}

Status TextEditor::Delete(std::int64_t line, std::int64_t col, std::int64_t length) {
    return execute("delete", [&] { return deleteSpan(line, col, length); });
}

// The deletion admits only spans that end within the line, so the insertion
// that follows always finds its column and the step succeeds or fails whole.
Status TextEditor::Replace(std::int64_t line, std::int64_t col, std::int64_t length, std::string_view text) {
    return execute("replace", [&] {
        if (auto deleted = deleteSpan(line, col, length); !deleted)
            return deleted;
        return insertSpan(line, col, text);
    });
}

Status TextEditor::Undo() {
    if (undoStack_.empty())
        return Fail("没有可撤销的操作");

    auto last = std::move(undoStack_.back());
    undoStack_.pop_back();
    lines_ = last->before;
    redoStack_.push_back(std::move(last));
    modified_ = true;
    return {};
}

Status TextEditor::Redo() {
    if (redoStack_.empty())
        return Fail("没有可重做的操作");

    auto last = std::move(redoStack_.back());
    redoStack_.pop_back();
    lines_ = last->after;
    undoStack_.push_back(std::move(last));
    modified_ = true;
    return {};
}
