/*
 * Builds and parses the byte layout of a buffer's journal, and rebuilds a TextEditor from what was
 * parsed. Writers append little-endian numbers into std::string, and appendRecord frames each
 * record with a head and a trailing checksum. Read walks the records in a fixed order: header,
 * path record, one base record, then changes and save marks. It stops at the first record that is
 * cut short, fails its checksum or makes no sense, and flags the result as torn. Rebuild then
 * loads the base through fromBase and replays every StoredChange in order through redo.
 */
#include "workspace/journal_format.h"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include <fmt/format.h>

#include "base/checksum.h"
#include "store/loaded_file.h"

namespace journal {

// --- Writing ---

void PutU64(std::string& out, std::uint64_t value) {
    // Writes the low byte first: 0x0102 becomes 02 01 followed by six zero bytes, which getU64
    // reassembles.
    for (int byte = 0; byte < 8; ++byte)
        out.push_back(static_cast<char>((value >> (8 * byte)) & 0xFF));
}

namespace {

// Same as PutU64 over 4 bytes, the width of a record's kind and of the header's version.
void putU32(std::string& out, std::uint32_t value) {
    for (int byte = 0; byte < 4; ++byte)
        out.push_back(static_cast<char>((value >> (8 * byte)) & 0xFF));
}

// Stores the two's-complement bit pattern, so -1 becomes eight 0xFF bytes and PayloadReader::I64
// casts it back to -1.
void putI64(std::string& out, std::int64_t value) {
    PutU64(out, static_cast<std::uint64_t>(value));
}

}  // namespace

// The version lands right after the magic, at offset 8, where checkHeader reads it; the trailing
// zero fills the header to kHeaderSize.
std::string Header(std::uint32_t version) {
    std::string out(kMagic);
    putU32(out, version);
    putU32(out, 0);
    return out;
}

namespace {

// The second word is always 0, and nextRecord rejects any record whose second word is not 0.
void appendRecordHead(std::string& out, Kind kind, std::uint64_t payloadSize) {
    putU32(out, static_cast<std::uint32_t>(kind));
    putU32(out, 0);
    PutU64(out, payloadSize);
}

}  // namespace

// A head alone is not a whole record: the payload must follow it, then a checksum over head and
// payload, before Read accepts it.
std::string RecordHead(Kind kind, std::uint64_t payloadSize) {
    std::string out;
    appendRecordHead(out, kind, payloadSize);
    return out;
}

namespace {

// A record of numbers, then text, appended to out.
void appendRecord(std::string& out, Kind kind, std::initializer_list<std::int64_t> numbers, std::string_view text) {
    // The record's start offset, so the checksum covers only this record and not bytes already in
    // out.
    const std::size_t start = out.size();
    const std::size_t payloadSize = 8 * numbers.size() + text.size();
    out.reserve(start + kRecordHeadSize + payloadSize + kChecksumSize);
    appendRecordHead(out, kind, payloadSize);
    for (auto number : numbers)
        putI64(out, number);
    out.append(text);
    // Hashes the 16-byte head plus the payload (34 bytes in the Insert example) and appends the
    // result as the record's last 8 bytes.
    PutU64(out, checksum::Of(std::string_view(out).substr(start)));
}

}  // namespace

std::string Record(Kind kind, std::string_view payload) {
    std::string out;
    appendRecord(out, kind, {}, payload);
    return out;
}

// Numbers go in the order line, col, length, which is the order readChange reads them; only the
// text has no length, so it always comes last.
void AppendChangeRecord(std::string& out, const Change& change) {
    switch (change.kind) {
    case Change::Kind::Append:
        return appendRecord(out, Kind::Append, {}, change.text);
    case Change::Kind::Insert:
        return appendRecord(out, Kind::Insert, {change.line, change.col}, change.text);
    case Change::Kind::Delete:
        return appendRecord(out, Kind::Delete, {change.line, change.col, change.length}, {});
    case Change::Kind::Replace:
        return appendRecord(out, Kind::Replace, {change.line, change.col, change.length}, change.text);
    case Change::Kind::Undo:
        return appendRecord(out, Kind::Undo, {}, {});
    case Change::Kind::Redo:
        return appendRecord(out, Kind::Redo, {}, {});
    }
}

std::string ChangeRecord(const Change& change) {
    std::string out;
    AppendChangeRecord(out, change);
    return out;
}

// A 16-byte payload, exactly what readBase's Hashed case demands through Done.
std::string HashedPayload(std::string_view loaded) {
    return HashedPayload(loaded.size(), checksum::Of(loaded));
}

std::string HashedPayload(std::uint64_t size, std::uint64_t hash) {
    std::string payload;
    PutU64(payload, size);
    PutU64(payload, hash);
    return payload;
}

// The copy's path carries no length of its own: readBase takes it with Rest, so it must end the
// payload, and an empty path is rejected there.
std::string CopiedPayload(std::uint64_t size, std::uint64_t hash, std::string_view copy) {
    return HashedPayload(size, hash).append(copy);
}

// The casts only pass the unsigned size and hash through appendRecord's signed numbers; the bit
// pattern is unchanged, and Read reads both back with U64.
std::string SavingRecord(const Fingerprint& text) {
    std::string out;
    appendRecord(out, Kind::Saving, {static_cast<std::int64_t>(text.size), static_cast<std::int64_t>(text.hash)}, {});
    return out;
}

// --- Reading ---

namespace {

// Needs at least 8 bytes; it walks from byte 7 down so that byte 0 ends up lowest.
std::uint64_t getU64(std::string_view bytes) {
    std::uint64_t value = 0;
    for (int byte = 7; byte >= 0; --byte)
        value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(byte)]);
    return value;
}

// Needs at least 4 bytes; little-endian like getU64.
std::uint32_t getU32(std::string_view bytes) {
    std::uint32_t value = 0;
    for (int byte = 3; byte >= 0; --byte)
        value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(byte)]);
    return value;
}

// Takes numbers and texts off the front of a payload; ok turns false, for
// good, once one runs past its end.
class PayloadReader {
public:
    // The reader only views the payload, so the record's bytes must outlive it.
    explicit PayloadReader(std::string_view payload) : rest_(payload) {}

    // On a short payload this returns 0 and consumes nothing; callers must check Ok or Done before
    // trusting any value.
    std::uint64_t U64() {
        if (rest_.size() < 8) {
            ok_ = false;
            return 0;
        }
        auto value = getU64(rest_);
        rest_.remove_prefix(8);
        return value;
    }
    std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
    // A garbage size larger than what is left fails here instead of reading past the payload.
    std::string_view Bytes(std::uint64_t size) {
        if (rest_.size() < size) {
            ok_ = false;
            return {};
        }
        auto taken = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return taken;
    }
    // Never fails; it returns an empty view when nothing is left, so an empty text is valid.
    std::string_view Rest() {
        auto taken = rest_;
        rest_ = {};
        return taken;
    }
    // Nothing asked for ran past the end.
    bool Ok() const { return ok_; }
    // Every byte used, and none missing.
    bool Done() const { return ok_ && rest_.empty(); }

private:
    std::string_view rest_;
    bool ok_ = true;
};

// The payload views the bytes handed to nextRecord and stays valid only while they do.
struct RawRecord {
    std::uint32_t kind = 0;
    std::string_view payload;
};

// The record at the front of bytes, which then moves past it; nothing when
// it is cut short or fails its checksum.
std::optional<RawRecord> nextRecord(std::string_view& bytes) {
    // Fewer than 16 bytes cannot even hold a head.
    if (bytes.size() < kRecordHeadSize)
        return std::nullopt;
    const std::uint32_t kind = getU32(bytes);
    const std::uint64_t length = getU64(bytes.substr(8));
    // Checks length against the space after the head before adding anything, so a huge garbage
    // length cannot overflow. For example, with 40 bytes left and length 20, 24 bytes follow the
    // head, 4 remain after the payload, and that is fewer than kChecksumSize.
    if (getU32(bytes.substr(4)) != 0 || length > bytes.size() - kRecordHeadSize ||
        bytes.size() - kRecordHeadSize - length < kChecksumSize)
        return std::nullopt;
    const auto framed = bytes.substr(0, kRecordHeadSize + length);
    if (checksum::Of(framed) != getU64(bytes.substr(framed.size())))
        return std::nullopt;
    // Bytes advance only past a whole, verified record; on failure they stay where they were.
    bytes.remove_prefix(framed.size() + kChecksumSize);
    return RawRecord{kind, framed.substr(kRecordHeadSize)};
}

// A base record read into contents; false when its payload makes no sense.
bool readBase(const RawRecord& record, Contents& contents) {
    // Some cases set base before the payload is validated, so Read resets base when this returns
    // false.
    PayloadReader payload(record.payload);
    switch (static_cast<Kind>(record.kind)) {
    case Kind::Block:
        contents.base = BaseKind::Block;
        contents.block = payload.Rest();
        return true;
    case Kind::Hashed:
        contents.base = BaseKind::Hashed;
        contents.size = payload.U64();
        contents.hash = payload.U64();
        // Done rather than Ok: trailing bytes after the size and hash also reject the record.
        return payload.Done();
    case Kind::Copied:
        contents.base = BaseKind::Copied;
        contents.size = payload.U64();
        contents.hash = payload.U64();
        contents.copy = payload.Rest();
        // Ok rather than Done, because Rest has already consumed everything.
        return payload.Ok() && !contents.copy.empty();
    case Kind::Lines: {
        contents.base = BaseKind::Lines;
        const std::uint64_t count = payload.U64();
        // Each line takes at least its length's 8 bytes: a count beyond that is garbage.
        if (count > record.payload.size() / 8)
            return false;
        contents.lines.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            // If the length read fails, it yields 0 and Bytes(0) succeeds, but Ok is already
            // false, so the check below still catches it.
            auto line = payload.Bytes(payload.U64());
            if (!payload.Ok())
                return false;
            contents.lines.emplace_back(line);
        }
        return payload.Done();
    }
    default:
        return false;
    }
}

// A change record read; nothing when it is not one or makes no sense.
std::optional<StoredChange> readChange(const RawRecord& record) {
    // Done after the switch rejects payloads short of their numbers and leftover bytes on Delete,
    // Undo and Redo. A 20-byte Delete payload, for example, fails on its third I64.
    PayloadReader payload(record.payload);
    StoredChange change;
    switch (static_cast<Kind>(record.kind)) {
    case Kind::Append:
        change.kind = Change::Kind::Append;
        change.text = payload.Rest();
        break;
    case Kind::Insert:
        change.kind = Change::Kind::Insert;
        change.line = payload.I64();
        change.col = payload.I64();
        change.text = payload.Rest();
        break;
    case Kind::Delete:
        change.kind = Change::Kind::Delete;
        change.line = payload.I64();
        change.col = payload.I64();
        change.length = payload.I64();
        break;
    case Kind::Replace:
        change.kind = Change::Kind::Replace;
        change.line = payload.I64();
        change.col = payload.I64();
        change.length = payload.I64();
        change.text = payload.Rest();
        break;
    case Kind::Undo:
        change.kind = Change::Kind::Undo;
        break;
    case Kind::Redo:
        change.kind = Change::Kind::Redo;
        break;
    default:
        return std::nullopt;
    }
    if (!payload.Done())
        return std::nullopt;
    return change;
}

// The version is read only after the size check guarantees 16 bytes. Both kVersion and 1 are
// accepted; any other version fails.
Status checkHeader(std::string_view bytes) {
    if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic)
        return Fail("not a journal");
    if (auto version = getU32(bytes.substr(8)); version != kVersion && version != 1)
        return Fail(fmt::format("journal version {}", version));
    return {};
}

}  // namespace

// A bad header is an error; anything wrong after it still returns Contents, flagged as torn.
Result<Contents> Read(std::string_view bytes) {
    TRY(checkHeader(bytes));

    Contents contents;
    bytes.remove_prefix(kHeaderSize);
    auto path = nextRecord(bytes);
    if (!path || static_cast<Kind>(path->kind) != Kind::Path) {
        contents.torn = true;
        return contents;
    }
    contents.path = path->payload;
    auto base = nextRecord(bytes);
    if (!base || !readBase(*base, contents)) {
        contents.base = BaseKind::None;
        contents.torn = true;
        return contents;
    }
    // Earlier changes are kept even when a later record is torn.
    while (!bytes.empty()) {
        if (std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == 0; }))
            break;  // space made ahead, never written
        auto record = nextRecord(bytes);
        // A Saving record whose payload is not exactly 16 bytes falls through to readChange, which
        // has no Saving case, so the journal is marked torn.
        if (record && static_cast<Kind>(record->kind) == Kind::Saving) {
            PayloadReader payload(record->payload);
            // A braced list evaluates left to right, so size is read before hash.
            Fingerprint text{payload.U64(), payload.U64()};
            if (payload.Done()) {
                // Several marks in a row leave only the last one.
                contents.saving = text;
                continue;
            }
        }
        std::optional<StoredChange> change;
        if (record)
            change = readChange(*record);
        if (!change) {
            contents.torn = true;
            break;
        }
        contents.changes.push_back(std::move(*change));
        // Any change after a save mark clears it, so saving is set only when a mark ends the
        // journal.
        contents.saving.reset();
    }
    return contents;
}

// Needs only the header and the path record to be whole; anything after them is ignored.
std::string PathOf(std::string_view head) {
    if (!checkHeader(head))
        return {};
    head.remove_prefix(kHeaderSize);
    auto path = nextRecord(head);
    if (!path || static_cast<Kind>(path->kind) != Kind::Path)
        return {};
    return std::string(path->payload);
}

// --- Rebuilding ---

namespace {

std::unique_ptr<TextEditor> fromBlock(const std::string& path, std::string block) {
    return std::make_unique<TextEditor>(path, std::make_shared<const std::string>(std::move(block)), true);
}

// A buffer for the file at path from the first of sources that still holds
// the bytes the journal's base names (their size and hash).
Result<std::unique_ptr<TextEditor>> fromHeldBytes(const Contents& contents, std::initializer_list<std::string> sources) {
    // Starts as the mismatch message. A source that fails to load replaces it, so the error
    // returned is the latest load failure, or the mismatch when every source loaded but none
    // matched.
    Error failed = Fail(fmt::format("{}: not the file the changes were made to", contents.path)).error();
    for (const auto& source : sources) {
        auto loaded = fileio::LoadFile(source, {.memoryFor = [](std::uint64_t size) { return TextEditor::MemoryFor(size); }});
        if (!loaded) {
            failed = loaded.error();
            continue;
        }
        const auto bytes = (*loaded)->Bytes();
        // The cheap size comparison runs first, so the hash is skipped when the sizes differ.
        if (bytes.size() != contents.size || checksum::Of(bytes) != contents.hash)
            continue;
        TRY_ASSIGN(auto editor, TextEditor::FromBytes(contents.path, bytes, *loaded, true, NeverStop, {},
                                                      (*loaded)->Reader()));
        return std::make_unique<TextEditor>(std::move(editor));
    }
    return std::unexpected(failed);
}

Result<std::unique_ptr<TextEditor>> fromBase(const Contents& contents) {
    switch (contents.base) {
    case BaseKind::Block:
        return fromBlock(contents.path, contents.block);
    case BaseKind::Lines:
        return std::make_unique<TextEditor>(contents.path, contents.lines, true);
    case BaseKind::Hashed:
        return fromHeldBytes(contents, {contents.path});
    case BaseKind::Copied:
        // The copy is tried before the file at the path.
        return fromHeldBytes(contents, {contents.copy, contents.path});
    case BaseKind::None:
        break;
    }
    return Fail(fmt::format("{}: the journal holds no text to start from", contents.path));
}

// Append cannot fail here; every other kind passes the editor's status on.
Status redo(TextEditor& editor, const StoredChange& change) {
    switch (change.kind) {
    case Change::Kind::Append:
        editor.Append(change.text);
        return {};
    case Change::Kind::Insert:
        return editor.Insert(change.line, change.col, change.text);
    case Change::Kind::Delete:
        return editor.Delete(change.line, change.col, change.length);
    case Change::Kind::Replace:
        return editor.Replace(change.line, change.col, change.length, change.text);
    case Change::Kind::Undo:
        return editor.Undo();
    case Change::Kind::Redo:
        return editor.Redo();
    }
    return {};
}

}  // namespace

Result<std::unique_ptr<TextEditor>> Rebuild(const Contents& contents) {
    TRY_ASSIGN(auto editor, fromBase(contents));
    // Counts from 1, so a failing third change reports "change 3". Replay stops at the first
    // failure, and the partly rebuilt editor is not returned.
    std::size_t number = 0;
    for (const auto& change : contents.changes) {
        ++number;
        if (auto made = redo(*editor, change); !made)
            return Fail(fmt::format("{}: change {}: {}", contents.path, number, made.error().message));
    }
    return editor;
}

}  // namespace journal
