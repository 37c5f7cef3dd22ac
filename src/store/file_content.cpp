#include "store/file_content.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "store/file_handle.h"

namespace fileio {

namespace {

// What the gathering writer joins small pieces into; a piece of half this or
// more goes out as it is.
constexpr std::size_t kGather = GatheringWriter::kWriteBlock;

}  // namespace

Content WholeOf(std::string_view data) {
    return [data](const Sink& write) { write(data); };
}

// --- Gathered writes ---

GatheringWriter::GatheringWriter() {
    buffer_.reserve(kGather);
}

int GatheringWriter::Write(int fd, const Content& content, std::string_view shownPath) {
    int failed = 0;
    buffer_.clear();
    auto flush = [&] {
        if (failed == 0 && !buffer_.empty())
            failed = WriteFully(fd, buffer_, shownPath);
        buffer_.clear();
    };
    const bool ranOut = RanOutOfMemory([&] {
        content([&](std::string_view piece) {
            if (failed != 0)
                return;
            if (piece.size() >= kGather / 2) {
                flush();
                if (failed == 0)
                    failed = WriteFully(fd, piece, shownPath);
                return;
            }
            if (buffer_.size() + piece.size() > kGather)
                flush();
            buffer_.append(piece);
        });
    });
    if (ranOut)
        return ENOMEM;
    flush();
    return failed;
}

int GatheringWriter::WriteBlocks(int fd, const Content& content,
                                  const std::function<void(std::uint64_t block)>& beforeBlock,
                                  std::string_view shownPath) {
    int failed = 0;
    std::uint64_t block = 0;
    buffer_.clear();
    auto flush = [&] {
        if (failed == 0 && !buffer_.empty()) {
            beforeBlock(block++);
            failed = WriteFully(fd, buffer_, shownPath);
        }
        buffer_.clear();
    };
    const bool ranOut = RanOutOfMemory([&] {
        content([&](std::string_view piece) {
            while (failed == 0 && !piece.empty()) {
                const std::size_t taken = std::min(piece.size(), kWriteBlock - buffer_.size());
                buffer_.append(piece.substr(0, taken));
                piece.remove_prefix(taken);
                if (buffer_.size() == kWriteBlock)
                    flush();
            }
        });
    });
    if (ranOut)
        return ENOMEM;
    flush();
    return failed;
}

// --- Writing in place ---

namespace {

// The number of bytes content hands out.
std::uint64_t sizeOf(const Content& content) {
    std::uint64_t size = 0;
    content([&size](std::string_view piece) { size += piece.size(); });
    return size;
}

// What reserving space ahead came to.
enum class Reserved { Yes, Unsupported };

// Makes room for size bytes in the file open at fd without changing its length
// or content, so that writing them later cannot run out of space or past the
// file size limit; the errno when that fails. A file system that cannot
// reserve space (NFSv3, some FUSE file systems) says so.
std::expected<Reserved, int> reserve(int fd, std::uint64_t size, std::string_view shownPath) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        return std::unexpected(EFBIG);
    if (size == 0)
        return Reserved::Yes;
    const int failed = sys::CodeOf(sys::Allocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size), shownPath));
    if (failed == EOPNOTSUPP || failed == ENOSYS)
        return Reserved::Unsupported;
    if (failed != 0)
        return std::unexpected(failed);
    return Reserved::Yes;
}

// The bytes of content from offset from up to (not including) to.
Content rangeOf(const Content& content, std::uint64_t from, std::uint64_t to) {
    return [&content, from, to](const Sink& write) {
        std::uint64_t at = 0;
        content([&](std::string_view piece) {
            const std::uint64_t start = at;
            at += piece.size();
            if (at <= from || start >= to)
                return;
            const std::uint64_t first = std::max(start, from) - start;
            const std::uint64_t last = std::min(at, to) - start;
            write(piece.substr(first, last - first));
        });
    };
}

// Where space cannot be reserved, the part of content beyond the file's old
// length is written first, at its place, and synced, so that a full disk
// shows while only new bytes are at stake: then the file is cut back to its
// old length and nothing it held has changed. How much of content is left
// to write from the start, or the errno.
std::expected<std::uint64_t, int> growFirst(int fd, const Content& content, std::uint64_t size,
                                            GatheringWriter& writer, std::string_view shownPath,
                                            const InPlaceSteps& steps) {
    auto info = sys::Fstat(fd, shownPath);
    if (!info)
        return std::unexpected(info.error().code);
    const auto oldSize = static_cast<std::uint64_t>(info->st_size);
    if (size <= oldSize)
        return size;
    int failed = sys::CodeOf(sys::Seek(fd, static_cast<off_t>(oldSize), SEEK_SET, shownPath));
    if (failed == 0 && steps.growing)
        steps.growing();
    if (failed == 0)
        failed = writer.Write(fd, rangeOf(content, oldSize, size), shownPath);
    if (failed == 0)
        failed = sys::CodeOf(sys::Fsync(fd, shownPath));
    if (failed != 0) {
        (void)sys::Truncate(fd, static_cast<off_t>(oldSize), shownPath);
        return std::unexpected(failed);
    }
    if (int back = sys::CodeOf(sys::Seek(fd, 0, SEEK_SET, shownPath)); back != 0)
        return std::unexpected(back);
    return oldSize;
}

}  // namespace

Status WriteInPlace(int fd, const Content& content, GatheringWriter& writer, const std::string& shownPath,
                    const InPlaceSteps& steps) {
    std::uint64_t size = 0;
    if (RanOutOfMemory([&] { size = sizeOf(content); }))
        return FailOs("write", shownPath, ENOMEM);
    auto reserved = reserve(fd, size, shownPath);
    if (!reserved)
        return FailOs("write", shownPath, reserved.error());
    std::uint64_t headEnd = size;
    if (*reserved == Reserved::Unsupported) {
        auto grown = growFirst(fd, content, size, writer, shownPath, steps);
        if (!grown)
            return FailOs("write", shownPath, grown.error());
        headEnd = *grown;
    }
    auto writeHead = [&](const Content& head) {
        return steps.block ? writer.WriteBlocks(fd, head, steps.block, shownPath) : writer.Write(fd, head, shownPath);
    };
    if (int failed = headEnd == size ? writeHead(content) : writeHead(rangeOf(content, 0, headEnd)); failed != 0)
        return FailOs("write", shownPath, failed);
    TRY(sys::Truncate(fd, static_cast<off_t>(size), shownPath));
    return sys::Fsync(fd, shownPath);
}

// --- What a write takes from a file ---

namespace {

constexpr const char* kCapabilities = "security.capability";

// The value of the file capabilities of the file open at fd, nothing when it
// has none, or the errno.
std::optional<std::string> capabilitiesOf(int fd, std::string_view shownPath, int& failed) {
    failed = 0;
    auto value = sys::GetAttributeOpen(fd, kCapabilities, shownPath);
    if (value)
        return std::move(*value);
    if (value.error().code != ENODATA && value.error().code != ENOTSUP)
        failed = value.error().code;
    return std::nullopt;
}

}  // namespace

Result<Privileges> NotePrivileges(int fd, const std::string& shownPath) {
    TRY_ASSIGN(const auto info, sys::Fstat(fd, shownPath));
    int failed = 0;
    auto capabilities = capabilitiesOf(fd, shownPath, failed);
    if (failed != 0)
        return FailOs("getxattr", shownPath, failed);
    return Privileges{static_cast<mode_t>(info.st_mode & 07777), std::move(capabilities)};
}

Status RestorePrivileges(int fd, const Privileges& before, const std::string& shownPath) {
    TRY_ASSIGN(const auto info, sys::Fstat(fd, shownPath));
    bool restored = false;
    if ((info.st_mode & 07777) != before.mode && info.st_uid == ::geteuid()) {
        TRY(sys::Chmod(fd, before.mode, shownPath));
        restored = true;
    }
    if (before.capabilities) {
        int failed = 0;
        if (!capabilitiesOf(fd, shownPath, failed) && failed == 0) {
            // Only a privileged user may set them: anyone else's write leaves
            // the file without, as the system meant.
            auto set = sys::SetAttribute(fd, kCapabilities, *before.capabilities, shownPath);
            if (set)
                restored = true;
            else if (set.error().code != EPERM)
                return set;
        }
    }
    if (restored)
        return sys::Fsync(fd, shownPath);
    return {};
}

}  // namespace fileio
