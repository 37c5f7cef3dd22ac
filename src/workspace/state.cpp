#include "workspace/state.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/file_read.h"
#include "store/locked_file.h"
#include "base/path.h"
#include "base/utf8.h"

namespace {

// --- Writing ---

// Appends text as a JSON string. Besides what JSON requires, <, > and & and
// the two Unicode line separators are escaped so the file is safe to embed,
// and a byte that is not valid UTF-8 becomes U+FFFD: the file is always UTF-8.
void appendQuoted(std::string& out, std::string_view text) {
    static constexpr char hexDigits[] = "0123456789abcdef";
    auto appendEscape = [&out](unsigned code) {
        out.append("\\u00");
        out.push_back(hexDigits[code >> 4]);
        out.push_back(hexDigits[code & 0xF]);
    };
    out.push_back('"');
    for (std::size_t byteOffset = 0; byteOffset < text.size();) {
        auto byte = static_cast<unsigned char>(text[byteOffset]);
        if (byte < 0x80) {
            switch (byte) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            case '<': case '>': case '&': appendEscape(byte); break;
            default:
                if (byte < 0x20)
                    appendEscape(byte);
                else
                    out.push_back(static_cast<char>(byte));
            }
            ++byteOffset;
            continue;
        }
        auto unit = utf8::DecodeAt(text, byteOffset);
        if (!unit.valid)
            out.append("\\ufffd");
        else if (unit.codePoint == 0x2028)
            out.append("\\u2028");
        else if (unit.codePoint == 0x2029)
            out.append("\\u2029");
        else
            out.append(text.substr(byteOffset, unit.length));
        byteOffset += unit.length;
    }
    out.push_back('"');
}

// --- Reading ---

// What the next value of the document is read into.
enum class Slot {
    Top,             // the whole document
    Editors,         // "editors"
    Active,          // "active"
    Logging,         // "logging"
    EditorEntry,     // an element of "editors"
    LoggingEntry,    // an element of "logging"
    EditorPath,      // "path" of an editor
    EditorModified,  // "modified" of an editor
    Ignored,         // the value of a member with another key
};

// The containers the reader is inside of, innermost last. Ignored values
// are not framed; skipDepth_ counts their nesting instead.
enum class Frame { State, EditorList, Editor, LoggingList };

enum class ValueType { Null, Boolean, Number, String, Object, Array };

std::string_view typeName(ValueType type) {
    switch (type) {
    case ValueType::Null: return "null";
    case ValueType::Boolean: return "a boolean";
    case ValueType::Number: return "a number";
    case ValueType::String: return "a string";
    case ValueType::Object: return "an object";
    case ValueType::Array: return "an array";
    }
    return "a value";
}

// Keys match their fields without regard to case.
bool keyIs(std::string_view key, std::string_view field) {
    return utf8::Lower(key) == field;
}

// Fills a WorkspaceState straight from the parser's events, so that no
// document tree is built, members are taken in the order they appear (the
// last of several spellings of a key wins), and nesting inside ignored
// members costs a counter, not a stack.
class StateReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    WorkspaceState& State() { return state_; }
    const std::string& ErrorMessage() const { return error_; }

    bool null() override { return scalar(ValueType::Null, nullptr, false); }
    bool boolean(bool value) override { return scalar(ValueType::Boolean, nullptr, value); }
    bool number_integer(number_integer_t) override { return scalar(ValueType::Number, nullptr, false); }
    bool number_unsigned(number_unsigned_t) override { return scalar(ValueType::Number, nullptr, false); }
    bool number_float(number_float_t, const string_t&) override {
        return scalar(ValueType::Number, nullptr, false);
    }
    bool string(string_t& value) override { return scalar(ValueType::String, &value, false); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(ValueType::Object); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(ValueType::Array); }
    bool end_array() override { return close(); }

    bool key(string_t& key) override {
        if (skipDepth_ > 0)
            return true;
        if (frames_.back() == Frame::State)
            keySlot_ = keyIs(key, "editors")   ? Slot::Editors
                       : keyIs(key, "active")  ? Slot::Active
                       : keyIs(key, "logging") ? Slot::Logging
                                               : Slot::Ignored;
        else
            keySlot_ = keyIs(key, "path")       ? Slot::EditorPath
                       : keyIs(key, "modified") ? Slot::EditorModified
                                                : Slot::Ignored;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) override {
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string_view message = failure.what();
        if (message.starts_with('[')) {
            if (auto end = message.find("] "); end != std::string_view::npos)
                message.remove_prefix(end + 2);
        }
        return fail(std::string(message));
    }

private:
    Slot currentSlot() const {
        if (frames_.empty())
            return Slot::Top;
        switch (frames_.back()) {
        case Frame::EditorList: return Slot::EditorEntry;
        case Frame::LoggingList: return Slot::LoggingEntry;
        case Frame::State:
        case Frame::Editor: break;
        }
        return keySlot_;
    }

    bool open(ValueType type) {
        if (skipDepth_ > 0) {
            ++skipDepth_;
            return true;
        }
        auto slot = currentSlot();
        if (slot == Slot::Ignored) {
            skipDepth_ = 1;
            return true;
        }
        if (type == ValueType::Object && slot == Slot::Top) {
            frames_.push_back(Frame::State);
        } else if (type == ValueType::Array && slot == Slot::Editors) {
            state_.Editors.clear();
            frames_.push_back(Frame::EditorList);
        } else if (type == ValueType::Array && slot == Slot::Logging) {
            state_.Logging.clear();
            frames_.push_back(Frame::LoggingList);
        } else if (type == ValueType::Object && slot == Slot::EditorEntry) {
            state_.Editors.emplace_back();
            frames_.push_back(Frame::Editor);
        } else {
            return mismatch(slot, type);
        }
        return true;
    }

    bool close() {
        if (skipDepth_ > 0)
            --skipDepth_;
        else
            frames_.pop_back();
        return true;
    }

    // A null leaves its field empty (and an entry that is null, an empty entry).
    bool scalar(ValueType type, string_t* text, bool flag) {
        if (skipDepth_ > 0)
            return true;
        auto slot = currentSlot();
        const bool isNull = type == ValueType::Null;
        switch (slot) {
        case Slot::Top:
            if (!isNull)
                return mismatch(slot, type);
            break;
        case Slot::Editors:
            if (!isNull)
                return mismatch(slot, type);
            state_.Editors.clear();
            break;
        case Slot::Logging:
            if (!isNull)
                return mismatch(slot, type);
            state_.Logging.clear();
            break;
        case Slot::EditorEntry:
            if (!isNull)
                return mismatch(slot, type);
            state_.Editors.emplace_back();
            break;
        case Slot::Active:
        case Slot::LoggingEntry:
        case Slot::EditorPath: {
            if (!isNull && type != ValueType::String)
                return mismatch(slot, type);
            std::string value = isNull ? std::string() : std::move(*text);
            if (slot == Slot::Active)
                state_.Active = std::move(value);
            else if (slot == Slot::LoggingEntry)
                state_.Logging.push_back(std::move(value));
            else
                state_.Editors.back().Path = std::move(value);
            break;
        }
        case Slot::EditorModified:
            if (!isNull && type != ValueType::Boolean)
                return mismatch(slot, type);
            state_.Editors.back().Modified = !isNull && flag;
            break;
        case Slot::Ignored:
            break;
        }
        return true;
    }

    bool mismatch(Slot slot, ValueType type) {
        std::string_view wanted;
        switch (slot) {
        case Slot::Top: wanted = "the workspace state must be an object or null"; break;
        case Slot::Editors: wanted = "\"editors\" must be an array or null"; break;
        case Slot::Active: wanted = "\"active\" must be a string or null"; break;
        case Slot::Logging: wanted = "\"logging\" must be an array or null"; break;
        case Slot::EditorEntry: wanted = "an entry of \"editors\" must be an object or null"; break;
        case Slot::LoggingEntry: wanted = "an entry of \"logging\" must be a string or null"; break;
        case Slot::EditorPath: wanted = "\"path\" must be a string or null"; break;
        case Slot::EditorModified: wanted = "\"modified\" must be true, false or null"; break;
        case Slot::Ignored: break;
        }
        return fail(fmt::format("{}, not {}", wanted, typeName(type)));
    }

    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    WorkspaceState state_;
    std::vector<Frame> frames_;
    Slot keySlot_ = Slot::Ignored;
    std::size_t skipDepth_ = 0;
    std::string error_;
};

}  // namespace

// --- The state file ---

StateKeeper::StateKeeper(const std::string& baseDir) : path_(path::Join(baseDir, ".editor_workspace")) {}

Status StateKeeper::Save(const WorkspaceState& state) const {
    // In place, so the file keeps its inode, under a lock, so two editors ending
    // together never mix their texts.
    return fileio::RewriteFile(path_, EncodeState(state), 0644);
}

Result<WorkspaceState> StateKeeper::Load() const {
    TRY_ASSIGN(const auto text, fileio::ReadFile(path_, {.sharedLock = true}));
    return DecodeState(text);
}

// --- Text form ---

std::string EncodeState(const WorkspaceState& state) {
    std::string out = "{\n  \"editors\": ";
    if (state.Editors.empty()) {
        out.append("null");
    } else {
        out.append("[\n");
        for (std::size_t i = 0; i < state.Editors.size(); ++i) {
            out.append("    {\n      \"path\": ");
            appendQuoted(out, state.Editors[i].Path);
            out.append(",\n      \"modified\": ");
            out.append(state.Editors[i].Modified ? "true" : "false");
            out.append(i + 1 < state.Editors.size() ? "\n    },\n" : "\n    }\n");
        }
        out.append("  ]");
    }
    out.append(",\n  \"active\": ");
    appendQuoted(out, state.Active);
    out.append(",\n  \"logging\": ");
    if (state.Logging.empty()) {
        out.append("[]");
    } else {
        out.append("[\n");
        for (std::size_t i = 0; i < state.Logging.size(); ++i) {
            out.append("    ");
            appendQuoted(out, state.Logging[i]);
            out.append(i + 1 < state.Logging.size() ? ",\n" : "\n");
        }
        out.append("  ]");
    }
    out.append("\n}");
    return out;
}

Result<WorkspaceState> DecodeState(std::string_view text) {
    // The parser would skip a byte-order mark silently; the file must not have one.
    if (text.starts_with("\xEF\xBB\xBF"))
        return Fail("parse error at line 1, column 1: unexpected byte-order mark; expected a JSON value");

    StateReader reader;
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    } catch (const nlohmann::json::exception& failure) {
        // The event-driven parser reports through parse_error; this is a safety net.
        return Fail(failure.what());
    }
    if (!parsed)
        return Fail(reader.ErrorMessage().empty() ? std::string("invalid workspace state")
                                                  : reader.ErrorMessage());
    return std::move(reader.State());
}
