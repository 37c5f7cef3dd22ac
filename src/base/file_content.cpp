#include "base/file_content.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <new>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/file_handle.h"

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

int GatheringWriter::Write(int fd, const Content& content) {
    int failed = 0;
    buffer_.clear();
    auto flush = [&] {
        if (failed == 0 && !buffer_.empty())
            failed = WriteFully(fd, buffer_);
        buffer_.clear();
    };
    try {
        content([&](std::string_view piece) {
            if (failed != 0)
                return;
            if (piece.size() >= kGather / 2) {
                flush();
                if (failed == 0)
                    failed = WriteFully(fd, piece);
                return;
            }
            if (buffer_.size() + piece.size() > kGather)
                flush();
            buffer_.append(piece);
        });
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    flush();
    return failed;
}

int GatheringWriter::WriteBlocks(int fd, const Content& content,
                                  const std::function<void(std::uint64_t block)>& beforeBlock) {
    int failed = 0;
    std::uint64_t block = 0;
    buffer_.clear();
    auto flush = [&] {
        if (failed == 0 && !buffer_.empty()) {
            beforeBlock(block++);
            failed = WriteFully(fd, buffer_);
        }
        buffer_.clear();
    };
    try {
        content([&](std::string_view piece) {
            while (failed == 0 && !piece.empty()) {
                const std::size_t taken = std::min(piece.size(), kWriteBlock - buffer_.size());
                buffer_.append(piece.substr(0, taken));
                piece.remove_prefix(taken);
                if (buffer_.size() == kWriteBlock)
                    flush();
            }
        });
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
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
std::expected<Reserved, int> reserve(int fd, std::uint64_t size) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        return std::unexpected(EFBIG);
    if (size == 0)
        return Reserved::Yes;
    while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EOPNOTSUPP || errno == ENOSYS)
            return Reserved::Unsupported;
        return std::unexpected(errno);
    }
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
                                            GatheringWriter& writer, const InPlaceSteps& steps) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::unexpected(errno);
    const auto oldSize = static_cast<std::uint64_t>(info.st_size);
    if (size <= oldSize)
        return size;
    int failed = ::lseek(fd, static_cast<off_t>(oldSize), SEEK_SET) < 0 ? errno : 0;
    if (failed == 0 && steps.growing)
        steps.growing();
    if (failed == 0)
        failed = writer.Write(fd, rangeOf(content, oldSize, size));
    if (failed == 0 && ::fsync(fd) != 0)
        failed = errno;
    if (failed != 0) {
        (void)!::ftruncate(fd, static_cast<off_t>(oldSize));
        return std::unexpected(failed);
    }
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return std::unexpected(errno);
    return oldSize;
}

}  // namespace

Status WriteInPlace(int fd, const Content& content, GatheringWriter& writer, const std::string& shownPath,
                    const InPlaceSteps& steps) {
    std::uint64_t size = 0;
    try {
        size = sizeOf(content);
    } catch (const std::bad_alloc&) {
        return FailOs("write", shownPath, ENOMEM);
    }
    auto reserved = reserve(fd, size);
    if (!reserved)
        return FailOs("write", shownPath, reserved.error());
    std::uint64_t headEnd = size;
    if (*reserved == Reserved::Unsupported) {
        auto grown = growFirst(fd, content, size, writer, steps);
        if (!grown)
            return FailOs("write", shownPath, grown.error());
        headEnd = *grown;
    }
    auto writeHead = [&](const Content& head) {
        return steps.block ? writer.WriteBlocks(fd, head, steps.block) : writer.Write(fd, head);
    };
    if (int failed = headEnd == size ? writeHead(content) : writeHead(rangeOf(content, 0, headEnd)); failed != 0)
        return FailOs("write", shownPath, failed);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return FailOs("truncate", shownPath, errno);
    if (::fsync(fd) != 0)
        return FailOs("sync", shownPath, errno);
    return {};
}

// --- What a write takes from a file ---

namespace {

constexpr const char* kCapabilities = "security.capability";

// The value of the file capabilities of the file open at fd, nothing when it
// has none, or the errno.
std::optional<std::string> capabilitiesOf(int fd, int& failed) {
    failed = 0;
    for (;;) {
        ssize_t size = ::fgetxattr(fd, kCapabilities, nullptr, 0);
        if (size < 0) {
            if (errno != ENODATA && errno != ENOTSUP)
                failed = errno;
            return std::nullopt;
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        size = ::fgetxattr(fd, kCapabilities, value.data(), value.size());
        if (size >= 0) {
            value.resize(static_cast<std::size_t>(size));
            return value;
        }
        // Changed in between: asked again.
        if (errno != ERANGE) {
            if (errno != ENODATA)
                failed = errno;
            return std::nullopt;
        }
    }
}

}  // namespace

Result<Privileges> NotePrivileges(int fd, const std::string& shownPath) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return FailOs("stat", shownPath, errno);
    int failed = 0;
    auto capabilities = capabilitiesOf(fd, failed);
    if (failed != 0)
        return FailOs("getxattr", shownPath, failed);
    return Privileges{static_cast<mode_t>(info.st_mode & 07777), std::move(capabilities)};
}

Status RestorePrivileges(int fd, const Privileges& before, const std::string& shownPath) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return FailOs("stat", shownPath, errno);
    bool restored = false;
    if ((info.st_mode & 07777) != before.mode && info.st_uid == ::geteuid()) {
        if (::fchmod(fd, before.mode) != 0)
            return FailOs("chmod", shownPath, errno);
        restored = true;
    }
    if (before.capabilities) {
        int failed = 0;
        if (!capabilitiesOf(fd, failed) && failed == 0) {
            // Only a privileged user may set them: anyone else's write leaves
            // the file without, as the system meant.
            if (::fsetxattr(fd, kCapabilities, before.capabilities->data(), before.capabilities->size(), 0) == 0)
                restored = true;
            else if (errno != EPERM)
                return FailOs("setxattr", shownPath, errno);
        }
    }
    if (restored && ::fsync(fd) != 0)
        return FailOs("sync", shownPath, errno);
    return {};
}

}  // namespace fileio
