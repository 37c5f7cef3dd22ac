// The copy of a save's whole text that an in-place save keeps elsewhere
// while it writes over the file, so that a save cut short (kill -9, a crash,
// a power cut) never loses the text: the file may then hold part of it, the
// copy holds all of it, and the next start makes it a recovery file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "store/file_content.h"
#include "store/hidden_file.h"

namespace fileio {

// How a copy's name ends, in the folder the caller keeps copies in.
inline constexpr std::string_view kSaveCopySuffix = ".copy";

// A copy on disk, locked (flock) while its editor runs: one whose lock can
// be taken belongs to a save that was cut short. It goes when destroyed,
// whatever became of the save: only a save that never returned leaves one.
class SaveCopy {
public:
    // Writes the path of the file being saved (shownPath) and content to a
    // new file in dir, under no name; it reaches the disk and only then gets
    // its name ("PID-N.copy"), and the directory is synced. Fails naming dir:
    // "open DIR: ...", "write DIR: ...", "sync DIR: ...", "link DIR: ...".
    static Result<SaveCopy> Make(const std::string& dir, const std::string& shownPath, const Content& content,
                                 GatheringWriter& writer);

    SaveCopy(SaveCopy&& other) noexcept
        : name_(std::exchange(other.name_, {})), file_(std::move(other.file_)) {}
    SaveCopy& operator=(SaveCopy&&) = delete;
    ~SaveCopy();

private:
    SaveCopy() = default;

    std::string name_;
    std::unique_ptr<HiddenFile> file_;  // kept open for its lock
};

// What a copy holds.
struct SaveCopyContents {
    std::string path;  // the file the save was writing
    std::string text;  // the whole text it was writing
};

// The contents of a copy from its bytes; nothing when they are not a copy
// this editor wrote.
std::optional<SaveCopyContents> ReadSaveCopy(std::string bytes);

}  // namespace fileio
