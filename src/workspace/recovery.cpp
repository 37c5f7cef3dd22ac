// Recovery files: the unsaved text of each modified buffer, kept beside its file
// (or in the state folder) when the editor is made to end (hang-up, kill) and
// cannot ask what to do, or when a start finds the journal of an editor that
// is gone; and those found at the next start.
#include "workspace/recovery.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include "base/decimal.h"
#include "base/directory.h"
#include "base/file_read.h"
#include "base/file_save.h"
#include "base/locked_file.h"
#include "base/path.h"
#include "base/utf8.h"
#include "workspace/journal.h"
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
    std::string dir = path::Dir(path);
    auto type = fileio::Stat(dir);
    while (!type && type.error().kind == ErrorKind::NotFound && dir != "/") {
        dir = path::Dir(dir);
        type = fileio::Stat(dir);
    }
    // Something else in the way of its directory is a failure of its own.
    if (!type || *type != fileio::FileType::Directory)
        return false;
    if (path::Base(path).size() + kLongestSuffix.size() > nameMax(dir))
        return true;
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return errno == EACCES || errno == EPERM || errno == EROFS;
    return false;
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
Result<std::string> createRecoveryFile(const TextEditor& editor, const std::string& first, mode_t mode,
                                       const std::string& attributesFrom) {
    // The same bytes as a save, handed out in pieces as a save does.
    auto text = [&editor](const fileio::Sink& write) { editor.ForEachChunk(write); };
    return fileio::CreateFirstFreeFile(
        [&first](int number) { return number == 0 ? first : fmt::format("{}.{}", first, number); },
        kMaxRecoveryNumber + 1, text, mode, attributesFrom);
}

Result<std::string> writeBeside(const TextEditor& editor) {
    TRY(fileio::MakeDirs(path::Dir(editor.Path())));
    const auto file = regularFile(editor.Path());
    return createRecoveryFile(editor, editor.Path() + ".save", file ? file->permissions & 0777 : 0644,
                              file ? editor.Path() : std::string());
}

// In the state folder, where only its owner may look: the owner's bits of
// the file's mode, and no attributes to carry.
Result<std::string> writeInStateFolder(const TextEditor& editor, const StateFolder& folder) {
    TRY_ASSIGN(auto dir, folder.Make(kRecoveredFolder));
    const auto file = regularFile(editor.Path());
    const std::string name = cutName(editor.Name(), nameMax(dir) - kLongestSuffix.size());
    return createRecoveryFile(editor, path::Join(dir, name + ".save"), file ? file->permissions & 0700 : 0600, {});
}

}  // namespace

Result<std::string> WriteRecoveryFile(const TextEditor& editor, const StateFolder& folder) {
    auto beside = writeBeside(editor);
    if (beside || !cannotStandBeside(editor.Path()) || !folder.Path())
        return beside;
    return writeInStateFolder(editor, folder);
}

// --- The record of recovery files written ---

// One path after another, each ended by a NUL byte: a path may hold any other
// byte, a line end or bytes that are not UTF-8 among them.
Status RecordRecoveryFile(const StateFolder& folder, const std::string& path) {
    TRY_ASSIGN(auto dir, folder.Make());
    std::string entry = path;
    entry.push_back('\0');
    return fileio::AppendFile(path::Join(dir, kRecordName), entry, 0600);
}

Result<std::vector<std::string>> TakeRecordedRecoveryFiles(const StateFolder& folder) {
    TRY_ASSIGN(auto dir, folder.Find({}));
    auto recorded = fileio::TakeFile(path::Join(dir, kRecordName));
    if (!recorded) {
        if (recorded.error().kind == ErrorKind::NotFound)
            return std::vector<std::string>{};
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
            // Once the recovery file is there, synced, its journal is no
            // longer needed; without one, the journal stays for the next start.
            if (one.Saved && journals_ != nullptr) {
                (void)RecordRecoveryFile(journals_->Folder(), *one.Saved);
                journals_->Settle(key);
            }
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
            }
            for (auto& line : RecoverJournals(folder)) {
                if (line.recoveryFile.empty())
                    lines.push_back(std::move(line.text));
                else
                    name(line.recoveryFile);
            }
        }
        for (const auto& found : RecoveryFilesFound())
            name(found);
    } catch (const std::bad_alloc&) {
    }
    return lines;
}
