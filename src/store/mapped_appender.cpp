/*
 * Appends at end_ by copying bytes into a shared mapping (the window) whose blocks were reserved
 * first; when the window is too small, mapAhead reserves and maps a new one, and when mapping is
 * off, Append falls back to a positional write. Each step that needs a descriptor goes through
 * open, which uses the held one until Named drops it, then reopens by path and refuses a file
 * whose device and inode differ. Trim unmaps and cuts the file back to end_.
 */
#include "store/mapped_appender.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/system_calls.h"

namespace fileio {

namespace {

std::size_t pageSize() {
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

MappedAppender::MappedAppender(std::string path, off_t end, UniqueFd fd)
    : path_(std::move(path)), end_(end), fd_(std::move(fd)) {
    if (auto info = sys::Fstat(fd_.Get(), path_)) {
        device_ = info->st_dev;
        inode_ = info->st_ino;
    }
}

MappedAppender::~MappedAppender() {
    unmap();
}

void MappedAppender::Named() {
    (void)fd_.Close();
}

int MappedAppender::open(UniqueFd& opened) noexcept {
    if (fd_.IsOpen())
        return fd_.Get();
    auto file = sys::Open(path_, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!file) {
        errno = file.error().code;
        return -1;
    }
    opened = std::move(*file);
    // Another file put at the path (a journal that took its place) is not this one.
    auto info = sys::Fstat(opened.Get(), path_);
    if (!info) {
        errno = info.error().code;
        return -1;
    }
    // A different file at the path fails with ESTALE rather than taking bytes meant for this one.
    if (info->st_dev != device_ || info->st_ino != inode_) {
        errno = ESTALE;
        return -1;
    }
    return opened.Get();
}

void MappedAppender::unmap() noexcept {
    if (window_ != nullptr)
        ::munmap(window_, windowSize_);
    window_ = nullptr;
    windowSize_ = 0;
}

bool MappedAppender::mapAhead(std::size_t size) noexcept {
    UniqueFd opened;
    const int fd = open(opened);
    if (fd < 0)
        return false;
    const auto page = pageSize();
    // The window starts on a page boundary: with 4096-byte pages and end_ 10000, start is 8192,
    // and 100 bytes need 1908, rounded to 4096, then raised to kWindow.
    const off_t start = end_ - static_cast<off_t>(static_cast<std::size_t>(end_) % page);
    const std::size_t needed = static_cast<std::size_t>(end_ - start) + size;
    const std::size_t length = std::max(kWindow, (needed + page - 1) / page * page);
    // The blocks first: a page of the mapping with no block behind it would
    // end the process (SIGBUS) on a full disk instead of failing an append.
    if (const int failed = sys::CodeOf(sys::Allocate(fd, 0, start, static_cast<off_t>(length), path_)); failed != 0) {
        // Only a file system that cannot reserve space turns mapping off for good; other failures,
        // such as a full disk, let a later append try again.
        if (failed == EOPNOTSUPP || failed == ENOSYS)
            canMap_ = false;
        return false;
    }
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, start);
    if (mapped == MAP_FAILED) {
        canMap_ = false;
        return false;
    }
    // The old window goes only once the new one is mapped, so a failure above keeps it.
    unmap();
    window_ = static_cast<char*>(mapped);
    windowStart_ = start;
    windowSize_ = length;
    return true;
}

int MappedAppender::Append(std::string_view bytes) noexcept {
    const bool fits = window_ != nullptr && end_ + static_cast<off_t>(bytes.size()) <=
                                                windowStart_ + static_cast<off_t>(windowSize_);
    if (fits || (canMap_ && mapAhead(bytes.size()))) {
        std::memcpy(window_ + (end_ - windowStart_), bytes.data(), bytes.size());
        end_ += static_cast<off_t>(bytes.size());
        return 0;
    }
    UniqueFd opened;
    const int fd = open(opened);
    if (fd < 0)
        return errno;
    // A failed write leaves end_ where it was.
    if (const int failed = sys::CodeOf(sys::WriteAllAt(fd, bytes, end_, path_)); failed != 0)
        return failed;
    end_ += static_cast<off_t>(bytes.size());
    return 0;
}

int MappedAppender::Sync() noexcept {
    UniqueFd opened;
    const int fd = open(opened);
    if (fd < 0)
        return errno;
    return sys::CodeOf(sys::Fdatasync(fd, path_));
}

void MappedAppender::Trim() noexcept {
    // Unmapped before truncating, so no mapped page lies past the new end; a later Append maps
    // afresh.
    unmap();
    UniqueFd opened;
    const int fd = open(opened);
    if (fd >= 0)
        (void)sys::Truncate(fd, end_, path_);
}

}  // namespace fileio
