// One open file held in memory: its lines, its modified flag and its undo history.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "editor/line_list.h"

class TextEditor {
public:
    // A buffer for the file at path (absolute, cleaned) holding a copy of lines.
    // Buffers move but do not copy: each owns its history.
    TextEditor(std::string path, std::vector<std::string> lines, bool modified);
    // A buffer whose lines are views into content, which it shares instead of
    // copying; every view must lie inside *content.
    TextEditor(std::string path, std::shared_ptr<const std::string> content,
               std::span<const std::string_view> lines, bool modified);

    const std::string& Path() const;
    // The last element of the path: the file's name.
    std::string Name() const;
    // A copy of every line.
    std::vector<std::string> Lines() const;
    // Every line, each but the last followed by one LF: the file as it is saved.
    std::string Text() const;
    std::int64_t LineCount() const;
    bool IsModified() const;
    void SetModified(bool value);

    // Lines start to end, both included; end 0 means the last line. An empty
    // buffer yields no lines for any range. Fails with "起始行越界: %d" or "结束行越界: %d".
    Result<std::vector<std::string>> Show(std::int64_t start, std::int64_t end) const;
    // Calls fn with the text of each line Show(start, end) would give, in order,
    // without copying them; the text is valid during the call only. Fails as
    // Show does, before calling fn at all.
    Status ForEachLine(std::int64_t start, std::int64_t end,
                       const std::function<void(std::string_view)>& fn) const;

    // Undoable edits. Columns count code points; each byte that is not valid
    // UTF-8 counts as one. Failures leave lines, history and flag untouched.
    void Append(std::string_view text);
    Status Insert(std::int64_t line, std::int64_t col, std::string_view text);
    Status Delete(std::int64_t line, std::int64_t col, std::int64_t length);
    Status Replace(std::int64_t line, std::int64_t col, std::int64_t length, std::string_view text);

    // Fail with "没有可撤销的操作" / "没有可重做的操作" when there is nothing to take back or redo.
    Status Undo();
    Status Redo();

private:
    // Whether a position may stand just after a line's last code point, as an
    // insertion may and a deletion may not.
    enum class LineEnd { Allowed, Excluded };

    // One undo step: the whole line list just before and just after an edit.
    // The lists share their chunks with the buffer, so a record costs little
    // more than the chunks the edit rebuilt.
    struct EditCommand {
        std::string description;
        LineList before;
        LineList after;
    };

    // The lines a range of Show covers: the index of the first and their count.
    struct LineSpan {
        std::int64_t firstIdx = 0;
        std::int64_t count = 0;
    };

    // --- Line store access; nothing else touches lines_ ---
    std::int64_t lineCount() const;
    std::string_view lineAt(std::int64_t lineIdx) const;
    void forEachLine(std::int64_t firstIdx, std::int64_t count,
                     const std::function<void(std::string_view)>& fn) const;
    std::vector<std::string> copyLines(std::int64_t firstIdx, std::int64_t count) const;
    void setLine(std::int64_t lineIdx, std::string text);
    void replaceLines(std::int64_t lineIdx, std::int64_t count, std::vector<std::string> texts);

    Result<LineSpan> showSpan(std::int64_t start, std::int64_t end) const;
    Status ensureLinePosition(std::int64_t line, std::int64_t col, LineEnd lineEnd) const;
    Status insertSpan(std::int64_t line, std::int64_t col, std::string_view text);
    Status deleteSpan(std::int64_t line, std::int64_t col, std::int64_t length);
    Status execute(std::string desc, const std::function<Status()>& mutate);

    std::string path_;
    LineList lines_;
    bool modified_;
    std::vector<std::unique_ptr<const EditCommand>> undoStack_;
    std::vector<std::unique_ptr<const EditCommand>> redoStack_;
};
