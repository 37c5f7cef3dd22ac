// Recovery files: the unsaved text of each modified buffer, kept beside its file
// when the editor is made to end (hang-up, kill) and cannot ask what to do.
#include <cerrno>
#include <new>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/file_io.h"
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
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return info.st_mode & 0777;
    return 0644;
}

// Written whole under no name, then linked in under the first free name: a
// file under a recovery name is always complete.
Result<std::string> writeRecoveryFile(const TextEditor& editor) {
    if (auto dirs = fileio::MakeDirs(path::Dir(editor.Path())); !dirs)
        return std::unexpected(dirs.error());
    // The same bytes as a save, handed out in pieces as a save does.
    auto text = [&editor](const fileio::Sink& write) { editor.ForEachChunk(write); };
    const std::string first = editor.Path() + ".save";
    return fileio::CreateFirstFreeFile(
        [&first](int number) { return number == 0 ? first : fmt::format("{}.{}", first, number); },
        kMaxRecoveryNumber + 1, text, recoveryMode(editor.Path()));
}

}  // namespace

std::vector<Recovery> Workspace::Recover() const {
    std::vector<Recovery> recovered;
    for (const auto& [key, editor] : editors_) {
        if (!editor->IsModified())
            continue;
        Recovery one{key, std::string()};
        try {
            one.Saved = writeRecoveryFile(*editor);
        } catch (const std::bad_alloc&) {
            one.Saved = std::unexpected(OutOfMemoryError());
        }
        recovered.push_back(std::move(one));
    }
    return recovered;
}
