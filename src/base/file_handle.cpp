#include "base/file_handle.h"

#include <cerrno>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileio {

// --- The descriptor ---

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        (void)Close();
        fd_ = other.Release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    (void)Close();
}

int UniqueFd::Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

int UniqueFd::Close() {
    if (fd_ < 0)
        return 0;
    return ::close(Release()) == 0 ? 0 : errno;
}

// --- Opening a regular file ---

bool HasNul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

namespace {

// An open for writing of a file someone holds a read lease on (this editor
// holds one on every large file it has loaded, fileio::LoadedFile) fails at
// once when it does not wait, and the lease's holder is told to let it go.
// It is tried again, waiting, as any writer waits for a lease's holder: when
// that is this editor, it has copied the file's bytes and let the lease go
// before the first open returned, and there is nothing to wait for; another
// program has the system's time to let its lease go.
int openPastLeases(const char* path, int flags, mode_t mode) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EWOULDBLOCK || (flags & O_ACCMODE) == O_RDONLY)
        return fd;
    return ::open(path, flags & ~O_NONBLOCK, mode);
}

// Opens with how's flags; with how.created, first as a new file only, so that
// it is known whether this open made it.
UniqueFd openWithoutWaiting(const std::string& path, const RegularOpen& how) {
    int flags = how.flags | O_NONBLOCK | O_CLOEXEC;
    flags |= how.access == Access::Read ? O_RDONLY : O_WRONLY;
    if (how.links == Links::Refuse)
        flags |= O_NOFOLLOW;
    if (how.created == nullptr || (flags & O_CREAT) == 0)
        return UniqueFd(openPastLeases(path.c_str(), flags, how.mode));
    UniqueFd made(::open(path.c_str(), flags | O_EXCL, how.mode));
    *how.created = made.IsOpen();
    if (made.IsOpen() || errno != EEXIST)
        return made;
    return UniqueFd(openPastLeases(path.c_str(), flags & ~O_CREAT, how.mode));
}

}  // namespace

Result<UniqueFd> OpenRegular(const std::string& path, const RegularOpen& how, std::string_view shownPath) {
    if (shownPath.empty())
        shownPath = path;
    if (HasNul(path))
        return FailOs("open", shownPath, EINVAL);
    UniqueFd file = openWithoutWaiting(path, how);
    if (!file.IsOpen())
        return FailOs("open", shownPath, errno);
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0)
        return FailOs("stat", shownPath, errno);
    const char* verb = how.access == Access::Read ? "read" : "write";
    if (S_ISDIR(info.st_mode))
        return FailOs(verb, shownPath, EISDIR);
    if (!S_ISREG(info.st_mode))
        return Fail(fmt::format("{} {}: not a regular file", verb, shownPath));
    ::fcntl(file.Get(), F_SETFL, ::fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

// --- Writing, closing and locking ---

int WriteFully(int fd, std::string_view data) {
    while (!data.empty()) {
        auto written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

Status CloseFile(UniqueFd& file, std::string_view shownPath) {
    if (int failed = file.Close(); failed != 0)
        return FailOs("close", shownPath, failed);
    return {};
}

int Lock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

}  // namespace fileio
