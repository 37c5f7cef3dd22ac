/*
 * Appends bytes at end_ by copying them into a shared mapping of space preallocated ahead, and
 * falls back to pwrite where the file system cannot preallocate or the mapping fails. Once Named
 * closes fd_, every call reopens the file by path, and the device and inode recorded at
 * construction make sure the file reopened is the same one. Trim unmaps and cuts the file back to
 * end_.
 */
#include "base/mapped_appender.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileio {

namespace {

std::size_t pageSize() {
    // Asked of the system once; later calls reuse the value.
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

MappedAppender::MappedAppender(std::string path, off_t end, UniqueFd fd)
    : path_(std::move(path)), end_(end), fd_(std::move(fd)) {
    // Recorded so that open can tell this file from another later put at its name.
    struct stat info {};
    if (::fstat(fd_.Get(), &info) == 0) {
        device_ = info.st_dev;
        inode_ = info.st_ino;
    }
}

MappedAppender::~MappedAppender() {
    unmap();
}

// From here on each call reopens the file by path through open.
void MappedAppender::Named() {
    (void)fd_.Close();
}

// Returns fd_ while it is open; otherwise the descriptor is held in opened, which closes it when
// the caller's scope ends. Gives -1 with errno set on failure.
int MappedAppender::open(UniqueFd& opened) noexcept {
    if (fd_.IsOpen())
        return fd_.Get();
    opened = UniqueFd(::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!opened.IsOpen())
        return -1;
    // Another file put at the path (a journal that took its place) is not this one.
    struct stat info {};
    if (::fstat(opened.Get(), &info) != 0)
        return -1;
    if (info.st_dev != device_ || info.st_ino != inode_) {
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
    // The window starts at the page holding end_: with 4096-byte pages and end_ 10000, start is
    // 8192, needed is 1808 plus size, and length is that rounded up to pages, at least kWindow.
    const off_t start = end_ - static_cast<off_t>(static_cast<std::size_t>(end_) % page);
    const std::size_t needed = static_cast<std::size_t>(end_ - start) + size;
    const std::size_t length = std::max(kWindow, (needed + page - 1) / page * page);
    // The blocks first: a page of the mapping with no block behind it would
    // end the process (SIGBUS) on a full disk instead of failing an append.
    if (::fallocate(fd, 0, start, static_cast<off_t>(length)) != 0) {
        // Only unsupported preallocation stops mapping for good; a full disk fails this append
        // alone.
        if (errno == EOPNOTSUPP || errno == ENOSYS)
            canMap_ = false;
        return false;
    }
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, start);
    if (mapped == MAP_FAILED) {
        canMap_ = false;
        return false;
    }
    // The old window goes only once the new mapping exists.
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
    off_t at = end_;
    // Retries after EINTR; on another error end_ stays put, though part of bytes may be in the
    // file.
    for (std::string_view rest = bytes; !rest.empty();) {
        auto written = ::pwrite(fd, rest.data(), rest.size(), at);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        rest.remove_prefix(static_cast<std::size_t>(written));
        at += written;
    }
    end_ = at;
    return 0;
}

int MappedAppender::Sync() noexcept {
    UniqueFd opened;
    const int fd = open(opened);
    if (fd < 0 || ::fdatasync(fd) != 0)
        return errno;
    return 0;
}

void MappedAppender::Trim() noexcept {
    // Unmapped first, so that no mapped page lies past the new end.
    unmap();
    UniqueFd opened;
    const int fd = open(opened);
    if (fd >= 0)
        (void)!::ftruncate(fd, end_);
}

}  // namespace fileio
