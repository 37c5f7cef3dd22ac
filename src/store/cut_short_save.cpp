#include "store/cut_short_save.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/checksum.h"
#include "store/system_calls.h"

namespace fileio {

namespace {

constexpr std::uint64_t kBlock = GatheringWriter::kWriteBlock;

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Reads size bytes at offset of the file open at fd into buffer (whose size
// becomes size); false when they cannot all be read.
bool readAt(int fd, std::uint64_t offset, std::size_t size, std::string& buffer) {
    buffer.resize(size);
    std::size_t done = 0;
    while (done < size) {
        auto got = sys::ReadAt(fd, buffer.data() + done, size - done, static_cast<off_t>(offset + done), {});
        if (!got || *got == 0)
            return false;
        done += *got;
    }
    return true;
}

// The bytes of block number of a file of size bytes: where it starts, and how many.
std::pair<std::uint64_t, std::size_t> blockOf(std::uint64_t number, std::uint64_t size) {
    const std::uint64_t start = number * kBlock;
    return {start, static_cast<std::size_t>(std::min(kBlock, size - start))};
}

}  // namespace

// --- What the save notes ---

std::optional<NotedFile> NoteFile(int fd, const std::string& target) {
    // The same open file, for reading: by its descriptor, never by a name.
    auto opened = sys::Open(fmt::format("/proc/self/fd/{}", fd), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!opened)
        return std::nullopt;
    UniqueFd reader = std::move(*opened);
    auto writing = sys::Fstat(fd, target);
    auto reading = sys::Fstat(reader.Get(), target);
    if (!writing || !reading || writing->st_dev != reading->st_dev || writing->st_ino != reading->st_ino ||
        !S_ISREG(writing->st_mode))
        return std::nullopt;
    const struct stat& info = *writing;
    NotedFile noted{.before = {.target = target,
                               .device = info.st_dev,
                               .inode = info.st_ino,
                               .size = static_cast<std::uint64_t>(info.st_size),
                               .modified = info.st_mtim,
                               .changed = info.st_ctim,
                               .permissions = static_cast<mode_t>(info.st_mode & 07777)},
                    .reader = std::move(reader)};
    const std::uint64_t blocks = (noted.before.size + kBlock - 1) / kBlock;
    noted.before.blockHashes.reserve(static_cast<std::size_t>(blocks));
    std::string buffer;
    buffer.reserve(kBlock);
    for (std::uint64_t number = 0; number < blocks; ++number) {
        const auto [start, size] = blockOf(number, noted.before.size);
        if (!readAt(noted.reader.Get(), start, size, buffer))
            return std::nullopt;
        noted.before.blockHashes.push_back(checksum::Of(buffer));
    }
    return noted;
}

bool StillAsNoted(int fd, const FileBefore& before) {
    auto info = sys::Fstat(fd, before.target);
    return info && static_cast<std::uint64_t>(info->st_size) == before.size &&
           sameTime(info->st_mtim, before.modified) && sameTime(info->st_ctim, before.changed);
}

StepNotes::StepNotes(const StepRecord& record, int readFd, std::uint64_t oldSize, std::uint64_t noted,
                     std::uint64_t from, std::optional<std::string_view> fromOld)
    : record_(record), readFd_(readFd), oldSize_(oldSize), noted_(noted), from_(from), fromOld_(fromOld) {
    buffer_.reserve(kBlock);
}

InPlaceSteps StepNotes::Steps() {
    if (record_.fd < 0)
        return {};
    return {
        .growing =
            [this] {
                if (noted_ == kNothingWritten)
                    NoteStep(record_, kGrowing, {});
            },
        .block = [this](std::uint64_t number) { block(number); },
    };
}

void StepNotes::block(std::uint64_t number) {
    if (number < from_)
        return;
    if (number == from_ && fromOld_) {
        NoteStep(record_, BlockStep(number), *fromOld_);
        return;
    }
    std::string_view old;
    if (number * kBlock < oldSize_) {
        const auto [start, size] = blockOf(number, oldSize_);
        // A block that cannot be read is noted without its bytes: the next
        // start does not take it for the block written.
        if (readAt(readFd_, start, size, buffer_))
            old = buffer_;
        else
            old = {};
    }
    NoteStep(record_, BlockStep(number), old);
}

// --- The next start ---

namespace {

// Where a save stood in the file: blocks before from hold the new text,
// block from (when the save was writing it) the new text up to a point and
// the old bytes noted (fromOld) after it.
struct Standing {
    std::uint64_t from = 0;
    std::optional<std::string_view> fromOld = std::nullopt;
};

// Whether the file open at fd holds the saved text from offset start to end.
bool holdsNew(int fd, std::string_view text, std::uint64_t start, std::uint64_t end, std::string& buffer) {
    for (std::uint64_t at = start; at < end; at += kBlock) {
        const auto size = static_cast<std::size_t>(std::min(kBlock, end - at));
        if (!readAt(fd, at, size, buffer) || std::string_view(buffer) != text.substr(at, size))
            return false;
    }
    return true;
}

// Where the save of copy stood in the file open at fd (status info), when
// nothing but the save can have written it since it began.
//
// The save writes the file in one order: where space cannot be reserved, the
// part beyond the old length first; then the new text from the start, block
// by block, each step noted in the copy before it is taken, a block with the
// bytes the file held there; then it cuts the file to the new length. At
// every moment, then, the blocks before the one noted hold the new text;
// the noted one holds the new text up to a point and its old bytes from
// there; the later ones hold their old bytes; beyond the old length stands
// the new text; and the length is the old one or between the old and the
// new one (a file cut to the new length holds all of the new text, and is
// dealt with before). The file is taken as the save left it only when it
// holds exactly that, the old bytes known by the checksums noted for each
// block before the save wrote a byte, and those of the noted block by the
// bytes noted with the step (whose checksum must be the block's). A write by
// anyone else leaves bytes that are neither the new text nor the old one
// where they stand, unless they are the very bytes the save left there,
// which finishing it then loses nothing of. The file's times cannot tell,
// since the save's own writes move them; but a file that holds exactly its
// old content must have its old times too (nothing has written it at all),
// so that one someone put back as it was (from a backup) is left alone. A
// power cut may leave blocks on disk out of their order, or an older step
// noted than the file shows: such a file does not fit, and is left alone.
std::optional<Standing> standing(int fd, const struct stat& info, const SaveCopyContents& copy,
                                 std::string& buffer) {
    const FileBefore& before = *copy.before;
    const std::string_view text = copy.text;
    const std::uint64_t oldSize = before.size;
    const std::uint64_t newSize = text.size();
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t blocks = (oldSize + kBlock - 1) / kBlock;
    const bool untouched =
        size == oldSize && sameTime(info.st_mtim, before.modified) && sameTime(info.st_ctim, before.changed);
    if (before.blockHashes.size() != blocks || (copy.step == kNothingWritten && !untouched))
        return std::nullopt;
    if (size != oldSize && (size < oldSize || size > newSize))
        return std::nullopt;
    if (size > oldSize && !holdsNew(fd, text, oldSize, size, buffer))
        return std::nullopt;

    // The block the save was at, when it had got to one.
    const std::optional<std::uint64_t> at =
        copy.step >= BlockStep(0) ? std::optional(copy.step - BlockStep(0)) : std::nullopt;
    Standing found{.from = at.value_or(0)};
    bool allOld = size == oldSize;
    for (std::uint64_t number = 0; number < blocks; ++number) {
        const auto [start, length] = blockOf(number, oldSize);
        if (!readAt(fd, start, length, buffer))
            return std::nullopt;
        const std::string_view here = buffer;
        const bool isNew = start + length <= newSize && here == text.substr(start, length);
        const bool isOld = checksum::Of(here) == before.blockHashes[number];
        allOld = allOld && isOld;
        if (at && number < *at) {
            if (!isNew)
                return std::nullopt;
        } else if (!at || number > *at) {
            if (!isOld)
                return std::nullopt;
        } else if (isNew) {
            found.from = number + 1;
        } else if (!isOld) {
            // Part written: the new text up to a point, the old bytes noted after it.
            const std::string_view noted = copy.stepOld;
            if (noted.size() != length || checksum::Of(noted) != before.blockHashes[number])
                return std::nullopt;
            const std::string_view wanted = start < newSize ? text.substr(start, length) : std::string_view();
            const std::size_t common = std::min(here.size(), wanted.size());
            const auto point = static_cast<std::size_t>(
                std::mismatch(here.begin(), here.begin() + static_cast<std::ptrdiff_t>(common), wanted.begin())
                    .first -
                here.begin());
            if (here.substr(point) != noted.substr(point))
                return std::nullopt;
            found.fromOld = noted;
        }
    }
    if (allOld && !untouched)
        return std::nullopt;
    return found;
}

// What the save's writes took of the file's mode, given back: the set-ID
// bits, when the mode is the one noted less only those.
Status giveBackSetId(int fd, const FileBefore& before, const std::string& shownPath) {
    TRY_ASSIGN(const auto info, sys::Fstat(fd, shownPath));
    const auto now = static_cast<mode_t>(info.st_mode & 07777);
    const mode_t taken = before.permissions & (S_ISUID | S_ISGID);
    if (taken == 0 || now == before.permissions || (now | taken) != before.permissions)
        return {};
    return RestorePrivileges(fd, Privileges{.mode = before.permissions}, shownPath);
}

}  // namespace

Result<CutShort> FinishCutShortSave(const SaveCopyContents& copy, const StepRecord& record) {
    if (!copy.before)
        return CutShort::LeftAlone;
    const FileBefore& before = *copy.before;
    auto opened = sys::Open(before.target, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!opened)
        return CutShort::LeftAlone;
    UniqueFd file = std::move(*opened);
    auto found = sys::Fstat(file.Get(), copy.path);
    if (!found || !S_ISREG(found->st_mode) || found->st_dev != before.device || found->st_ino != before.inode)
        return CutShort::LeftAlone;
    const struct stat info = *found;
    ::fcntl(file.Get(), F_SETFL, ::fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK);

    std::string buffer;
    buffer.reserve(kBlock);
    // Already whole: only its sync and its mode may be missing.
    if (static_cast<std::uint64_t>(info.st_size) == copy.text.size() &&
        holdsNew(file.Get(), copy.text, 0, copy.text.size(), buffer)) {
        TRY(sys::Fsync(file.Get(), copy.path));
        TRY(giveBackSetId(file.Get(), before, copy.path));
        return CutShort::Complete;
    }
    auto stood = standing(file.Get(), info, copy, buffer);
    // Written meanwhile by someone else: left as it is.
    auto after = sys::Fstat(file.Get(), copy.path);
    if (!stood || !after || after->st_size != info.st_size || !sameTime(after->st_mtim, info.st_mtim) ||
        !sameTime(after->st_ctim, info.st_ctim))
        return CutShort::LeftAlone;
    buffer = {};

    StepNotes notes(record, file.Get(), before.size, copy.step, stood->from, stood->fromOld);
    GatheringWriter writer;
    TRY(WriteInPlace(file.Get(), WholeOf(copy.text), writer, copy.path, notes.Steps()));
    TRY(giveBackSetId(file.Get(), before, copy.path));
    TRY(CloseFile(file, copy.path));
    return CutShort::Finished;
}

}  // namespace fileio
