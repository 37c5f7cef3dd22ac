#include "base/file_save.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/file_handle.h"
#include "base/hidden_file.h"
#include "base/path.h"
#include "base/save_copy.h"

namespace fileio {

namespace {

// The process's umask, which new files get their mode through.
mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Writes content into whatever stands at path, creating a file with mode or
// truncating one: for a device or a pipe, and for a path whose failure the
// open itself reports best. Nothing waits for a pipe's reader.
Status writeWhole(const std::string& path, const Content& content, mode_t mode, GatheringWriter& writer) {
    if (HasNul(path))
        return FailOs("open", path, EINVAL);
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, mode));
    if (!file.IsOpen())
        return FailOs("open", path, errno);
    ::fcntl(file.Get(), F_SETFL, ::fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK);
    if (int failed = writer.Write(file.Get(), content); failed != 0)
        return FailOs("write", path, failed);
    return CloseFile(file, path);
}

// Writes content to the new file open at fd, gives it its permissions and syncs it.
Status writeAndSync(int fd, const Content& content, GatheringWriter& writer, mode_t finalMode,
                    const std::string& shownPath) {
    if (int failed = writer.Write(fd, content); failed != 0)
        return FailOs("write", shownPath, failed);
    if (::fchmod(fd, finalMode) != 0)
        return FailOs("chmod", shownPath, errno);
    if (::fsync(fd) != 0)
        return FailOs("sync", shownPath, errno);
    return {};
}

// Copies every extended attribute (ACLs included) of the file at from onto the
// file open at fd; false when one could not be copied.
bool copyAttributes(const std::string& from, int fd) {
    ssize_t listed = ::listxattr(from.c_str(), nullptr, 0);
    if (listed <= 0)
        return listed == 0 || errno == ENOTSUP;
    std::string names(static_cast<std::size_t>(listed), '\0');
    listed = ::listxattr(from.c_str(), names.data(), names.size());
    if (listed < 0)
        return false;
    names.resize(static_cast<std::size_t>(listed));
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::char_traits<char>::length(name) + 1;
        ssize_t size = ::getxattr(from.c_str(), name, nullptr, 0);
        if (size < 0)
            return false;
        std::string value(static_cast<std::size_t>(size), '\0');
        size = ::getxattr(from.c_str(), name, value.data(), value.size());
        if (size < 0)
            return false;
        if (::fsetxattr(fd, name, value.data(), static_cast<std::size_t>(size), 0) != 0)
            return false;
    }
    return true;
}

// The extended attributes of the file at from, and its ACL or none, on the
// new file open at fd: an access ACL the file got from its directory's
// default ACL could let in someone the file at from keeps out. False when
// something could not be copied or dropped.
bool takeAttributesOf(const std::string& from, int fd) {
    static constexpr const char* kAccessAcl = "system.posix_acl_access";
    if (::getxattr(from.c_str(), kAccessAcl, nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP) &&
        ::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP)
        return false;
    return copyAttributes(from, fd);
}

// Rewrites the regular file target (reached through shownPath) where it is.
// What the write takes from the file's privileges is given back, after a
// failed write too: a save that fails leaves the file's mode as it was.
Status writeInPlace(const std::string& shownPath, const std::string& target, const Content& content,
                    GatheringWriter& writer) {
    TRY_ASSIGN(auto file, OpenRegular(target, {.access = Access::Write, .links = Links::Refuse}, shownPath));
    TRY_ASSIGN(const auto privileges, NotePrivileges(file.Get(), shownPath));
    auto written = WriteInPlace(file.Get(), content, writer, shownPath);
    auto restored = RestorePrivileges(file.Get(), privileges, shownPath);
    TRY(written);
    TRY(restored);
    return CloseFile(file, shownPath);
}

// writeInPlace, with the whole new text kept first where help says, synced,
// until the file is written: a save cut short leaves it there.
Status writeInPlaceKept(const std::string& shownPath, const std::string& target, const Content& content,
                        GatheringWriter& writer, const SaveHelp& help) {
    std::optional<SaveCopy> copy;
    if (help.copyFolder) {
        TRY_ASSIGN(auto dir, help.copyFolder());
        TRY_ASSIGN(auto made, SaveCopy::Make(dir, shownPath, content, writer));
        copy.emplace(std::move(made));
    }
    return writeInPlace(shownPath, target, content, writer);
}

// Tells help of a hidden file about to be made in dir.
void noteHiddenFile(const SaveHelp& help, const std::string& dir) {
    if (help.hiddenFileIn)
        help.hiddenFileIn(dir);
}

// The last step of a save: the complete, synced new file takes the name of
// target, and the directory (dir) is synced so that the new name lasts.
Status putInPlace(HiddenFile& temp, const std::string& target, const std::string& shownPath,
                  const std::string& dir) {
    if (int failed = temp.Replace(target); failed != 0)
        return FailOs("rename", shownPath, failed);
    if (int failed = temp.Close(); failed != 0)
        return FailOs("close", shownPath, failed);
    if (int failed = SyncDir(dir); failed != 0)
        return FailOs("sync", dir, failed);
    return {};
}

// Replaces the regular file target (reached through shownPath) by a new file
// with its content, or writes it in place where a new file cannot stand in for
// it: several names, an owner or group the new file cannot get, attributes it
// cannot carry, or a directory that allows no new file. The new file gets
// exactly the extended attributes of the old one: no ACL the directory hands
// down to new files where the old file had none.
Status replaceRegular(const std::string& shownPath, const std::string& target, const Content& content,
                      const struct stat& existing, GatheringWriter& writer, const SaveHelp& help) {
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return FailOs("open", shownPath, errno);
    if (existing.st_nlink > 1)
        return writeInPlaceKept(shownPath, target, content, writer, help);
    const std::string dir = path::Dir(target);
    noteHiddenFile(help, dir);
    HiddenFile temp;
    if (int failed = temp.Create(dir); failed != 0) {
        if (failed == EACCES || failed == EPERM)
            return writeInPlaceKept(shownPath, target, content, writer, help);
        return FailOs("open", shownPath, failed);
    }
    struct stat created {};
    if (::fstat(temp.Fd(), &created) != 0)
        return FailOs("stat", shownPath, errno);
    if ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
        ::fchown(temp.Fd(), existing.st_uid, existing.st_gid) != 0) {
        temp.Discard();
        return writeInPlaceKept(shownPath, target, content, writer, help);
    }
    if (int failed = writer.Write(temp.Fd(), content); failed != 0)
        return FailOs("write", shownPath, failed);
    if (!takeAttributesOf(target, temp.Fd())) {
        temp.Discard();
        return writeInPlaceKept(shownPath, target, content, writer, help);
    }
    if (::fchmod(temp.Fd(), existing.st_mode & 07777) != 0)
        return FailOs("chmod", shownPath, errno);
    if (::fsync(temp.Fd()) != 0)
        return FailOs("sync", shownPath, errno);
    return putInPlace(temp, target, shownPath, dir);
}

// A file that does not exist yet, written whole under no name and then given its name.
Status createReplacing(const std::string& shownPath, const Content& content, mode_t mode,
                       GatheringWriter& writer, const SaveHelp& help) {
    const std::string dir = path::Dir(shownPath);
    noteHiddenFile(help, dir);
    HiddenFile temp;
    if (int failed = temp.Create(dir); failed != 0)
        return FailOs("open", shownPath, failed);
    TRY(writeAndSync(temp.Fd(), content, writer, mode & ~currentUmask() & 07777, shownPath));
    return putInPlace(temp, shownPath, shownPath, dir);
}

}  // namespace

// --- Saving by replacement ---

Status ReplaceFile(const std::string& path, const Content& content, mode_t mode, const SaveHelp& help) {
    GatheringWriter writer;
    if (HasNul(path))
        return FailOs("open", path, EINVAL);
    struct stat link {};
    struct stat existing {};
    const bool isLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (::stat(path.c_str(), &existing) != 0) {
        // A new file; through a dangling link, or with another failure to report,
        // the plain write says what happens.
        if (errno != ENOENT || isLink)
            return writeWhole(path, content, mode, writer);
        return createReplacing(path, content, mode, writer, help);
    }
    // Devices and pipes are written (or refused) in place, and a directory is refused.
    if (!S_ISREG(existing.st_mode))
        return writeWhole(path, content, mode, writer);
    std::string target = path;
    if (isLink) {
        std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (!real)
            return FailOs("open", path, errno);
        target = real.get();
    }
    return replaceRegular(path, target, content, existing, writer, help);
}

// --- A file that must be new ---

Result<std::string> CreateFirstFreeFile(const std::function<std::string(int)>& nameFor, int count,
                                        const Content& content, mode_t mode, const std::string& attributesFrom) {
    const std::string first = nameFor(0);
    if (HasNul(first))
        return FailOs("open", first, EINVAL);
    GatheringWriter writer;
    const std::string dir = path::Dir(first);
    HiddenFile temp;
    if (int failed = temp.Create(dir); failed != 0)
        return FailOs("open", first, failed);
    mode_t finalMode = mode & ~currentUmask() & 07777;
    if (!attributesFrom.empty() && !takeAttributesOf(attributesFrom, temp.Fd()))
        finalMode &= 0700;
    TRY(writeAndSync(temp.Fd(), content, writer, finalMode, first));
    for (int number = 0; number < count; ++number) {
        std::string name = number == 0 ? first : nameFor(number);
        const int failed = temp.LinkAs(name);
        if (failed == EEXIST)
            continue;
        if (failed != 0)
            return FailOs("open", name, failed);
        if (int closed = temp.Close(); closed != 0)
            return FailOs("close", name, closed);
        if (int synced = SyncDir(dir); synced != 0)
            return FailOs("sync", dir, synced);
        return name;
    }
    return FailOs("open", nameFor(count - 1), EEXIST);
}

}  // namespace fileio
