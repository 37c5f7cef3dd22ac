#include "store/locked_file.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/file_content.h"
#include "store/file_handle.h"
#include "store/file_read.h"
#include "store/hidden_file.h"
#include "base/path.h"

namespace fileio {

namespace {

// A file with a second name is refused as a symbolic link is: that name may
// be anybody's file, planted at path as a hard link (where the system lets a
// user link to files he does not own), and writing here would write it.
// Checked on the open file, so the file refused is the one that would be written.
Status refuseOtherNames(int fd, const std::string& path) {
    TRY_ASSIGN(const auto info, sys::Fstat(fd, path));
    if (info.st_nlink > 1)
        return FailOs("open", path, EMLINK);
    return {};
}

// Opens the regular file really at path for writing (see OpenRegular), or
// for reading and writing (Access::Read with O_RDWR in flags: one descriptor
// that reads and writes the same file), creating it with mode, and locks it
// exclusively; a file with more than one name is refused ("too many links").
// One replaced (or moved away) while this waited for its lock is not the
// one to write: the file at the name now is.
Result<UniqueFd> openLocked(const std::string& path, Access access, int flags, mode_t mode,
                            bool* created = nullptr) {
    for (;;) {
        TRY_ASSIGN(auto locked, LockAtName(path, {.open = {.access = access,
                                                           .links = Links::Refuse,
                                                           .flags = flags | O_CREAT,
                                                           .mode = mode,
                                                           .created = created}}));
        if (!locked)
            continue;
        TRY(refuseOtherNames(locked->file.Get(), path));
        return std::move(locked->file);
    }
}

}  // namespace

Result<std::optional<LockedAtName>> LockAtName(const std::string& path, const LockHow& how) {
    TRY_ASSIGN(auto file, OpenRegular(path, how.open));
    TRY_ASSIGN(const auto held, sys::Fstat(file.Get(), path));
    if (how.ownOnly && held.st_uid != ::geteuid())
        return FailOs("open", path, EACCES);
    TRY(sys::Lock(file.Get(), how.operation, path));
    auto named = sys::Lstat(path);
    if (!named && named.error().code != ENOENT)
        return Fail(std::move(named).error());
    if (!named || named->st_dev != held.st_dev || named->st_ino != held.st_ino)
        return std::nullopt;
    return LockedAtName{std::move(file), held};
}

Status RewriteFile(const std::string& path, std::string_view data, mode_t mode) {
    GatheringWriter writer;
    bool created = false;
    TRY_ASSIGN(auto file, openLocked(path, Access::Write, 0, mode, &created));
    if (auto written = WriteInPlace(file.Get(), WholeOf(data), writer, path); !written) {
        // A file made here that did not get its content goes again, while it
        // is still locked: an empty file would stand for content that was
        // never there.
        if (created)
            (void)sys::Remove(path);
        return written;
    }
    return CloseFile(file, path);
}

Status AppendFile(const std::string& path, std::string_view data, mode_t mode, Durability durability) {
    bool created = false;
    TRY_ASSIGN(auto file, openLocked(path, Access::Write, O_APPEND, mode, &created));
    TRY_ASSIGN(const auto before, sys::Fstat(file.Get(), path));
    if (auto written = sys::WriteAll(file.Get(), data, path); !written) {
        // What did get written would glue the next line onto half of this one.
        (void)sys::Truncate(file.Get(), before.st_size, path);
        return written;
    }
    if (durability == Durability::Kernel)
        return {};
    TRY(sys::Fdatasync(file.Get(), path));
    if (int failed = created ? SyncDir(path::Dir(path)) : 0; failed != 0)
        return FailOs("sync", path::Dir(path), failed);
    return {};
}

Status AppendKeepingLastLines(const std::string& path, std::string_view lines, std::size_t keep, mode_t mode) {
    TRY_ASSIGN(auto file, openLocked(path, Access::Read, O_RDWR, mode));
    TRY_ASSIGN(const auto before, sys::Fstat(file.Get(), path));
    TRY_ASSIGN(auto content, ReadRest(file.Get(), path));
    // A last line cut short by a write that never ended is ended here, so
    // that the next one is not glued onto it.
    if (!content.empty() && content.back() != '\n')
        content.push_back('\n');

    if ((before.st_mode & ~mode & 0777) != 0)
        TRY(sys::Chmod(file.Get(), before.st_mode & mode & 0777, path));
    content.append(lines);
    std::size_t count = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    if (count <= keep) {
        const auto at = static_cast<std::size_t>(before.st_size);
        if (auto written = sys::WriteAll(file.Get(), std::string_view(content).substr(std::min(at, content.size())), path);
            !written) {
            (void)sys::Truncate(file.Get(), before.st_size, path);
            return written;
        }
        return CloseFile(file, path);
    }
    std::size_t start = 0;
    for (; count > keep; --count)
        start = content.find('\n', start) + 1;
    TRY(sys::Seek(file.Get(), 0, SEEK_SET, path));
    GatheringWriter writer;
    TRY(WriteInPlace(file.Get(), WholeOf(std::string_view(content).substr(start)), writer, path));
    return CloseFile(file, path);
}

Result<std::string> TakeFile(const std::string& path) {
    // Read and cut through one descriptor, so that both meet the same file:
    // opened for reading, with O_RDWR added (O_RDONLY is no bit of its own).
    for (;;) {
        TRY_ASSIGN(auto locked,
                   LockAtName(path, {.open = {.access = Access::Read, .links = Links::Refuse, .flags = O_RDWR}}));
        // Replaced while this waited: the file at the name now is the one to take.
        if (!locked)
            continue;
        const int fd = locked->file.Get();
        TRY(refuseOtherNames(fd, path));
        TRY_ASSIGN(auto content, ReadRest(fd, path));
        TRY(sys::Truncate(fd, 0, path));
        return content;
    }
}

Status UpdateFile(const std::string& path, mode_t mode, const FileChange& change) {
    const std::string dir = path::Dir(path);
    // Replaced (or moved away) while this waited for the lock: the change
    // belongs to the file at the name now, which openLocked takes.
    TRY_ASSIGN(auto file, openLocked(path, Access::Read, O_RDWR, mode));
    TRY_ASSIGN(auto content, ReadRest(file.Get(), path));
    TRY_ASSIGN(auto changed, change(content));
    if (!changed)
        return {};
    HiddenFile fresh;
    if (int failed = fresh.Create(dir); failed != 0)
        return FailOs("open", dir, failed);
    TRY(sys::Chmod(fresh.Fd(), mode, path));
    TRY(sys::WriteAll(fresh.Fd(), *changed, path));
    TRY(sys::Fdatasync(fresh.Fd(), path));
    if (int failed = fresh.Replace(path); failed != 0)
        return FailOs("rename", path, failed);
    if (int failed = fresh.Close(); failed != 0)
        return FailOs("close", path, failed);
    if (int failed = SyncDir(dir); failed != 0)
        return FailOs("sync", dir, failed);
    return {};
}

std::optional<Abandoned> TakeAbandoned(const std::string& path, Holder holder, Access access) {
    // Only the user's own regular file is ever waited for.
    auto locked = LockAtName(path, {.open = {.access = access, .links = Links::Refuse},
                                    .operation = holder == Holder::OnlyAStart ? LOCK_EX : LOCK_EX | LOCK_NB,
                                    .ownOnly = true});
    if (!locked || !*locked)
        return std::nullopt;
    auto bytes = ReadRest((*locked)->file.Get(), path);
    if (!bytes)
        return std::nullopt;
    return Abandoned{std::move((*locked)->file), std::move(*bytes)};
}

}  // namespace fileio
