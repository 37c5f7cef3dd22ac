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

// Locks the journal at name; nothing when a running editor holds it, when
// another start has taken it meanwhile (it is gone from its name), or when it
// cannot be read.
std::optional<Orphan> takeOrphan(const std::string& name) {
    auto taken = fileio::TakeAbandoned(name);
    if (!taken)
        return std::nullopt;
    auto contents = journal::Read(taken->bytes);
    // A format this editor does not know: left for one that does.
    if (!contents)
        return std::nullopt;
    return Orphan{name, std::move(taken->file), std::move(*contents)};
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
    auto editor = journal::Rebuild(contents);
    if (!editor)
        return StartUpLine{fmt::format("无法重建未保存的修改: {}", contents.path), {}};
    if (FileHolds(contents.path, (*editor)->Text())) {
        removeJournal(orphan);
        return std::nullopt;
    }
    auto saved = WriteRecoveryFile(**editor, folder);
    if (!saved)
        return StartUpLine{fmt::format("无法写入恢复文件: {}", saved.error().message), {}};
    (void)RecordRecoveryFile(folder, *saved);
    // The recovery file is synced: the journal may go.
    removeJournal(orphan);
    return StartUpLine{fmt::format("发现恢复文件: {}", *saved), *saved};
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
    std::vector<Orphan> orphans;
    for (const auto& entry : *entries) {
        if (entry.isDir || !entry.name.ends_with(kJournalSuffix))
            continue;
        // Memory that runs out costs this journal, which stays for the next start.
        try {
            if (auto orphan = takeOrphan(path::Join(*dir, entry.name)))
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
            lines.push_back({fmt::format("无法写入恢复文件: {}", OutOfMemoryError().message), {}});
        }
        orphan.contents = {};  // its text is no longer needed
    }
    try {
        removeOrphanCopies(*dir);
    } catch (const std::bad_alloc&) {
    }
    return lines;
}
