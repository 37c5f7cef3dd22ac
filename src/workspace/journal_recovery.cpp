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
#include "base/directory.h"
#include "base/file_handle.h"
#include "base/file_read.h"
#include "base/locked_file.h"
#include "base/path.h"
#include "workspace/journal.h"
#include "workspace/journal_format.h"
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
    ::unlink(orphan.name.c_str());
    if (!orphan.contents.copy.empty())
        ::unlink(orphan.contents.copy.c_str());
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
    auto dir = folder.Find(kEditorFolder);
    if (!dir)
        return;
    auto entries = fileio::ListDir(*dir);
    if (!entries)
        return;
    for (const auto& entry : *entries) {
        if (entry.isDir || !entry.name.ends_with(kEditorSuffix))
            continue;
        const std::string name = path::Join(*dir, entry.name);
        fileio::UniqueFd file(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat held {};
        struct stat named {};
        // A shared lock that can be taken: its editor, which held it
        // exclusively, is gone. Still the file that was looked at.
        if (file.IsOpen() && ::flock(file.Get(), LOCK_SH | LOCK_NB) == 0 && ::fstat(file.Get(), &held) == 0 &&
            ::lstat(name.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            ::unlink(name.c_str());
    }
}

// A copy of a file's bytes whose journal is gone (an editor ended between
// naming the one and the other, or between removing them) goes too, once its
// editor is gone: its lock can be taken.
void removeOrphanCopies(const std::string& dir) {
    auto entries = fileio::ListDir(dir);
    if (!entries)
        return;
    for (const auto& entry : *entries) {
        if (entry.isDir || !entry.name.ends_with(kCopySuffix))
            continue;
        const std::string copy = path::Join(dir, entry.name);
        const std::string journal =
            copy.substr(0, copy.size() - kCopySuffix.size()).append(kJournalSuffix);
        struct stat info {};
        if (::lstat(journal.c_str(), &info) == 0 || errno != ENOENT)
            continue;
        fileio::UniqueFd file(::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.IsOpen() && ::flock(file.Get(), LOCK_EX | LOCK_NB) == 0)
            ::unlink(copy.c_str());
    }
}

}  // namespace

std::vector<StartUpLine> RecoverJournals(const StateFolder& folder) {
    std::vector<StartUpLine> lines;
    auto dir = folder.Find(kJournalFolder);
    if (!dir)
        return lines;
    auto entries = fileio::ListDir(*dir);
    if (!entries)
        return lines;
    // Taken in the order of their names, as every start takes them: two
    // starts waiting for each other's journals never wait in a circle.
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<Orphan> orphans;
    for (const auto& entry : *entries) {
        if (entry.isDir || !entry.name.ends_with(kJournalSuffix))
            continue;
        // Memory that runs out costs this journal, which stays for the next start.
        try {
            if (auto orphan = takeOrphan(folder, *dir, entry.name))
                orphans.push_back(std::move(*orphan));
        } catch (const std::bad_alloc&) {
        }
    }
    std::sort(orphans.begin(), orphans.end(), [](const Orphan& a, const Orphan& b) {
        return a.contents.path != b.contents.path ? a.contents.path < b.contents.path : a.name < b.name;
    });
    for (auto& orphan : orphans) {
        try {
            if (auto line = recover(folder, orphan))
                lines.push_back(std::move(*line));
        } catch (const std::bad_alloc&) {
            // Too large for the memory there is: set aside, said once, as any
            // journal that cannot be recovered.
            try {
                (void)folder.SetAside(orphan.name);
                lines.push_back({fmt::format("无法写入恢复文件: {}", OutOfMemoryError().message), {}, orphan.contents.path});
            } catch (const std::bad_alloc&) {
            }
        }
        orphan.contents = {};  // its text is no longer needed
    }
    try {
        sweepLockFiles(folder);
        removeOrphanCopies(*dir);
    } catch (const std::bad_alloc&) {
    }
    return lines;
}
