// What a start makes of the journals that editors gone without a word (kill
// -9, a crash, a power cut) left in the state folder: recovery files.
#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/checksum.h"
#include "store/directory.h"
#include "store/file_handle.h"
#include "store/file_read.h"
#include "store/locked_file.h"
#include "base/path.h"
#include "store/system_calls.h"
#include "workspace/journal.h"
#include "workspace/journal_format.h"
#include "workspace/leftovers.h"
#include "workspace/recovery.h"

namespace {

// A journal whose editor is gone, locked by this start so that no other
// start recovers it too.
struct Orphan {
    std::string name;
    fileio::UniqueFd file;
    journal::Contents contents;
};

// Locks the journal entry of the journals folder dir; nothing while its
// editor runs, when another start has taken it meanwhile (it is gone from its
// name), when it is not the user's, or when it cannot be read. A running
// editor never locks its journals: a lock held is another start's, which is
// waited for, so that what it makes of the journal (a recovery file, its
// record) is there before this start names what concerns it.
std::optional<Orphan> takeOrphan(const StateFolder& folder, const std::string& dir, const std::string& entry) {
    if (EditorRuns(folder, entry))
        return std::nullopt;
    const std::string name = path::Join(dir, entry);
    auto taken = fileio::TakeAbandoned(name, fileio::Holder::OnlyAStart);
    if (!taken)
        return std::nullopt;
    auto contents = journal::Read(taken->bytes);
    // A format this editor does not know: left for one that does.
    if (!contents)
        return std::nullopt;
    return Orphan{name, std::move(taken->file), std::move(*contents)};
}

// Whether the regular file at path holds bytes of that fingerprint.
bool fileHolds(const std::string& path, const journal::Fingerprint& text) {
    auto identity = fileio::Identify(path);
    if (!identity || !identity->exists || identity->type != fileio::FileType::Regular ||
        static_cast<std::uint64_t>(identity->size) != text.size)
        return false;
    auto bytes = fileio::ReadFile(path);
    return bytes && bytes->size() == text.size && checksum::Of(*bytes) == text.hash;
}

// The journal goes, and the copy of its file that its base names.
void removeJournal(const Orphan& orphan) {
    (void)sys::Remove(orphan.name);
    if (!orphan.contents.copy.empty())
        (void)sys::Remove(orphan.contents.copy);
}

// One orphan made a recovery file; the line to print, or nothing when it
// went without a word.
std::optional<StartUpLine> recover(const StateFolder& folder, Orphan& orphan) {
    const auto& contents = orphan.contents;
    // Cut short before its first change was whole: no change was acknowledged.
    const bool fromFile = contents.base == journal::BaseKind::Block || contents.base == journal::BaseKind::Hashed ||
                          contents.base == journal::BaseKind::Copied;
    if (contents.path.empty() || contents.base == journal::BaseKind::None || (fromFile && contents.changes.empty())) {
        removeJournal(orphan);
        return std::nullopt;
    }
    // A save that wrote the file and was cut short before the journal went.
    if (contents.saving && fileHolds(contents.path, *contents.saving)) {
        removeJournal(orphan);
        return std::nullopt;
    }
    auto editor = journal::Rebuild(contents);
    if (!editor) {
        // Said once: no start could do better with it.
        (void)folder.SetAside(orphan.name);
        return StartUpLine{fmt::format("无法重建未保存的修改: {}", contents.path), {}, contents.path};
    }
    const std::string text = (*editor)->Text();
    if (FileHolds(contents.path, text)) {
        removeJournal(orphan);
        return std::nullopt;
    }
    return RecoverText(folder, orphan.name, contents.path, text);
}

// The lock files of editors that are gone: no journal names them any more
// as a running editor's.
void sweepLockFiles(const StateFolder& folder) {
    const auto locks = folder.FilesIn(kEditorFolder, kEditorSuffix);
    for (const auto& entryName : locks.names) {
        const std::string name = path::Join(locks.dir, entryName);
        // A shared lock that can be taken: its editor, which held it
        // exclusively, is gone.
        if (auto locked = fileio::LockAtName(name, {.operation = LOCK_SH | LOCK_NB}); locked && *locked)
            (void)sys::Remove(name);
    }
}

// A copy of a file's bytes whose journal is gone (an editor ended between
// naming the one and the other, or between removing them) goes too, once its
// editor is gone: its lock can be taken.
void removeOrphanCopies(const StateFolder& folder) {
    const auto copies = folder.FilesIn(kJournalFolder, kCopySuffix);
    for (const auto& entryName : copies.names) {
        const std::string copy = path::Join(copies.dir, entryName);
        const std::string journal =
            copy.substr(0, copy.size() - kCopySuffix.size()).append(kJournalSuffix);
        if (auto there = sys::Lstat(journal); there || there.error().code != ENOENT)
            continue;
        if (auto locked = fileio::LockAtName(copy, {.operation = LOCK_EX | LOCK_NB}); locked && *locked)
            (void)sys::Remove(copy);
    }
}

}  // namespace

std::vector<StartUpLine> RecoverJournals(const StateFolder& folder) {
    auto lines = RecoverLeftoversIn<Orphan>(
        folder, kJournalFolder, kJournalSuffix,
        [&folder](const std::string& dir, const std::string& name) { return takeOrphan(folder, dir, name); },
        [&folder](Orphan& orphan) { return recover(folder, orphan); });
    sweepLockFiles(folder);
    removeOrphanCopies(folder);
    return lines;
}
