// The bytes of a buffer's journal: how its records are framed, written and
// read back, and how the buffer is rebuilt from them.
//
// A journal is a header followed by records; every number is little-endian.
//
//   header   "LINEDJNL" (8 bytes), the format's version (u32, now 2), 0 (u32)
//   record   kind (u32), 0 (u32), payload length (u64), payload,
//            checksum (u64): XXH3-64 of the record's first 16 bytes and its payload
//
// Records are only ever appended, so a sudden end (a kill, a crash, a power
// cut) can only leave the last one cut short or garbled: the first record
// whose length runs past the end of the file or whose checksum fails ends the
// journal, and it and whatever follows it are dropped (a torn tail). Each
// change reaches the journal whole before the command that made it says so,
// so a torn record is never one that was acknowledged. After the last record
// the file may hold zeros, space made ahead for records to come: they end the
// journal as its end does.
//
// The records, in order:
//   'P' path     the buffer's absolute path (always first)
//   then the text the changes start from, one of:
//   'B' block    the file's bytes as loaded, cut into lines as a load cuts them
//   'H' hashed   size (u64) and XXH3-64 (u64) of the file's bytes as loaded:
//                for a large file, whose journal relies on the file still
//                holding those bytes
//   'C' copied   size (u64) and XXH3-64 (u64) of the file's bytes as loaded,
//                and the path of a copy of them in the state folder: for a
//                large file, whose journal relies on the copy (and on the
//                file, should the copy be gone)
//   'L' lines    the buffer's lines: count (u64), then each one's length (u64)
//                and bytes
//   then the changes, each the buffer operation that made it, with its arguments:
//   'A' append   text
//   'I' insert   line, col (i64), text
//   'D' delete   line, col, length (i64)
//   'R' replace  line, col, length (i64), text
//   'U' undo, 'E' redo (no payload)
//   and, between them, the marks of saves:
//   'S' saving   size (u64) and XXH3-64 (u64) of the text a save is about to
//                write: a journal that ends with it (its save went on to
//                write the file, and the editor ended before the journal
//                went) needs nothing when the file holds that text
//
// Version 1 is the same without 'C' and 'S'; it is read too (an editor that
// knows version 1 alone leaves version 2 alone). A reader meets a version
// it does not know and leaves the journal alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "editor/change_listener.h"
#include "editor/text_editor.h"

namespace journal {

constexpr std::string_view kMagic = "LINEDJNL";
constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kHeaderSize = 16;
// The head of a record: kind, a zero, the payload's length.
constexpr std::size_t kRecordHeadSize = 16;
constexpr std::size_t kChecksumSize = 8;

enum class Kind : std::uint32_t {
    Path = 'P',
    Block = 'B',
    Hashed = 'H',
    Copied = 'C',
    Lines = 'L',
    Append = 'A',
    Insert = 'I',
    Delete = 'D',
    Replace = 'R',
    Undo = 'U',
    Redo = 'E',
    Saving = 'S',
};

// The header of a new journal.
std::string Header(std::uint32_t version = kVersion);

// The head of a record of kind with a payload of payloadSize bytes.
std::string RecordHead(Kind kind, std::uint64_t payloadSize);

// A whole record: head, payload, checksum.
std::string Record(Kind kind, std::string_view payload);

// The record of a change as the buffer told it, and the same appended to out.
std::string ChangeRecord(const Change& change);
void AppendChangeRecord(std::string& out, const Change& change);

// The payload of a hashed base: the size and hash of the loaded bytes.
std::string HashedPayload(std::string_view loaded);
std::string HashedPayload(std::uint64_t size, std::uint64_t hash);
// The payload of a copied base: the same, and the path of the copy.
std::string CopiedPayload(std::uint64_t size, std::uint64_t hash, std::string_view copy);

// Bytes known by their size and hash (XXH3-64), as a hashed base and the
// mark of a save hold them.
struct Fingerprint {
    std::uint64_t size = 0;
    std::uint64_t hash = 0;
    bool operator==(const Fingerprint&) const = default;
};

// The mark of a save about to write bytes of that fingerprint.
std::string SavingRecord(const Fingerprint& text);

// Little-endian numbers appended to a payload.
void PutU64(std::string& out, std::uint64_t value);

// A change read back, owning its text.
struct StoredChange {
    Change::Kind kind = Change::Kind::Append;
    std::int64_t line = 0;
    std::int64_t col = 0;
    std::int64_t length = 0;
    std::string text;
};

enum class BaseKind { None, Block, Hashed, Copied, Lines };

// What a journal holds, read back.
struct Contents {
    std::string path;  // empty when the path record is missing or torn
    BaseKind base = BaseKind::None;
    std::string block;               // Block
    std::uint64_t size = 0;          // Hashed, Copied
    std::uint64_t hash = 0;          // Hashed, Copied
    std::string copy;                // Copied: the copy's path
    std::vector<std::string> lines;  // Lines
    std::vector<StoredChange> changes;
    // The text a save was writing, when the journal ends with its mark: no
    // change came after it.
    std::optional<Fingerprint> saving;
    bool torn = false;  // a torn tail was dropped
};

// Reads a journal. Fails with "not a journal" when the header is not there,
// and with "journal version {}" for a version this editor does not know; a
// record that is cut short or fails its checksum ends it (Contents::torn),
// and so does a record that makes no sense where it stands.
Result<Contents> Read(std::string_view bytes);

// Reads only the path of a journal from its first bytes (at least the header
// and the path record); empty when they do not hold it.
std::string PathOf(std::string_view head);

// The buffer the journal describes: its base, then every change in order.
// A hashed base reads the file at the journal's path, which must still hold
// the bytes it had; a copied base reads the copy, or that file when the copy
// no longer holds them. Fails, with a message for a log, when the base is missing,
// when the file no longer matches, or when a change cannot be made again.
Result<std::unique_ptr<TextEditor>> Rebuild(const Contents& contents);

}  // namespace journal
