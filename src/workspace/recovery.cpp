// Recovery files: the unsaved text of each modified buffer, kept beside its file
// (or in the state folder) when the editor is made to end (hang-up, kill) and
// cannot ask what to do, or when a start finds the journal of an editor that
// is gone; and those found at the next start.
#include "workspace/recovery.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <optional>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/decimal.h"
#include "base/directory.h"
#include "base/file_read.h"
#include "base/file_save.h"
#include "base/locked_file.h"
#include "base/path.h"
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
// stand beside their files, and the record of all recovery files written.
constexpr std::string_view kRecoveredFolder = "recovered";
constexpr std::string_view kRecordName = "recovery-files";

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
    struct stat info {};
    while (::stat(dir.c_str(), &info) != 0) {
        if (errno == ENAMETOOLONG)
            return true;
        // Something else in the way of its directory is a failure of its own.
        if (errno != ENOENT || dir == "/")
            return false;
        dir = path::Dir(dir);
    }
    if (!S_ISDIR(info.st_mode))
        return false;
    if (path::Base(path).size() + kLongestSuffix.size() > nameMax(dir))
        return true;
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return errno == EACCES || errno == EPERM || errno == EROFS;
    return false;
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

// --- The record of recovery files written ---

// One path after another, each ended by a NUL byte: a path may hold any other
// byte, a line end or bytes that are not UTF-8 among them.
bool FileHolds(const std::string& path, std::string_view text) {
    auto identity = fileio::Identify(path);
    if (!identity || !identity->exists || identity->type != fileio::FileType::Regular ||
        static_cast<std::size_t>(identity->size) != text.size())
        return false;
    auto bytes = fileio::ReadFile(path);
    return bytes && *bytes == text;
}

Status RecordRecoveryFile(const StateFolder& folder, const std::string& path) {
    TRY_ASSIGN(auto record, folder.FileFor(kRecordName));
    std::string entry = path;
    entry.push_back('\0');
    return fileio::AppendFile(record, entry, 0600, fileio::Durability::Disk);
}

Result<std::vector<std::string>> TakeRecordedRecoveryFiles(const StateFolder& folder) {
    TRY_ASSIGN(auto dir, folder.Find({}));
    const std::string record = path::Join(dir, kRecordName);
    // Looked at as the folder's own file first: another user's is never read.
    auto found = folder.Find(kRecordName);
    auto recorded = found ? fileio::TakeFile(*found) : Result<std::string>(Fail(found.error()));
    if (!recorded) {
        if (recorded.error().kind == ErrorKind::NotFound)
            return std::vector<std::string>{};
        // Tried once: a record no start can take would fail every start.
        (void)folder.SetAside(record);
        return Fail(recorded.error());
    }
    std::vector<std::string> paths;
    std::string_view rest = *recorded;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        // A last entry without its end was cut short: its path is not whole.
        if (end == std::string_view::npos)
            break;
        std::string path(rest.substr(0, end));
        if (!path.empty() && std::find(paths.begin(), paths.end(), path) == paths.end())
            paths.push_back(std::move(path));
        rest.remove_prefix(end + 1);
    }
    return paths;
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
            return {fmt::format("无法写入恢复文件: {}", saved.error().message), {}};
        }
        kept = std::move(*saved);
    }
    // Only a record on disk lets the source go: without it, the next start
    // finds the source again, and this recovery file with it.
    if (RecordRecoveryFile(folder, kept))
        ::unlink(source.c_str());
    return {fmt::format("发现恢复文件: {}", kept), kept};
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
        try {
            one.Saved = journals_ != nullptr ? WriteRecoveryFile(*editor, journals_->Folder())
                                             : WriteRecoveryFile(*editor, StateFolder(Fail("no state folder")));
            // Once the recovery file is there and recorded, both on disk, its
            // journal is no longer needed; without them, the journal stays
            // for the next start (which finds this recovery file again).
            if (one.Saved && journals_ != nullptr && RecordRecoveryFile(journals_->Folder(), *one.Saved))
                journals_->Settle(key);
        } catch (const std::bad_alloc&) {
            one.Saved = Fail(OutOfMemoryError());
        }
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

// --- At start ---

// Runs before the command loop and its frame: memory that runs out ends the
// report where it is, and what is not named now is named at a later start.
std::vector<std::string> Workspace::RecoverAtStart() {
    std::vector<std::string> lines;
    try {
        std::vector<std::string> named;
        auto name = [&](const std::string& file) {
            if (std::find(named.begin(), named.end(), file) != named.end())
                return;
            named.push_back(file);
            lines.push_back(fmt::format("发现恢复文件: {}", file));
        };
        if (journals_ != nullptr) {
            const StateFolder& folder = journals_->Folder();
            if (auto recorded = TakeRecordedRecoveryFiles(folder)) {
                for (const auto& file : *recorded)
                    if (fileio::Stat(file))
                        name(file);
            } else if (recorded.error().kind != ErrorKind::NotFound) {
                lines.push_back(fmt::format("[journal warning] {}", recorded.error().message));
            }
            for (auto& line : RecoverJournals(folder)) {
                if (line.recoveryFile.empty())
                    lines.push_back(std::move(line.text));
                else
                    name(line.recoveryFile);
            }
            // A save cut short whose text a journal's recovery file holds
            // already is named once, by that file.
            for (auto& line : RecoverCutShortSaves(folder, named)) {
                if (line.recoveryFile.empty())
                    lines.push_back(std::move(line.text));
                else
                    name(line.recoveryFile);
            }
            SweepHiddenFiles(folder);
        }
        for (const auto& found : RecoveryFilesFound())
            name(found);
    } catch (const std::bad_alloc&) {
    }
    return lines;
}
