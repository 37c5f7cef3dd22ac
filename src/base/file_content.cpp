#include "base/file_content.h"

#include <cerrno>
#include <cstdint>
#include <new>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_handle.h"

namespace fileio {

namespace {

// What the gathering writer joins small pieces into; a piece of half this or
// more goes out as it is.
constexpr std::size_t kGather = std::size_t{1} << 20;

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

// --- Writing in place ---

namespace {

// The number of bytes content hands out.
std::uint64_t sizeOf(const Content& content) {
    std::uint64_t size = 0;
    content([&size](std::string_view piece) { size += piece.size(); });
    return size;
}

// Makes room for size bytes in the file open at fd without changing its length
// or content, so that writing them later cannot run out of space or past the
// file size limit; 0 or the errno. A file system that cannot reserve space is
// written without a reservation.
int reserve(int fd, std::uint64_t size) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        return EFBIG;
    if (size == 0)
        return 0;
    while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EOPNOTSUPP || errno == ENOSYS)
            return 0;
        return errno;
    }
    return 0;
}

// The mode of the file open at fd, before it is written: a write by anyone
// but root clears its set-user-ID and set-group-ID bits.
Result<mode_t> modeBeforeWriting(int fd, const std::string& shownPath) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return FailOs("stat", shownPath, errno);
    return info.st_mode & 07777;
}

// Gives the file open at fd back the mode it had before it was written, when
// the write cleared bits of it and the file is the effective user's: the
// owner may set them himself, so the save takes nothing from him. A file of
// someone else's keeps what the system left: the bits would run the text
// this user wrote with the owner's rights.
Status restoreMode(int fd, mode_t before, const std::string& shownPath) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return FailOs("stat", shownPath, errno);
    if ((info.st_mode & 07777) == before || info.st_uid != ::geteuid())
        return {};
    if (::fchmod(fd, before) != 0)
        return FailOs("chmod", shownPath, errno);
    return {};
}

}  // namespace

Status WriteInPlace(int fd, const Content& content, GatheringWriter& writer, const std::string& shownPath) {
    TRY_ASSIGN(const mode_t mode, modeBeforeWriting(fd, shownPath));
    std::uint64_t size = 0;
    try {
        size = sizeOf(content);
    } catch (const std::bad_alloc&) {
        return FailOs("write", shownPath, ENOMEM);
    }
    if (int failed = reserve(fd, size); failed != 0)
        return FailOs("write", shownPath, failed);
    if (int failed = writer.Write(fd, content); failed != 0)
        return FailOs("write", shownPath, failed);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return FailOs("truncate", shownPath, errno);
    TRY(restoreMode(fd, mode, shownPath));
    if (::fsync(fd) != 0)
        return FailOs("sync", shownPath, errno);
    return {};
}

}  // namespace fileio
