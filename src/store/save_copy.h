// The copy of a save's whole text that an in-place save keeps elsewhere
// while it writes over the file, so that a save cut short (kill -9, a crash,
// a power cut) never loses the text: the file may then hold part of it, the
// copy holds all of it. The copy also notes what the file was before the
// save wrote a byte, and how far the write got, so that the next start can
// tell whether nothing but the save has written the file since, and then
// finish it (cut_short_save.h); otherwise it makes the copy a recovery file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>
#include <time.h>

#include "base/error.h"
#include "store/file_content.h"
#include "store/hidden_file.h"

namespace fileio {

// How a copy's name ends, in the folder the caller keeps copies in.
inline constexpr std::string_view kSaveCopySuffix = ".copy";

// The file an in-place save writes, as it was before the save wrote a byte.
struct FileBefore {
    std::string target;  // its path, links resolved
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    timespec modified{};
    timespec changed{};
    mode_t permissions = 0;  // set-ID bits included
    // The checksum (checksum::Of) of each GatheringWriter::kWriteBlock bytes
    // of its content, the last block shorter.
    std::vector<std::uint64_t> blockHashes = {};
};

// How far the in-place write got, as the copy says: nothing written yet;
// growing (the part beyond the old length written first); or block N (at
// N * kWriteBlock) about to be written or being written, all before it
// written whole.
inline constexpr std::uint64_t kNothingWritten = 0;
inline constexpr std::uint64_t kGrowing = 1;
constexpr std::uint64_t BlockStep(std::uint64_t block) {
    return block + 2;
}

// Where in a copy, open for writing at fd, the step under way is noted.
struct StepRecord {
    int fd = -1;
    std::uint64_t at = 0;
    std::size_t capacity = 0;  // the old bytes of one block it holds at most
};

// Notes step in the copy, with the bytes the file held where the step writes
// (old, no more than record.capacity; for a block, all of them), in one
// write, without a sync: it outlasts the editor, and a power cut leaves an
// older step, which the next start does not take for this one. Never fails
// the write: a step not noted only keeps the next start from finishing it.
void NoteStep(const StepRecord& record, std::uint64_t step, std::string_view old);

// A copy on disk, locked (flock) while its editor runs: one whose lock can
// be taken belongs to a save that was cut short. It goes when destroyed,
// whatever became of the save: only a save that never returned leaves one.
class SaveCopy {
public:
    // Writes the path of the file being saved (shownPath), what the file was
    // (before, when it could be read) and content to a new file in dir, under
    // no name; it reaches the disk and only then gets its name
    // ("PID-N.copy"), and the directory is synced. Fails naming dir: "open
    // DIR: ...", "write DIR: ...", "sync DIR: ...", "link DIR: ...".
    static Result<SaveCopy> Make(const std::string& dir, const std::string& shownPath, const Content& content,
                                 GatheringWriter& writer, const FileBefore* before = nullptr);

    SaveCopy(SaveCopy&& other) noexcept
        : name_(std::exchange(other.name_, {})),
          file_(std::move(other.file_)),
          beforeAt_(other.beforeAt_),
          steps_(other.steps_) {}
    SaveCopy& operator=(SaveCopy&&) = delete;
    ~SaveCopy();

    // Where the steps of the write are noted; no descriptor when the copy
    // notes no file before.
    const StepRecord& Steps() const { return steps_; }

    // The file changed after it was noted: the copy no longer says what it
    // was, and the next start only makes a recovery file of it.
    void Forget();

private:
    SaveCopy() = default;

    std::string name_;
    std::unique_ptr<HiddenFile> file_;  // kept open for its lock
    std::uint64_t beforeAt_ = 0;        // where the copy says that it notes the file before; 0: it does not
    StepRecord steps_;
};

// What a copy holds.
struct SaveCopyContents {
    std::string path;  // the file the save was writing
    std::string text = {};  // the whole text it was writing
    // What the file was before; nothing in a copy of an older editor, or
    // when the save could not read the file.
    std::optional<FileBefore> before = {};
    std::uint64_t step = kNothingWritten;
    std::string stepOld = {};  // the old bytes of the block of step
    std::uint64_t stepAt = 0;  // where the copy notes the step
    std::size_t stepCapacity = 0;
};

// The contents of a copy from its bytes; nothing when they are not a copy
// this editor wrote.
std::optional<SaveCopyContents> ReadSaveCopy(std::string bytes);

}  // namespace fileio
