#include "base/locked_file.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_content.h"
#include "base/file_handle.h"
#include "base/file_read.h"
#include "base/hidden_file.h"
#include "base/path.h"

namespace fileio {

namespace {

// A file with a second name is refused as a symbolic link is: that name may
// be anybody's file, planted at path as a hard link (where the system lets a
// user link to files he does not own), and writing here would write it.
// Checked on the open file, so the file refused is the one that would be written.
Status refuseOtherNames(int fd, const std::string& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return FailOs("stat", path, errno);
    if (info.st_nlink > 1)
        return FailOs("open", path, EMLINK);
    return {};
}

// Opens the regular file really at path for writing (see OpenRegular), or
// for reading and writing (Access::Read with O_RDWR in flags: one descriptor
// that reads and writes the same file), creating it with mode, and locks it
// exclusively; a file with more than one name is refused ("too many links").
Result<UniqueFd> openLocked(const std::string& path, Access access, int flags, mode_t mode,
                            bool* created = nullptr) {
    TRY_ASSIGN(auto file, OpenRegular(path, {.access = access,
                                             .links = Links::Refuse,
                                             .flags = flags | O_CREAT,
                                             .mode = mode,
                                             .created = created}));
    TRY(refuseOtherNames(file.Get(), path));
    if (int failed = Lock(file.Get(), LOCK_EX); failed != 0)
        return FailOs("lock", path, failed);
    return file;
}

}  // namespace

Status RewriteFile(const std::string& path, std::string_view data, mode_t mode) {
    GatheringWriter writer;
    bool created = false;
    TRY_ASSIGN(auto file, openLocked(path, Access::Write, 0, mode, &created));
    if (auto written = WriteInPlace(file.Get(), WholeOf(data), writer, path); !written) {
        // A file made here that did not get its content goes again, while it
        // is still locked: an empty file would stand for content that was
        // never there.
        if (created)
            ::unlink(path.c_str());
        return written;
    }
    return CloseFile(file, path);
}

Status AppendFile(const std::string& path, std::string_view data, mode_t mode, Durability durability) {
    bool created = false;
    TRY_ASSIGN(auto file, openLocked(path, Access::Write, O_APPEND, mode, &created));
    struct stat before {};
    if (::fstat(file.Get(), &before) != 0)
        return FailOs("stat", path, errno);
    if (int failed = WriteFully(file.Get(), data); failed != 0) {
        // What did get written would glue the next line onto half of this one.
        (void)!::ftruncate(file.Get(), before.st_size);
        return FailOs("write", path, failed);
    }
    if (durability == Durability::Kernel)
        return {};
    if (::fdatasync(file.Get()) != 0)
        return FailOs("sync", path, errno);
    if (int failed = created ? SyncDir(path::Dir(path)) : 0; failed != 0)
        return FailOs("sync", path::Dir(path), failed);
    return {};
}

Status AppendKeepingLastLines(const std::string& path, std::string_view lines, std::size_t keep, mode_t mode) {
    TRY_ASSIGN(auto file, openLocked(path, Access::Read, O_RDWR, mode));
    struct stat before {};
    if (::fstat(file.Get(), &before) != 0)
        return FailOs("stat", path, errno);
    TRY_ASSIGN(auto content, ReadRest(file.Get(), path));
    // A last line cut short by a write that never ended is ended here, so
    // that the next one is not glued onto it.
    if (!content.empty() && content.back() != '\n')
        content.push_back('\n');

    if ((before.st_mode & ~mode & 0777) != 0 && ::fchmod(file.Get(), before.st_mode & mode & 0777) != 0)
        return FailOs("chmod", path, errno);
    content.append(lines);
    std::size_t count = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    if (count <= keep) {
        const auto at = static_cast<std::size_t>(before.st_size);
        if (int failed = WriteFully(file.Get(), std::string_view(content).substr(std::min(at, content.size())));
            failed != 0) {
            (void)!::ftruncate(file.Get(), before.st_size);
            return FailOs("write", path, failed);
        }
        return CloseFile(file, path);
    }
    std::size_t start = 0;
    for (; count > keep; --count)
        start = content.find('\n', start) + 1;
    if (::lseek(file.Get(), 0, SEEK_SET) != 0)
        return FailOs("seek", path, errno);
    GatheringWriter writer;
    TRY(WriteInPlace(file.Get(), WholeOf(std::string_view(content).substr(start)), writer, path));
    return CloseFile(file, path);
}

Result<std::string> TakeFile(const std::string& path) {
    // Read and cut through one descriptor, so that both meet the same file:
    // opened for reading, with O_RDWR added (O_RDONLY is no bit of its own).
    TRY_ASSIGN(auto file, OpenRegular(path, {.access = Access::Read, .links = Links::Refuse, .flags = O_RDWR}));
    TRY(refuseOtherNames(file.Get(), path));
    if (int failed = Lock(file.Get(), LOCK_EX); failed != 0)
        return FailOs("lock", path, failed);
    TRY_ASSIGN(auto content, ReadRest(file.Get(), path));
    if (::ftruncate(file.Get(), 0) != 0)
        return FailOs("truncate", path, errno);
    return content;
}

Status UpdateFile(const std::string& path, mode_t mode, const FileChange& change) {
    const std::string dir = path::Dir(path);
    for (;;) {
        TRY_ASSIGN(auto file, openLocked(path, Access::Read, O_RDWR, mode));
        // Replaced (or moved away) while this waited for the lock: the change
        // belongs to the file at the name now.
        struct stat held {};
        struct stat named {};
        if (::fstat(file.Get(), &held) != 0)
            return FailOs("stat", path, errno);
        if (::lstat(path.c_str(), &named) != 0) {
            if (errno == ENOENT)
                continue;
            return FailOs("stat", path, errno);
        }
        if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
            continue;
        TRY_ASSIGN(auto content, ReadRest(file.Get(), path));
        TRY_ASSIGN(auto changed, change(content));
        if (!changed)
            return {};
        HiddenFile fresh;
        if (int failed = fresh.Create(dir); failed != 0)
            return FailOs("open", dir, failed);
        if (::fchmod(fresh.Fd(), mode) != 0)
            return FailOs("chmod", path, errno);
        if (int failed = WriteFully(fresh.Fd(), *changed); failed != 0)
            return FailOs("write", path, failed);
        if (::fdatasync(fresh.Fd()) != 0)
            return FailOs("sync", path, errno);
        if (int failed = fresh.Replace(path); failed != 0)
            return FailOs("rename", path, failed);
        if (int failed = fresh.Close(); failed != 0)
            return FailOs("close", path, failed);
        if (int failed = SyncDir(dir); failed != 0)
            return FailOs("sync", dir, failed);
        return {};
    }
}

std::optional<Abandoned> TakeAbandoned(const std::string& path, Holder holder) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    // Only the user's own regular file is ever waited for.
    if (!file.IsOpen() || ::fstat(file.Get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid() ||
        Lock(file.Get(), holder == Holder::OnlyAStart ? LOCK_EX : LOCK_EX | LOCK_NB) != 0)
        return std::nullopt;
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return std::nullopt;
    auto bytes = ReadRest(file.Get(), path);
    if (!bytes)
        return std::nullopt;
    return Abandoned{std::move(file), std::move(*bytes)};
}

}  // namespace fileio
