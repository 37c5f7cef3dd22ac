// One open file held in memory: its lines, its modified flag and its undo history.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "editor/change_listener.h"
#include "base/stop_check.h"
#include "editor/line_store.h"
#include "editor/line_text.h"

// How a buffer holds its text; tests make lines count as long early, and the
// lines of a loaded file as far apart.
struct TextLayout {
    // A line longer than this many bytes is edited in pieces of at most this
    // size instead of being copied whole.
    std::size_t longLineBytes = 4096;
    // A line of a loaded file is held as a four-byte offset into the file's
    // content while it starts less than this many bytes past the first such
    // line of its leaf in the line store, else as a view of its own.
    std::uint32_t blockOffsetLimit = LineStore::kOffsetLimit;
    // A loaded file is indexed by runs of lines of about this many bytes
    // (LineStore::kRunBytes).
    std::size_t runBytes = LineStore::kRunBytes;
};

// The lines live in a LineStore; a line past the long-line size is held in
// pieces (LineText), and an edit builds new pieces only where it changes the line.
//
// Every operation is strongly exception-safe: when memory runs out (std::bad_alloc)
// during an edit, undo or redo, the lines, the history and the flag are left as
// they were, since the new state is built completely before it replaces the old.
class TextEditor {
public:
    // A buffer for the file at path (absolute, cleaned) holding a copy of lines.
    // Buffers move but do not copy: each owns its history.
    TextEditor(std::string path, std::vector<std::string> lines, bool modified, TextLayout layout = {});
    // A buffer of content as a file is read: cut into lines by CutLine, no line
    // following a final line end. content is shared, not copied.
    TextEditor(std::string path, std::shared_ptr<const std::string> content, bool modified,
               TextLayout layout = {});
    // The same buffer, for content of any size: checkStop is asked now and
    // then while the content is cut into lines, and when it says stop the
    // buffer is given up and its error returned.
    static Result<TextEditor> FromContent(std::string path, std::shared_ptr<const std::string> content,
                                          bool modified, const StopCheck& checkStop, TextLayout layout = {});
    // The same for bytes that owner keeps where they are, unchanged, for as
    // long as it lives (a file's bytes mapped into memory): the buffer shares
    // owner and never copies the bytes. They are scanned as reader hands them
    // out, where one is given (LineStore::FromBlock).
    static Result<TextEditor> FromBytes(std::string path, std::string_view bytes, std::shared_ptr<const void> owner,
                                        bool modified, const StopCheck& checkStop, TextLayout layout = {},
                                        const BlockReader& reader = nullptr);
    // At most how much memory a buffer of content of size bytes takes when it
    // is built (the bytes themselves aside): asked before a file is loaded.
    static std::uint64_t MemoryFor(std::uint64_t size, TextLayout layout = {});

    const std::string& Path() const;
    // The last element of the path: the file's name.
    std::string Name() const;
    // A copy of every line.
    std::vector<std::string> Lines() const;
    // Every line, each but the last followed by one LF: the file as it is saved.
    std::string Text() const;
    // Calls fn with the bytes of Text() in order, in pieces as the buffer holds
    // them (large ones where the lines are still those read from the file),
    // without joining them; each piece is valid during the call only.
    void ForEachChunk(const std::function<void(std::string_view)>& fn) const;
    std::int64_t LineCount() const;
    bool IsModified() const;
    void SetModified(bool value);

    // Lines start to end, both included; end 0 means the last line. An empty
    // buffer yields no lines for any range. Fails with "起始行越界: {}" or "结束行越界: {}".
    Result<std::vector<std::string>> Show(std::int64_t start, std::int64_t end) const;
    // Calls fn with the text of each line Show(start, end) would give, in order,
    // without copying them; the text is valid during the call only. Fails as
    // Show does, before calling fn at all.
    Status ForEachLine(std::int64_t start, std::int64_t end,
                       const std::function<void(std::string_view)>& fn) const;
    // The same lines, none joined: each comes in the pieces the buffer holds
    // it in, in order, lastOfLine true with the last one (a line of nothing
    // is one empty piece). A piece is valid during the call only.
    Status ForEachLinePiece(std::int64_t start, std::int64_t end,
                            const std::function<void(std::string_view piece, bool lastOfLine)>& fn) const;

    // Calls fn with the text of each line the buffer would hold after Undo()
    // (kind Change::Kind::Undo) or Redo() (Change::Kind::Redo), in order,
    // without making it; fails as they would when there is nothing to take
    // back or redo.
    Status ForEachLineAfter(Change::Kind kind, const std::function<void(std::string_view)>& fn) const;

    // Undoable edits. Columns count code points; each byte that is not valid
    // UTF-8 counts as one. Failures leave lines, history and flag untouched.
    void Append(std::string_view text);
    Status Insert(std::int64_t line, std::int64_t col, std::string_view text);
    Status Delete(std::int64_t line, std::int64_t col, std::int64_t length);
    Status Replace(std::int64_t line, std::int64_t col, std::int64_t length, std::string_view text);

    // Fail with "没有可撤销的操作" / "没有可重做的操作" when there is nothing to take back or redo.
    Status Undo();
    Status Redo();

    // From now on every edit, undo and redo that succeeds is told to listener
    // (null: to nobody), which must outlive the buffer or be replaced first.
    void Listen(ChangeListener* listener);

    // Whether the line store and the text of every line keep their invariants
    // (LineStore::CheckInvariants, LineText::CheckInvariants); linear in the
    // size of the buffer, for tests.
    Status CheckInvariants() const;

private:
    // A buffer of bytes whose lines are already cut.
    TextEditor(std::string path, std::shared_ptr<const void> owner, LineStore lines, bool modified,
               TextLayout layout);

    // Whether a position may stand just after a line's last code point, as an
    // insertion may and a deletion may not.
    enum class LineEnd { Allowed, Excluded };

    // One undo step: where the edit changed the lines, the texts it took out
    // and those it put in. The texts are shared with the buffer, never copied,
    // so a record costs little more than the lines the edit built. Undo puts
    // removed back in place of inserted, redo the other way round: since both
    // stacks are strict, each record meets exactly the lines it was made on.
    struct UndoRecord {
        std::int64_t index = 0;
        std::vector<LineText> removed;
        std::vector<LineText> inserted;
    };

    // The lines a range of Show covers: the index of the first and their count.
    struct LineSpan {
        std::int64_t firstIdx = 0;
        std::int64_t count = 0;
    };

    // --- Line store access; nothing else touches lines_ ---
    std::int64_t lineCount() const;
    LineText lineAt(std::int64_t lineIdx) const;
    void forEachLine(std::int64_t firstIdx, std::int64_t count,
                     const std::function<void(std::string_view)>& fn) const;
    std::vector<std::string> copyLines(std::int64_t firstIdx, std::int64_t count) const;
    // The one way an edit changes the lines, once per edit: count lines from
    // lineIdx give way to texts, and that change becomes the record of the
    // running edit. (Undo and redo put a record's texts back through the store
    // directly.)
    void replaceLines(std::int64_t lineIdx, std::int64_t count, std::vector<LineText> texts);

    Result<LineSpan> showSpan(std::int64_t start, std::int64_t end) const;
    Status ensureLinePosition(std::int64_t line, std::int64_t col, LineEnd lineEnd) const;
    // The tests of a deletion (and a replacement): the position, then the length.
    Status ensureDeletable(std::int64_t line, std::int64_t col, std::int64_t length) const;
    Status insertSpan(std::int64_t line, std::int64_t col, std::string_view text);
    Status deleteSpan(std::int64_t line, std::int64_t col, std::int64_t length);
    // Replaces length units from col of a line that passed the tests by text,
    // cut into lines at its line ends.
    void spliceSpan(std::int64_t lineIdx, std::int64_t col, std::int64_t length, std::string_view text);
    Status execute(const std::function<Status()>& mutate);
    using History = std::vector<std::unique_ptr<const UndoRecord>>;
    // Undo and redo: the last record of from puts its texts named by wanted in
    // place of those named by present and moves to to; fails with emptyMessage
    // when from is empty.
    Status replay(History& from, History& to, std::vector<LineText> UndoRecord::*present,
                  std::vector<LineText> UndoRecord::*wanted, const char* emptyMessage);
    // Tells the listener, if any, of a change that has succeeded.
    // The listener hears of a change before it is made (it may throw
    // std::bad_alloc, and then the change is not made) and once it is.
    void announce(const Change& change) const;
    void tell(const Change& change) const;

    std::shared_ptr<const void> block_;  // keeps the file's content alive, which lines_ views
    std::string path_;
    TextLayout layout_;
    LineStore lines_;
    bool modified_;
    UndoRecord pending_;  // what the running edit has changed
    History undoStack_;
    History redoStack_;
    ChangeListener* listener_ = nullptr;
};
