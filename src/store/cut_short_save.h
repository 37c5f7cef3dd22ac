// An in-place save cut short (kill -9, a crash, a power cut) leaves the file
// part new and part old under every name. Its copy (save_copy.h) notes what
// the file was before and how far the write got, so that the next start can
// finish the save when nothing but the save can have written the file since
// it began. Here: what the save notes as it goes, and the finishing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/file_content.h"
#include "store/file_handle.h"
#include "store/save_copy.h"

namespace fileio {

// The file an in-place save is about to write, noted (FileBefore), and a
// descriptor to read its old bytes through as the write goes.
struct NotedFile {
    FileBefore before;
    UniqueFd reader;
};

// Notes the regular file open for writing at fd (at target, links resolved)
// before a byte of it is written: opened again for reading (the same file,
// whatever stands at its name), its status taken and its content read
// through, a checksum for each block. Nothing when it cannot be read.
std::optional<NotedFile> NoteFile(int fd, const std::string& target);

// Whether the file open at fd still has the size and times noted.
bool StillAsNoted(int fd, const FileBefore& before);

// Notes each step of an in-place write in the copy (NoteStep): before each
// block, the bytes the file holds there below oldSize, read through readFd.
// Blocks before from hold the new text already and are not noted; block from
// is noted with fromOld when given (the file no longer holds all of them).
// noted is the step the copy notes now: growing is noted only after nothing.
class StepNotes {
public:
    // Takes its buffer at once: memory that runs out throws before the write.
    StepNotes(const StepRecord& record, int readFd, std::uint64_t oldSize, std::uint64_t noted,
              std::uint64_t from = 0, std::optional<std::string_view> fromOld = std::nullopt);
    StepNotes(const StepNotes&) = delete;
    StepNotes& operator=(const StepNotes&) = delete;

    // What to hand WriteInPlace; valid while this lives.
    InPlaceSteps Steps();

private:
    void block(std::uint64_t number);

    StepRecord record_;
    int readFd_;
    std::uint64_t oldSize_;
    std::uint64_t noted_;
    std::uint64_t from_;
    std::optional<std::string_view> fromOld_;
    std::string buffer_;
};

// What a start made of a save cut short.
enum class CutShort {
    Finished,   // the file holds the saved text now, written in place
    Complete,   // it held it already (the save wrote it all); synced
    LeftAlone,  // something else may have written it, or it is gone: not touched
};

// At start, for the copy of an in-place save cut short (copy; record: where
// its steps are noted, open for writing, or no descriptor): writes the saved
// text into the file in place, through a descriptor opened without following
// links and found to be the file the save wrote, when nothing but the save
// can have written it since it began (see the rule in the source), gives it
// back the set-ID bits the save's writes took, and syncs it. The copy is the
// caller's to remove. Fails as the write fails ("write P: ...", "sync P:
// ...", P the file's path); the file may then be part written.
Result<CutShort> FinishCutShortSave(const SaveCopyContents& copy, const StepRecord& record);

}  // namespace fileio
