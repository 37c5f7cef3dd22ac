// Recovery files: the unsaved text of each modified buffer, kept beside its file
// when the editor is made to end (hang-up, kill) and cannot ask what to do.
#include <cerrno>
#include <new>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/path.h"
#include "workspace/workspace.h"

namespace {

// NAME.save.1 to NAME.save.9999 after NAME.save; past that the last name's
// failure is reported.
constexpr int kMaxRecoveryNumber = 9999;

Result<std::string> writeRecoveryFile(const TextEditor& editor) {
    if (auto dirs = fileio::MakeDirs(path::Dir(editor.Path())); !dirs)
        return std::unexpected(dirs.error());
    // The same bytes as a save, handed out in pieces as a save does.
    auto text = [&editor](const fileio::Sink& write) { editor.ForEachChunk(write); };
    const std::string first = editor.Path() + ".save";
    for (int number = 0;; ++number) {
        std::string candidate = number == 0 ? first : fmt::format("{}.{}", first, number);
        auto created = fileio::CreateNewFile(candidate, text, 0644);
        if (!created)
            return std::unexpected(created.error());
        if (*created)
            return candidate;
        if (number == kMaxRecoveryNumber)
            return std::unexpected(OsError("open", candidate, EEXIST));
    }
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
