// Recovery files: the unsaved text of each modified buffer, kept beside its file
// when the editor is made to end (hang-up, kill) and cannot ask what to do.
#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "base/decimal.h"
#include "base/directory.h"
#include "base/file_read.h"
#include "base/file_save.h"
#include "base/path.h"
#include "workspace/workspace.h"

namespace {

// NAME.save.1 to NAME.save.9999 after NAME.save; past that the last name's
// failure is reported.
constexpr int kMaxRecoveryNumber = 9999;

// The permissions of the buffer's own file, so that its recovery file is
// readable by nobody who could not read the file; a new file's as a save
// would create it.
mode_t recoveryMode(const std::string& path) {
    auto file = fileio::Identify(path);
    if (file && file->exists && file->type == fileio::FileType::Regular)
        return file->permissions & 0777;
    return 0644;
}

// Written whole under no name, then linked in under the first free name: a
// file under a recovery name is always complete.
Result<std::string> writeRecoveryFile(const TextEditor& editor) {
    TRY(fileio::MakeDirs(path::Dir(editor.Path())));
    // The same bytes as a save, handed out in pieces as a save does.
    auto text = [&editor](const fileio::Sink& write) { editor.ForEachChunk(write); };
    const std::string first = editor.Path() + ".save";
    return fileio::CreateFirstFreeFile(
        [&first](int number) { return number == 0 ? first : fmt::format("{}.{}", first, number); },
        kMaxRecoveryNumber + 1, text, recoveryMode(editor.Path()));
}

}  // namespace

std::vector<Recovery> Workspace::Recover(const std::set<std::string>& skip) const {
    std::vector<Recovery> recovered;
    for (const auto& [key, editor] : editors_) {
        if (!editor->IsModified() || skip.contains(key))
            continue;
        Recovery one{key, std::string()};
        // The editor is ending, outside the command loop's frame: a buffer
        // whose recovery file runs out of memory costs that file, not the others.
        try {
            one.Saved = writeRecoveryFile(*editor);
        } catch (const std::bad_alloc&) {
            one.Saved = Fail(OutOfMemoryError());
        }
        recovered.push_back(std::move(one));
    }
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
