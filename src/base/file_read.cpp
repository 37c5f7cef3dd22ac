#include "base/file_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_handle.h"

namespace fileio {

// --- Reading ---

namespace {

// Asks for the memory of a large buffer about to be filled in large pages, and
// for all of it at once: a page fault per 4 KB page costs more than the read
// itself, and scanning memory mapped in small pages is slower too. Only advice:
// a system that does not take it reads as usual.
void prepareForFilling(char* buffer, std::size_t size) {
    constexpr std::size_t kLarge = std::size_t{4} << 20;
    if (size < kLarge)
        return;
    auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto start = (reinterpret_cast<std::uintptr_t>(buffer) + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~(page - 1);
    auto* at = reinterpret_cast<void*>(start);
    (void)::madvise(at, end - start, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    (void)::madvise(at, end - start, MADV_POPULATE_WRITE);
#endif
}

// Reads fd to its end into a string of about expected bytes (more when the
// file holds more than it said, as files in /proc do), straight into the
// result without zero-filling it first; a file usually takes one read. 0 or
// the errno of the failed read.
int readToEnd(int fd, std::size_t expected, std::string& content) {
    std::size_t size = 0;
    bool atEnd = false;
    int failure = 0;
    while (!atEnd && failure == 0) {
        content.resize_and_overwrite(std::max(expected + 1, size * 2), [&](char* buffer, std::size_t room) {
            prepareForFilling(buffer + size, room - size);
            while (size < room) {
                auto got = ::read(fd, buffer + size, room - size);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    failure = errno;
                if (got <= 0) {
                    atEnd = got == 0;
                    break;
                }
                size += static_cast<std::size_t>(got);
            }
            return size;
        });
    }
    return failure;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, ReadOptions options) {
    // Only a plain file is read: a pipe or a device (/dev/zero) may never come
    // to an end.
    TRY_ASSIGN(auto file, OpenRegular(path, {.access = Access::Read,
                                             .links = options.followLinks ? Links::Follow : Links::Refuse}));
    if (options.sharedLock) {
        if (int failed = Lock(file.Get(), LOCK_SH); failed != 0)
            return FailOs("lock", path, failed);
    }
    // After the lock: the size a writer that held it left behind.
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0)
        return FailOs("stat", path, errno);
    std::string content;
    if (int failed = readToEnd(file.Get(), static_cast<std::size_t>(info.st_size), content); failed != 0)
        return FailOs("read", path, failed);
    return content;
}

// --- What stands at a path ---

bool FileIdentity::operator==(const FileIdentity& other) const {
    if (exists != other.exists)
        return false;
    return !exists || (type == other.type && device == other.device && inode == other.inode && size == other.size &&
                       modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec);
}

Result<FileIdentity> Identify(const std::string& path) {
    if (HasNul(path))
        return FailOs("stat", path, EINVAL);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return FileIdentity{};
        return FailOs("stat", path, errno);
    }
    const FileType type = S_ISDIR(info.st_mode)   ? FileType::Directory
                          : S_ISREG(info.st_mode) ? FileType::Regular
                                                  : FileType::Other;
    return FileIdentity{true, type, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_mode & 07777};
}

Result<FileType> Stat(const std::string& path) {
    TRY_ASSIGN(auto identity, Identify(path));
    if (!identity.exists)
        return FailOs("stat", path, ENOENT);
    return identity.type;
}

}  // namespace fileio
