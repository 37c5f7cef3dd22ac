#include "store/file_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/file_handle.h"
#include "store/system_calls.h"

namespace fileio {

// --- Reading ---

namespace {

// The file is read a piece at a time, and between two pieces the reader asks
// whether to stop: a piece takes a few milliseconds even on a busy machine
// (its memory is asked for piece by piece too), so that Ctrl-C or a
// termination stops the read of a file of any size at once, and a file of
// gigabytes still takes only a few hundred reads.
constexpr std::size_t kReadPiece = std::size_t{4} << 20;

// Below this, a buffer is left to the system's usual ways.
constexpr std::size_t kLarge = std::size_t{4} << 20;

// The whole pages inside [buffer, buffer + size), or an empty span.
std::pair<void*, std::size_t> wholePages(char* buffer, std::size_t size) {
    auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto start = (reinterpret_cast<std::uintptr_t>(buffer) + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~(page - 1);
    return {reinterpret_cast<void*>(start), end > start ? end - start : 0};
}

// Asks for the memory of a large buffer about to be filled in large pages: a
// page fault per 4 KB page costs more than the read itself, and scanning
// memory mapped in small pages is slower too. Only advice: a system that does
// not take it reads as usual.
void askForLargePages(char* buffer, std::size_t size) {
    if (size < kLarge)
        return;
    auto [at, length] = wholePages(buffer, size);
    if (length > 0)
        (void)::madvise(at, length, MADV_HUGEPAGE);
}

// Has the memory of the next piece of a large buffer mapped at once, not page
// by page as the read reaches it.
void prepareForFilling(char* piece, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    auto [at, length] = wholePages(piece, size);
    if (length > 0)
        (void)::madvise(at, length, MADV_POPULATE_WRITE);
#else
    (void)piece;
    (void)size;
#endif
}

// Reads from fd into piece until it is full or the file ends: the bytes read,
// and whether the end was met; or the errno of the failed read.
struct Filled {
    std::size_t bytes = 0;
    bool atEnd = false;
    int failure = 0;
};

Filled fill(int fd, char* piece, std::size_t size, std::string_view path) {
    Filled filled;
    while (filled.bytes < size) {
        auto got = sys::Read(fd, piece + filled.bytes, size - filled.bytes, path);
        if (!got) {
            filled.failure = got.error().code;
            break;
        }
        if (*got == 0) {
            filled.atEnd = true;
            break;
        }
        filled.bytes += *got;
    }
    return filled;
}

// Reads fd to its end into content, which is reserved for about expected
// bytes (more when the file holds more than it said, as files in /proc do)
// and filled straight, without zero-filling it first. Asks checkStop after
// every piece and fails with its error when it says stop; a failed read
// fails in the system's words.
Status readToEnd(int fd, const std::string& path, std::size_t expected, std::string& content,
                 const StopCheck& checkStop) {
    content.reserve(expected + 1);
    askForLargePages(content.data(), content.capacity());
    for (;;) {
        if (content.size() == content.capacity()) {
            content.reserve(content.capacity() * 2);
            askForLargePages(content.data() + content.size(), content.capacity() - content.size());
        }
        const bool large = content.capacity() >= kLarge;
        const std::size_t size = content.size();
        const std::size_t piece = std::min(content.capacity() - size, kReadPiece);
        Filled filled;
        content.resize_and_overwrite(size + piece, [&](char* buffer, std::size_t) {
            if (large)
                prepareForFilling(buffer + size, piece);
            filled = fill(fd, buffer + size, piece, path);
            return size + filled.bytes;
        });
        if (filled.failure != 0)
            return FailOs("read", path, filled.failure);
        if (filled.atEnd)
            return {};
        TRY(checkStop());
    }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, ReadOptions options, const StopCheck& checkStop) {
    // Only a plain file is read: a pipe or a device (/dev/zero) may never come
    // to an end.
    TRY_ASSIGN(auto file, OpenRegular(path, {.access = Access::Read,
                                             .links = options.followLinks ? Links::Follow : Links::Refuse}));
    if (options.sharedLock)
        TRY(sys::Lock(file.Get(), LOCK_SH, path));
    // After the lock: the size a writer that held it left behind.
    return ReadRest(file.Get(), path, checkStop);
}

Result<std::string> ReadRest(int fd, const std::string& path, const StopCheck& checkStop) {
    TRY_ASSIGN(const auto info, sys::Fstat(fd, path));
    std::string content;
    TRY(readToEnd(fd, path, static_cast<std::size_t>(info.st_size), content, checkStop));
    return content;
}

// --- What stands at a path ---

bool FileIdentity::operator==(const FileIdentity& other) const {
    if (exists != other.exists)
        return false;
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return !exists || (type == other.type && device == other.device && inode == other.inode && size == other.size &&
                       same(modified, other.modified) && same(changed, other.changed));
}

Result<FileIdentity> Identify(const std::string& path) {
    if (HasNul(path))
        return FailOs("stat", path, EINVAL);
    auto info = sys::Stat(path);
    if (!info && info.error().code == ENOENT)
        return FileIdentity{};
    TRY(info);
    return IdentityOf(*info);
}

FileIdentity IdentityOf(const struct stat& info) {
    const FileType type = S_ISDIR(info.st_mode)   ? FileType::Directory
                          : S_ISREG(info.st_mode) ? FileType::Regular
                                                  : FileType::Other;
    return FileIdentity{.exists = true,
                        .type = type,
                        .device = info.st_dev,
                        .inode = info.st_ino,
                        .size = info.st_size,
                        .modified = info.st_mtim,
                        .changed = info.st_ctim,
                        .permissions = static_cast<mode_t>(info.st_mode & 07777)};
}

Result<FileType> Stat(const std::string& path) {
    TRY_ASSIGN(auto identity, Identify(path));
    if (!identity.exists)
        return FailOs("stat", path, ENOENT);
    return identity.type;
}

}  // namespace fileio
