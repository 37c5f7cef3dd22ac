#include "store/save_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <sys/uio.h>
#include <unistd.h>

#include "store/file_handle.h"
#include "base/path.h"
#include "store/system_calls.h"

namespace fileio {

namespace {

// A copy starts with its format's line, then the file's path and a NUL byte.
// In the first format the text follows. In the second, the path of the file
// written (links resolved) and a NUL byte follow, then numbers of eight bytes
// in the machine's order:
//
//   NOTED DEVICE INODE SIZE MTIME-S MTIME-NS CTIME-S CTIME-NS MODE BLOCKS CAPACITY
//   BLOCKS checksums of the old content's blocks
//   STEP LENGTH, then CAPACITY bytes of which the first LENGTH count
//
// (NOTED 0: the file before is not known, and nothing after it counts), and
// the text.
constexpr std::string_view kFirstFormat = "lined save copy 1\n";
constexpr std::string_view kFormat = "lined save copy 2\n";
constexpr std::size_t kNumbers = 11;

void putNumber(std::string& out, std::uint64_t number) {
    char bytes[sizeof number];
    std::memcpy(bytes, &number, sizeof number);
    out.append(bytes, sizeof bytes);
}

// The number at at in bytes, which is consumed; nothing past their end.
std::optional<std::uint64_t> takeNumber(std::string_view bytes, std::size_t& at) {
    std::uint64_t number = 0;
    if (bytes.size() < at || bytes.size() - at < sizeof number)
        return std::nullopt;
    std::memcpy(&number, bytes.data() + at, sizeof number);
    at += sizeof number;
    return number;
}

// Gives the copy a name no other copy has; 0 or the errno of the last try.
// EEXIST: a copy of an editor gone long ago that had this process's number.
int nameCopy(HiddenFile& file, const std::string& dir, std::string& name) {
    static unsigned made = 0;
    return TryNames([&dir](int) { return path::Join(dir, fmt::format("{}-{}{}", ::getpid(), ++made, kSaveCopySuffix)); },
                    101, [&file](const std::string& at) { return file.LinkAs(at); }, name);
}

// The part of a copy before its step record.
std::string headerOf(const std::string& shownPath, const FileBefore* before, std::size_t capacity) {
    std::string header(kFormat);
    header += shownPath;
    header.push_back('\0');
    header += before != nullptr ? before->target : std::string();
    header.push_back('\0');
    const FileBefore none;
    const FileBefore& file = before != nullptr ? *before : none;
    for (std::uint64_t number :
         {std::uint64_t{before != nullptr}, static_cast<std::uint64_t>(file.device),
          static_cast<std::uint64_t>(file.inode), file.size, static_cast<std::uint64_t>(file.modified.tv_sec),
          static_cast<std::uint64_t>(file.modified.tv_nsec), static_cast<std::uint64_t>(file.changed.tv_sec),
          static_cast<std::uint64_t>(file.changed.tv_nsec), static_cast<std::uint64_t>(file.permissions),
          static_cast<std::uint64_t>(file.blockHashes.size()), static_cast<std::uint64_t>(capacity)})
        putNumber(header, number);
    for (std::uint64_t hash : file.blockHashes)
        putNumber(header, hash);
    return header;
}

}  // namespace

void NoteStep(const StepRecord& record, std::uint64_t step, std::string_view old) {
    if (record.fd < 0 || old.size() > record.capacity)
        return;
    std::uint64_t numbers[2] = {step, old.size()};
    iovec parts[2] = {{numbers, sizeof numbers}, {const_cast<char*>(old.data()), old.size()}};
    (void)sys::WriteOnceAt(record.fd, std::span<const iovec>(parts, old.empty() ? 1 : 2), static_cast<off_t>(record.at),
                           {});
}

Result<SaveCopy> SaveCopy::Make(const std::string& dir, const std::string& shownPath, const Content& content,
                                GatheringWriter& writer, const FileBefore* before) {
    SaveCopy copy;
    copy.file_ = std::make_unique<HiddenFile>();
    HiddenFile& file = *copy.file_;
    if (int failed = file.Create(dir); failed != 0)
        return FailOs("open", dir, failed);
    const std::size_t capacity =
        before != nullptr ? static_cast<std::size_t>(std::min<std::uint64_t>(GatheringWriter::kWriteBlock, before->size))
                          : 0;
    std::string header = headerOf(shownPath, before, capacity);
    if (before != nullptr) {
        copy.beforeAt_ = kFormat.size() + shownPath.size() + 1 + before->target.size() + 1;
        copy.steps_ = {file.Fd(), header.size(), capacity};
    }
    putNumber(header, kNothingWritten);
    putNumber(header, 0);
    TRY(sys::WriteAll(file.Fd(), header, dir));
    // The room for a block's old bytes, left as a hole until a step is noted.
    if (capacity > 0) {
        if (auto moved = sys::Seek(file.Fd(), static_cast<off_t>(capacity), SEEK_CUR, dir); !moved)
            return FailOs("write", dir, moved.error().code);
    }
    if (int failed = writer.Write(file.Fd(), content, dir); failed != 0)
        return FailOs("write", dir, failed);
    TRY(sys::Fsync(file.Fd(), dir));
    if (int failed = nameCopy(file, dir, copy.name_); failed != 0)
        return FailOs("link", dir, failed);
    if (int failed = SyncDir(dir); failed != 0) {
        (void)sys::Remove(copy.name_);
        copy.name_.clear();
        return FailOs("sync", dir, failed);
    }
    return copy;
}

void SaveCopy::Forget() {
    const std::uint64_t none = 0;
    if (beforeAt_ != 0)
        (void)::pwrite(steps_.fd, &none, sizeof none, static_cast<off_t>(beforeAt_));
    beforeAt_ = 0;
    steps_ = {};
}

SaveCopy::~SaveCopy() {
    // Removed before its lock goes: a start never sees it unlocked meanwhile.
    if (!name_.empty())
        (void)sys::Remove(name_);
}

namespace {

// The path that ends with a NUL byte at at in bytes, which is consumed.
std::optional<std::string> takePath(std::string_view bytes, std::size_t& at) {
    const auto end = bytes.find('\0', at);
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string found(bytes.substr(at, end - at));
    at = end + 1;
    return found;
}

// The rest of a copy of the second format from at: what the file was, the
// step, and the text.
std::optional<SaveCopyContents> readNoted(std::string bytes, std::size_t at, std::string path) {
    SaveCopyContents contents{.path = std::move(path)};
    auto target = takePath(bytes, at);
    if (!target)
        return std::nullopt;
    std::uint64_t numbers[kNumbers];
    for (auto& number : numbers) {
        auto taken = takeNumber(bytes, at);
        if (!taken)
            return std::nullopt;
        number = *taken;
    }
    const auto& [noted, device, inode, size, mtimeS, mtimeNs, ctimeS, ctimeNs, mode, blocks, capacity] = numbers;
    if (blocks > (bytes.size() - at) / sizeof(std::uint64_t))
        return std::nullopt;
    FileBefore before{.target = std::move(*target),
                      .device = static_cast<dev_t>(device),
                      .inode = static_cast<ino_t>(inode),
                      .size = size,
                      .modified = {static_cast<time_t>(mtimeS), static_cast<long>(mtimeNs)},
                      .changed = {static_cast<time_t>(ctimeS), static_cast<long>(ctimeNs)},
                      .permissions = static_cast<mode_t>(mode)};
    before.blockHashes.reserve(static_cast<std::size_t>(blocks));
    for (std::uint64_t block = 0; block < blocks; ++block)
        before.blockHashes.push_back(*takeNumber(bytes, at));
    contents.stepAt = at;
    auto step = takeNumber(bytes, at);
    auto length = takeNumber(bytes, at);
    if (!step || !length || capacity > bytes.size() - at || *length > capacity)
        return std::nullopt;
    contents.step = *step;
    contents.stepOld = bytes.substr(at, static_cast<std::size_t>(*length));
    contents.stepCapacity = static_cast<std::size_t>(capacity);
    at += static_cast<std::size_t>(capacity);
    if (noted == 1)
        contents.before = std::move(before);
    bytes.erase(0, at);
    contents.text = std::move(bytes);
    return contents;
}

}  // namespace

std::optional<SaveCopyContents> ReadSaveCopy(std::string bytes) {
    const bool first = bytes.starts_with(kFirstFormat);
    if (!first && !bytes.starts_with(kFormat))
        return std::nullopt;
    std::size_t at = kFormat.size();
    auto path = takePath(bytes, at);
    if (!path)
        return std::nullopt;
    if (!first)
        return readNoted(std::move(bytes), at, std::move(*path));
    SaveCopyContents contents{.path = std::move(*path)};
    bytes.erase(0, at);
    contents.text = std::move(bytes);
    return contents;
}

}  // namespace fileio
