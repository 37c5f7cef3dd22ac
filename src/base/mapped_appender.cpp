#include "base/mapped_appender.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace fileio {

namespace {

std::size_t pageSize() {
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

MappedAppender::MappedAppender(UniqueFd fd, off_t end, std::string shownPath)
    : fd_(std::move(fd)), end_(end), shownPath_(std::move(shownPath)) {}

MappedAppender::~MappedAppender() {
    unmap();
}

void MappedAppender::unmap() {
    if (window_ != nullptr)
        ::munmap(window_, windowSize_);
    window_ = nullptr;
    windowSize_ = 0;
}

bool MappedAppender::mapAhead(std::size_t size) {
    unmap();
    const auto page = pageSize();
    const off_t start = end_ - static_cast<off_t>(static_cast<std::size_t>(end_) % page);
    const std::size_t needed = static_cast<std::size_t>(end_ - start) + size;
    const std::size_t length = std::max(kWindow, (needed + page - 1) / page * page);
    // The blocks first: a page of the mapping with no block behind it would
    // end the process (SIGBUS) on a full disk instead of failing an append.
    if (::fallocate(fd_.Get(), 0, start, static_cast<off_t>(length)) != 0) {
        if (errno == EOPNOTSUPP || errno == ENOSYS)
            canMap_ = false;
        return false;
    }
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.Get(), start);
    if (mapped == MAP_FAILED) {
        canMap_ = false;
        return false;
    }
    window_ = static_cast<char*>(mapped);
    windowStart_ = start;
    windowSize_ = length;
    return true;
}

Status MappedAppender::Append(std::string_view bytes) {
    const bool fits = window_ != nullptr && end_ + static_cast<off_t>(bytes.size()) <=
                                                windowStart_ + static_cast<off_t>(windowSize_);
    if (fits || (canMap_ && mapAhead(bytes.size()))) {
        std::memcpy(window_ + (end_ - windowStart_), bytes.data(), bytes.size());
        end_ += static_cast<off_t>(bytes.size());
        return {};
    }
    while (!bytes.empty()) {
        auto written = ::pwrite(fd_.Get(), bytes.data(), bytes.size(), end_);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return FailOs("write", shownPath_, errno);
        bytes.remove_prefix(static_cast<std::size_t>(written));
        end_ += written;
    }
    return {};
}

void MappedAppender::Trim() {
    unmap();
    (void)!::ftruncate(fd_.Get(), end_);
}

}  // namespace fileio
