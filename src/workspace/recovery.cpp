// Recovery files: the unsaved text of each modified buffer, kept beside its file
// (or in the state folder) when the editor is made to end (hang-up, kill) and
// cannot ask what to do, or when a start finds the journal of an editor that
// is gone; and which of them a start or a load names.
#include "workspace/recovery.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/decimal.h"
#include "store/directory.h"
#include "store/file_read.h"
#include "store/file_save.h"
#include "base/path.h"
#include "store/system_calls.h"
#include "base/utf8.h"
#include "workspace/journal.h"
#include "workspace/save_leftovers.h"
#include "workspace/workspace.h"

namespace {

// NAME.save.1 to NAME.save.9999 after NAME.save; past that the last name's
// failure is reported.
constexpr int kMaxRecoveryNumber = 9999;
constexpr std::string_view kLongestSuffix = ".save.9999";

// The folder of the state folder that takes the recovery files that cannot
// stand beside their files.
constexpr std::string_view kRecoveredFolder = "recovered";

// The file at path when it is a regular file: the recovery file takes its
// permissions and attributes, so that it is readable by nobody who could not
// read the file. Nothing for a new file, or for what is not a file.
std::optional<fileio::FileIdentity> regularFile(const std::string& path) {
    auto file = fileio::Identify(path);
    if (file && file->exists && file->type == fileio::FileType::Regular)
        return *file;
    return std::nullopt;
}

// The longest name the file system holding dir takes.
std::size_t nameMax(const std::string& dir) {
    long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return max > 0 ? static_cast<std::size_t>(max) : 255;
}

// Whether a recovery file of path failed beside it for want of room for its
// name or of the right to write there: then the state folder takes it. A
// directory still to be made is judged by the nearest one that exists.
bool cannotStandBeside(const std::string& path) {
    // A path the system takes no longer than PATH_MAX has no room anywhere.
    if (path.size() + kLongestSuffix.size() >= PATH_MAX)
        return true;
    std::string dir = path::Dir(path);
    auto info = sys::Stat(dir);
    for (; !info; info = sys::Stat(dir)) {
        const int failed = info.error().code;
        if (failed == ENAMETOOLONG)
            return true;
        // Something else in the way of its directory is a failure of its own.
        if (failed != ENOENT || dir == "/")
            return false;
        dir = path::Dir(dir);
    }
    if (!S_ISDIR(info->st_mode))
        return false;
    if (path::Base(path).size() + kLongestSuffix.size() > nameMax(dir))
        return true;
    const int failed = sys::CodeOf(sys::Access(dir, W_OK | X_OK));
    return failed == EACCES || failed == EPERM || failed == EROFS;
}

// The number N of NAME.save.N, 0 for NAME.save itself, or nothing when name is
// not one of the recovery names of base.
std::optional<int> recoveryNumber(std::string_view name, std::string_view base) {
    const std::string first = std::string(base) + ".save";
    if (name == first)
        return 0;
    if (!name.starts_with(first + "."))
        return std::nullopt;
    // 1 to 9999 as the editor writes them: no sign, no leading zero.
    std::string_view digits = name.substr(first.size() + 1);
    if (digits.empty() || digits.size() > 4 || digits.front() < '1' || digits.front() > '9')
        return std::nullopt;
    auto number = parseDecimal(digits);
    if (!number)
        return std::nullopt;
    return static_cast<int>(*number);
}

// name cut to at most maxBytes, between two characters.
std::string cutName(std::string_view name, std::size_t maxBytes) {
    std::size_t end = 0;
    while (end < name.size()) {
        auto unit = utf8::DecodeAt(name, end);
        if (end + unit.length > maxBytes)
            break;
        end += unit.length;
    }
    return std::string(name.substr(0, end));
}

// Written whole under no name, then linked in under the first free name of
// first, first.1, ...: a file under a recovery name is always complete.
Result<std::string> createRecoveryFile(const fileio::Content& text, const std::string& first, mode_t mode,
                                       const std::string& attributesFrom) {
    return fileio::CreateFirstFreeFile(
        [&first](int number) { return number == 0 ? first : fmt::format("{}.{}", first, number); },
        kMaxRecoveryNumber + 1, text, mode, attributesFrom);
}

Result<std::string> writeBeside(const std::string& path, const fileio::Content& text) {
    TRY(fileio::MakeDirs(path::Dir(path)));
    const auto file = regularFile(path);
    return createRecoveryFile(text, path + ".save", file ? file->permissions & 0777 : 0644,
                              file ? path : std::string());
}

// In the state folder, where only its owner may look: the owner's bits of
// the file's mode, and no attributes to carry.
Result<std::string> writeInStateFolder(const std::string& path, const fileio::Content& text,
                                       const StateFolder& folder) {
    TRY_ASSIGN(auto dir, folder.Make(kRecoveredFolder));
    const auto file = regularFile(path);
    const std::string name = cutName(path::Base(path), nameMax(dir) - kLongestSuffix.size());
    return createRecoveryFile(text, path::Join(dir, name + ".save"), file ? file->permissions & 0700 : 0600, {});
}

}  // namespace

Result<std::string> WriteRecoveryFile(const TextEditor& editor, const StateFolder& folder) {
    // The same bytes as a save, handed out in pieces as a save does.
    return WriteRecoveryFile(
        editor.Path(), [&editor](const fileio::Sink& write) { editor.ForEachChunk(write); }, folder);
}

Result<std::string> WriteRecoveryFile(const std::string& path, const fileio::Content& text,
                                      const StateFolder& folder) {
    auto beside = writeBeside(path, text);
    if (beside || !cannotStandBeside(path) || !folder.Path())
        return beside;
    return writeInStateFolder(path, text, folder);
}

// --- What a file holds ---

bool FileHolds(const std::string& path, std::string_view text) {
    auto identity = fileio::Identify(path);
    if (!identity || !identity->exists || identity->type != fileio::FileType::Regular ||
        static_cast<std::size_t>(identity->size) != text.size())
        return false;
    auto bytes = fileio::ReadFile(path);
    return bytes && *bytes == text;
}

// --- At start, for what editors gone left in the state folder ---

namespace {

// The recovery files of path that hold exactly text: beside it (NAME.save,
// NAME.save.N) or in the state folder's "recovered" folder. What an earlier
// start wrote and could not record is found again here, not written twice.
std::optional<std::string> recoveryFileHolding(const std::string& path, std::string_view text,
                                               const StateFolder& folder) {
    std::vector<std::pair<std::string, std::string>> places = {{path::Dir(path), path::Base(path)}};
    if (auto recovered = folder.Find(kRecoveredFolder))
        places.emplace_back(*recovered, cutName(path::Base(path), nameMax(*recovered) - kLongestSuffix.size()));
    for (const auto& [dir, base] : places) {
        auto entries = fileio::ListDir(dir);
        if (!entries)
            continue;
        std::vector<std::pair<int, std::string>> found;
        for (const auto& entry : *entries)
            if (auto number = recoveryNumber(entry.name, base); number && !entry.isDir)
                found.emplace_back(*number, path::Join(dir, entry.name));
        std::sort(found.begin(), found.end());
        for (const auto& [number, candidate] : found)
            if (FileHolds(candidate, text))
                return candidate;
    }
    return std::nullopt;
}

}  // namespace

StartUpLine RecoverText(const StateFolder& folder, const std::string& source, const std::string& path,
                        const std::string& text) {
    std::string kept;
    if (auto existing = recoveryFileHolding(path, text, folder)) {
        kept = std::move(*existing);
    } else {
        auto saved = WriteRecoveryFile(path, fileio::WholeOf(text), folder);
        if (!saved) {
            // Said once: the source waits aside, where no start tries it again.
            (void)folder.SetAside(source);
            return {fmt::format("无法写入恢复文件: {}", saved.error().message), {}, path};
        }
        kept = std::move(*saved);
    }
    // Only a record on disk lets the source go: without it, the next start
    // finds the source again, and this recovery file with it.
    const bool recorded = static_cast<bool>(RecordRecoveryFile(folder, kept, path));
    if (recorded)
        (void)sys::Remove(source);
    return {fmt::format("发现恢复文件: {}", kept), kept, path, recorded};
}

std::vector<RecoveryEntry> RecoverLeftovers(const StateFolder& folder) {
    std::vector<RecoveryEntry> unrecorded;
    std::vector<std::string> made;
    auto keep = [&](StartUpLine& line) {
        if (!line.recoveryFile.empty())
            made.push_back(line.recoveryFile);
        if (line.recorded)
            return;
        if (line.recoveryFile.empty()) {
            if (RecordNotice(folder, line.text, line.file))
                return;
            unrecorded.push_back({.notice = std::move(line.text), .file = std::move(line.file)});
            return;
        }
        unrecorded.push_back({.recoveryFile = std::move(line.recoveryFile), .file = std::move(line.file)});
    };
    // Saves cut short are finished first: a journal whose save then holds
    // its text goes without a word.
    auto copies = TakeCutShortSaves(folder);
    for (auto& line : FinishCutShortSaves(copies))
        keep(line);
    for (auto& line : RecoverJournals(folder))
        keep(line);
    // A save cut short whose text a journal's recovery file holds already is
    // named once, by that file.
    for (auto& line : RecoverCutShortSaves(folder, copies, made))
        keep(line);
    SweepHiddenFiles(folder);
    return unrecorded;
}

// --- At a termination ---

std::vector<Recovery> Workspace::Recover(const std::set<std::string>& skip) const {
    std::vector<Recovery> recovered;
    for (const auto& [key, editor] : editors_) {
        if (!editor->IsModified() || skip.contains(key))
            continue;
        Recovery one{key, std::string()};
        // The editor is ending, outside the command loop's frame: a buffer
        // whose recovery file runs out of memory costs that file, not the others.
        const bool ranOut = RanOutOfMemory([&] {
            one.Saved = journals_ != nullptr ? WriteRecoveryFile(*editor, journals_->Folder())
                                             : WriteRecoveryFile(*editor, StateFolder(Fail("no state folder")));
            // Once the recovery file is there and recorded, both on disk, its
            // journal is no longer needed; without them, the journal stays
            // for the next start (which finds this recovery file again).
            if (one.Saved && journals_ != nullptr && RecordRecoveryFile(journals_->Folder(), *one.Saved, key))
                journals_->Settle(key);
        });
        if (ranOut)
            one.Saved = Fail(OutOfMemoryError());
        recovered.push_back(std::move(one));
    }
    if (journals_ != nullptr)
        journals_->SyncAll();
    return recovered;
}

namespace {

// The modification time of path, or nothing when it cannot be had (missing).
std::optional<timespec> modifiedAt(const std::string& path) {
    auto file = fileio::Identify(path);
    if (!file || !file->exists)
        return std::nullopt;
    return file->modified;
}

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

}  // namespace

std::vector<std::string> Workspace::RecoveryFilesFound() const {
    std::vector<std::string> found;
    for (const auto& [key, editor] : editors_) {
        const std::string dir = path::Dir(key);
        const std::string base = path::Base(key);
        auto entries = fileio::ListDir(dir);
        if (!entries)
            continue;
        const auto fileTime = modifiedAt(key);
        std::vector<std::pair<int, std::string>> here;
        for (const auto& entry : *entries) {
            auto number = recoveryNumber(entry.name, base);
            if (!number || entry.isDir)
                continue;
            std::string candidate = path::Join(dir, entry.name);
            auto savedAt = modifiedAt(candidate);
            // A recovery file older than its file was dealt with by a save
            // since. One of the same moment is not: the clock's resolution
            // lets a save and a recovery file that follows it share a time.
            if (savedAt && (!fileTime || !earlier(*savedAt, *fileTime)))
                here.emplace_back(*number, std::move(candidate));
        }
        std::sort(here.begin(), here.end());
        for (auto& [number, candidate] : here)
            found.push_back(std::move(candidate));
    }
    return found;
}

// --- At start, and at a load ---

namespace {

void addLine(RecoveryNotices& notices, const RecoveryEntry& entry) {
    std::string line = entry.Line();
    if (notices.said.insert(line).second)
        notices.lines.push_back(std::move(line));
}

// Whether entry is one to name now: not named yet, its recovery file still
// there, and of a file concerned (all of them when concerned is null).
bool toName(const RecoveryEntry& entry, const std::function<bool(const std::string&)>& concerned) {
    if (entry.named || (concerned && !concerned(entry.file)))
        return false;
    return entry.recoveryFile.empty() || static_cast<bool>(fileio::Stat(entry.recoveryFile));
}

}  // namespace

// Runs before the command loop and its frame: memory that runs out ends the
// report where it is, and what is not named now is named later.
RecoveryNotices Workspace::RecoverAtStart(bool everyFile) {
    RecoveryNotices notices;
    (void)RanOutOfMemory([&] {
        std::function<bool(const std::string&)> concerned;
        if (!everyFile)
            concerned = [this](const std::string& file) { return !file.empty() && editors_.contains(file); };
        if (journals_ != nullptr) {
            const StateFolder& folder = journals_->Folder();
            const auto unrecorded = RecoverLeftovers(folder);
            if (auto recorded = ReadRecoveryRecord(folder)) {
                for (const auto& entry : *recorded) {
                    if (toName(entry, concerned)) {
                        addLine(notices, entry);
                        notices.recorded.push_back(entry);
                    }
                }
            } else if (recorded.error().kind != ErrorKind::NotFound) {
                // Tried once: a record no start can read would fail every start.
                SetAsideRecoveryRecord(folder);
                notices.lines.push_back(fmt::format("[journal warning] {}", recorded.error().message));
            }
            for (const auto& entry : unrecorded)
                if (toName(entry, concerned))
                    addLine(notices, entry);
        }
        for (const auto& found : RecoveryFilesFound()) {
            RecoveryEntry entry{.recoveryFile = found};
            addLine(notices, entry);
            notices.recorded.push_back(std::move(entry));
        }
    });
    return notices;
}

RecoveryNotices Workspace::RecoveryNoticesFor(const std::string& path) const {
    RecoveryNotices notices;
    if (journals_ == nullptr)
        return notices;
    auto recorded = ReadRecoveryRecord(journals_->Folder());
    if (!recorded)
        return notices;
    for (const auto& entry : *recorded) {
        if (toName(entry, [&path](const std::string& file) { return file == path; })) {
            addLine(notices, entry);
            notices.recorded.push_back(entry);
        }
    }
    return notices;
}

void Workspace::Named(const RecoveryNotices& notices) const {
    if (journals_ == nullptr || notices.recorded.empty())
        return;
    (void)MarkNamed(journals_->Folder(), notices.recorded);
}
