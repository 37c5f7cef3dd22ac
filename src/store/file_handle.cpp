#include "store/file_handle.h"

#include <cerrno>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fileio {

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
Result<UniqueFd> openPastLeases(const std::string& path, int flags, mode_t mode) {
    auto opened = sys::Open(path, flags, mode);
    if (opened || opened.error().code != EWOULDBLOCK || (flags & O_ACCMODE) == O_RDONLY)
        return opened;
    return sys::Open(path, flags & ~O_NONBLOCK, mode);
}

// Opens with how's flags; with how.created, first as a new file only, so that
// it is known whether this open made it.
Result<UniqueFd> openWithoutWaiting(const std::string& path, const RegularOpen& how) {
    int flags = how.flags | O_NONBLOCK | O_CLOEXEC;
    flags |= how.access == Access::Read ? O_RDONLY : O_WRONLY;
    if (how.links == Links::Refuse)
        flags |= O_NOFOLLOW;
    if (how.created == nullptr || (flags & O_CREAT) == 0)
        return openPastLeases(path, flags, how.mode);
    auto made = sys::Open(path, flags | O_EXCL, how.mode);
    *how.created = made.has_value();
    if (made || made.error().code != EEXIST)
        return made;
    return openPastLeases(path, flags & ~O_CREAT, how.mode);
}

}  // namespace

Result<UniqueFd> OpenRegular(const std::string& path, const RegularOpen& how, std::string_view shownPath) {
    if (shownPath.empty())
        shownPath = path;
    if (HasNul(path))
        return FailOs("open", shownPath, EINVAL);
    auto opened = openWithoutWaiting(path, how);
    if (!opened)
        return FailOs("open", shownPath, opened.error().code);
    UniqueFd file = std::move(*opened);
    TRY_ASSIGN(const auto info, sys::Fstat(file.Get(), shownPath));
    const char* verb = how.access == Access::Read ? "read" : "write";
    if (S_ISDIR(info.st_mode))
        return FailOs(verb, shownPath, EISDIR);
    if (!S_ISREG(info.st_mode))
        return Fail(fmt::format("{} {}: not a regular file", verb, shownPath));
    ::fcntl(file.Get(), F_SETFL, ::fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

// --- Writing, closing and locking ---

int WriteFully(int fd, std::string_view data, std::string_view shownPath) {
    auto written = sys::WriteAll(fd, data, shownPath);
    return written ? 0 : written.error().code;
}

Status CloseFile(UniqueFd& file, std::string_view shownPath) {
    if (int failed = file.Close(); failed != 0)
        return FailOs("close", shownPath, failed);
    return {};
}

int Lock(int fd, int operation) {
    auto locked = sys::Lock(fd, operation, {});
    return locked ? 0 : locked.error().code;
}

}  // namespace fileio
