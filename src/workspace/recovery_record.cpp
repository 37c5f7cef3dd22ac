#include "workspace/recovery_record.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/decimal.h"
#include "base/file_read.h"
#include "base/locked_file.h"
#include "base/path.h"

namespace {

constexpr std::string_view kRecordName = "recovery-files";
// Where the recovery files that could not stand beside their files are.
constexpr std::string_view kRecoveredFolder = "recovered";

// The bytes of the record: one entry after another, each ended by a NUL byte
// (a path may hold any other byte). An entry is
//
//   "2;" STATE KIND ";" SECONDS ";" LENGTH ";" FIRST SECOND
//
// STATE "n" (not named yet) or "y"; KIND "r" (FIRST the recovery file) or
// "u" (FIRST a notice); SECONDS when it was recorded; LENGTH the bytes of
// FIRST; SECOND the file it belongs to. An entry of an older editor is the
// recovery file's path alone, which starts with "/".
constexpr std::string_view kEntryTag = "2;";

std::string encode(const RecoveryEntry& entry) {
    const bool isFile = !entry.recoveryFile.empty();
    const std::string& first = isFile ? entry.recoveryFile : entry.notice;
    std::string bytes = fmt::format("{}{}{};{};{};", kEntryTag, entry.named ? 'y' : 'n', isFile ? 'r' : 'u',
                                    entry.recordedAt, first.size());
    bytes += first;
    bytes += entry.file;
    bytes.push_back('\0');
    return bytes;
}

// The number before the next ';' of rest, which is consumed with it.
std::optional<std::int64_t> takeNumber(std::string_view& rest) {
    const auto end = rest.find(';');
    if (end == std::string_view::npos || end == 0)
        return std::nullopt;
    auto number = parseDecimal(rest.substr(0, end));
    if (!number || *number < 0)
        return std::nullopt;
    rest.remove_prefix(end + 1);
    return *number;
}

// The file a recovery file of an older editor belongs to, from its name
// (NAME.save, NAME.save.N beside it); not known for one in the state folder.
std::string fileFromName(const std::string& recoveryFile, const std::string& recovered) {
    if (path::Dir(recoveryFile) == recovered)
        return {};
    std::string_view name = recoveryFile;
    if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot + 1 < name.size() &&
                                    std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(),
                                                [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        name = name.substr(0, dot);
    if (!name.ends_with(".save"))
        return {};
    return std::string(name.substr(0, name.size() - 5));
}

std::optional<RecoveryEntry> decode(std::string_view piece, const std::string& recovered) {
    if (piece.starts_with('/')) {
        RecoveryEntry entry{.recoveryFile = std::string(piece)};
        entry.file = fileFromName(entry.recoveryFile, recovered);
        return entry;
    }
    if (!piece.starts_with(kEntryTag) || piece.size() < kEntryTag.size() + 3)
        return std::nullopt;
    piece.remove_prefix(kEntryTag.size());
    const char state = piece[0];
    const char kind = piece[1];
    if ((state != 'n' && state != 'y') || (kind != 'r' && kind != 'u') || piece[2] != ';')
        return std::nullopt;
    piece.remove_prefix(3);
    auto seconds = takeNumber(piece);
    auto length = takeNumber(piece);
    if (!seconds || !length || static_cast<std::uint64_t>(*length) > piece.size() || *length == 0)
        return std::nullopt;
    const auto size = static_cast<std::size_t>(*length);
    RecoveryEntry entry{.file = std::string(piece.substr(size)), .recordedAt = *seconds, .named = state == 'y'};
    (kind == 'r' ? entry.recoveryFile : entry.notice) = std::string(piece.substr(0, size));
    return entry;
}

std::vector<RecoveryEntry> decodeAll(std::string_view bytes, const std::string& recovered) {
    std::vector<RecoveryEntry> entries;
    // A last entry without its end was cut short: it is not whole.
    for (auto end = bytes.find('\0'); end != std::string_view::npos; end = bytes.find('\0')) {
        if (auto entry = decode(bytes.substr(0, end), recovered))
            entries.push_back(std::move(*entry));
        bytes.remove_prefix(end + 1);
    }
    return entries;
}

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Whether the recovery file of entry is known to be gone: what cannot be
// looked at (a folder not mounted now) stays recorded.
bool gone(const RecoveryEntry& entry) {
    if (entry.recoveryFile.empty())
        return false;
    auto found = fileio::Stat(entry.recoveryFile);
    return !found && found.error().kind == ErrorKind::NotFound;
}

// Changes the record's entries under its lock (fileio::UpdateFile): change
// gets them and says whether it changed them. The record is made when missing.
Status update(const StateFolder& folder, const std::function<bool(std::vector<RecoveryEntry>&)>& change) {
    TRY_ASSIGN(auto record, folder.FileFor(kRecordName));
    const std::string recovered = path::Join(path::Dir(record), kRecoveredFolder);
    return fileio::UpdateFile(record, 0600, [&](std::string_view bytes) -> Result<std::optional<std::string>> {
        auto entries = decodeAll(bytes, recovered);
        if (!change(entries))
            return std::nullopt;
        std::string changed;
        for (const auto& entry : entries)
            changed += encode(entry);
        return changed;
    });
}

Status add(const StateFolder& folder, RecoveryEntry entry) {
    entry.recordedAt = now();
    return update(folder, [&entry](std::vector<RecoveryEntry>& entries) {
        std::erase_if(entries, [&](const RecoveryEntry& old) { return old.SameAs(entry); });
        entries.push_back(entry);
        return true;
    });
}

}  // namespace

std::string RecoveryEntry::Line() const {
    return recoveryFile.empty() ? notice : fmt::format("发现恢复文件: {}", recoveryFile);
}

bool RecoveryEntry::SameAs(const RecoveryEntry& other) const {
    if (!recoveryFile.empty() || !other.recoveryFile.empty())
        return recoveryFile == other.recoveryFile;
    return notice == other.notice && file == other.file;
}

Status RecordRecoveryFile(const StateFolder& folder, const std::string& recoveryFile, const std::string& file) {
    return add(folder, {.recoveryFile = recoveryFile, .file = file});
}

Status RecordNotice(const StateFolder& folder, const std::string& notice, const std::string& file) {
    return add(folder, {.notice = notice, .file = file});
}

Result<std::vector<RecoveryEntry>> ReadRecoveryRecord(const StateFolder& folder) {
    // Looked at as the folder's own file first: another user's is never read.
    TRY_ASSIGN(auto record, folder.Find(kRecordName));
    // Replaced whole, never written in place: read without a lock, it is
    // one content or the next.
    TRY_ASSIGN(auto bytes, fileio::ReadFile(record, {.followLinks = false}));
    return decodeAll(bytes, path::Join(path::Dir(record), kRecoveredFolder));
}

void SetAsideRecoveryRecord(const StateFolder& folder) {
    if (auto dir = folder.Find({}))
        (void)folder.SetAside(path::Join(*dir, kRecordName));
}

Status MarkNamed(const StateFolder& folder, const std::vector<RecoveryEntry>& named) {
    if (auto record = folder.Find(kRecordName); !record && record.error().kind == ErrorKind::NotFound)
        return {};
    return update(folder, [&named](std::vector<RecoveryEntry>& entries) {
        const auto before = entries.size();
        bool changed = false;
        for (auto& entry : entries) {
            const bool told = std::any_of(named.begin(), named.end(),
                                          [&](const RecoveryEntry& one) { return one.SameAs(entry); });
            if (told && !entry.named) {
                entry.named = true;
                changed = true;
            }
        }
        std::erase_if(entries, [](const RecoveryEntry& entry) {
            return (entry.named && entry.recoveryFile.empty()) || gone(entry);
        });
        return changed || entries.size() != before;
    });
}
