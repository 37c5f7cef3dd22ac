// A buffer's changes told, as they succeed, to whoever must be able to make
// them again on a buffer of the same text (the journal): in the words of the
// buffer's own operations, so that nothing outside learns how text is stored.
#pragma once

#include <cstdint>
#include <string_view>

class TextEditor;

// One successful change, as the operation that made it was called.
struct Change {
    enum class Kind { Append, Insert, Delete, Replace, Undo, Redo };
    Kind kind = Kind::Append;
    std::int64_t line = 0;    // Insert, Delete, Replace
    std::int64_t col = 0;     // Insert, Delete, Replace
    std::int64_t length = 0;  // Delete, Replace
    std::string_view text;    // Append, Insert, Replace; valid during the call only
};

class ChangeListener {
public:
    virtual ~ChangeListener() = default;
    // Called after each change that succeeded, with the buffer as it is now.
    // It must not throw: the change is made, and the operation has succeeded.
    virtual void Changed(const TextEditor& editor, const Change& change) = 0;
    // Called before each change, once its checks have passed, with the
    // buffer as it is still: whatever Changed will need that can run out of
    // memory is made here. It may throw std::bad_alloc, and the change is
    // then not made (the operation throws it on).
    virtual void Coming(const TextEditor& editor, const Change& change) {
        (void)editor;
        (void)change;
    }
};
