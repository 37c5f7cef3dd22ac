#include "store/file_save.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "store/cut_short_save.h"
#include "store/file_handle.h"
#include "store/hidden_file.h"
#include "base/path.h"
#include "store/save_copy.h"
#include "store/system_calls.h"

namespace fileio {

namespace {

// The process's umask, which new files get their mode through.
mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The identity of the file open at fd.
Result<FileIdentity> identityOf(int fd, const std::string& shownPath) {
    TRY_ASSIGN(const auto info, sys::Fstat(fd, shownPath));
    return IdentityOf(info);
}

// One try at a save. Where it finds, about to write, another file than the
// one checked, it writes nothing into that one, notes what it found and
// fails with foundAnother(); the save then asks and starts again.
struct Attempt {
    FileIdentity checked;
    // No one to ask: what is found is written into, as it is.
    bool acceptAny = false;
    std::optional<FileIdentity> found = {};

    // Whether now is the file checked; when not, notes it as found.
    bool isChecked(const FileIdentity& now) {
        if (acceptAny || now == checked)
            return true;
        found = now;
        return false;
    }
};

std::unexpected<Error> foundAnother() {
    return std::unexpected(Error{"another file"});
}

// Whether the file that a rename has just moved is the one checked: a rename
// moves the status-change time, and nothing else that tells files apart.
bool sameAfterRename(FileIdentity moved, const FileIdentity& checked) {
    moved.changed = checked.changed;
    return moved == checked;
}

// Writes content into whatever stands at path, creating a file with mode or
// truncating one: for a device or a pipe, and for a path whose failure the
// open itself reports best. Nothing waits for a pipe's reader.
Result<FileIdentity> writeWhole(const std::string& path, const Content& content, mode_t mode,
                                GatheringWriter& writer) {
    if (HasNul(path))
        return FailOs("open", path, EINVAL);
    TRY_ASSIGN(auto file, sys::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, mode));
    ::fcntl(file.Get(), F_SETFL, ::fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK);
    if (int failed = writer.Write(file.Get(), content, path); failed != 0)
        return FailOs("write", path, failed);
    TRY_ASSIGN(auto written, identityOf(file.Get(), path));
    TRY(CloseFile(file, path));
    return written;
}

// Writes content to the new file open at fd, gives it its permissions and syncs it.
Status writeAndSync(int fd, const Content& content, GatheringWriter& writer, mode_t finalMode,
                    const std::string& shownPath) {
    if (int failed = writer.Write(fd, content, shownPath); failed != 0)
        return FailOs("write", shownPath, failed);
    TRY(sys::Chmod(fd, finalMode, shownPath));
    return sys::Fsync(fd, shownPath);
}

// Copies every extended attribute (ACLs included) of the file at from onto the
// file open at fd; false when one could not be copied.
bool copyAttributes(const std::string& from, int fd) {
    auto names = sys::ListAttributes(from);
    if (!names)
        return names.error().code == ENOTSUP;
    for (std::size_t at = 0; at < names->size();) {
        const char* name = names->c_str() + at;
        at += std::char_traits<char>::length(name) + 1;
        auto value = sys::GetAttribute(from, name);
        if (!value || !sys::SetAttribute(fd, name, *value, from))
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
    auto acl = sys::GetAttribute(from, kAccessAcl);
    if (!acl && (acl.error().code == ENODATA || acl.error().code == ENOTSUP)) {
        const int dropped = sys::CodeOf(sys::RemoveAttribute(fd, kAccessAcl, from));
        if (dropped != 0 && dropped != ENODATA && dropped != ENOTSUP)
            return false;
    }
    return copyAttributes(from, fd);
}

// The owner and group of the file at from on the new file open at fd, as far
// as the user may give them: root gives both, anyone a group he is in. False
// when the group could not be the file's: the new file's group, which the
// file may shut out, must then get nothing.
bool takeOwnersOf(const std::string& from, int fd) {
    auto file = sys::Stat(from);
    auto made = sys::Fstat(fd, from);
    if (!file || !made)
        return false;
    if (made->st_uid == file->st_uid && made->st_gid == file->st_gid)
        return true;
    const uid_t owner = ::geteuid() == 0 ? file->st_uid : static_cast<uid_t>(-1);
    return sys::Chown(fd, owner, file->st_gid, from) || made->st_gid == file->st_gid;
}

// Whether the file open at fd is the file checked. When it is not, what is
// found is what now stands at target, which the person is asked about and
// the next try writes into.
Result<bool> openIsChecked(int fd, const std::string& target, const std::string& shownPath, Attempt& attempt) {
    TRY_ASSIGN(auto open, identityOf(fd, shownPath));
    if (attempt.isChecked(open))
        return true;
    if (auto there = Identify(target))
        attempt.found = *there;
    return false;
}

// Rewrites the regular file target (reached through shownPath) where it is,
// through a descriptor found to be the file checked, unchanged: when it is
// opened, and once more just before the first byte is written, after the
// copy help asks for is kept. Any change meanwhile counts, a name taken
// from the file too (it moves the status-change time). What the write takes
// from the file's privileges is given back, after a failed write too: a save
// that fails leaves the file's mode as it was.
Result<FileIdentity> writeInPlace(const std::string& shownPath, const std::string& target, const Content& content,
                                  GatheringWriter& writer, const SaveHelp& help, Attempt& attempt) {
    TRY_ASSIGN(auto file, OpenRegular(target, {.access = Access::Write, .links = Links::Refuse}, shownPath));
    TRY_ASSIGN(const bool opened, openIsChecked(file.Get(), target, shownPath, attempt));
    if (!opened)
        return foundAnother();
    // The whole new text kept first, synced, until the file is written: a
    // save cut short leaves it there, with what the file was before and how
    // far the write got, for the next start to finish it.
    std::optional<SaveCopy> copy;
    std::optional<NotedFile> noted;
    if (help.copyFolder) {
        TRY_ASSIGN(auto dir, help.copyFolder());
        noted = NoteFile(file.Get(), target);
        TRY_ASSIGN(auto made, SaveCopy::Make(dir, shownPath, content, writer, noted ? &noted->before : nullptr));
        copy.emplace(std::move(made));
        // Written while it was read: the copy does not say what it was.
        if (noted && !StillAsNoted(file.Get(), noted->before)) {
            copy->Forget();
            noted.reset();
        }
    }
    TRY_ASSIGN(const bool unchanged, openIsChecked(file.Get(), target, shownPath, attempt));
    if (!unchanged)
        return foundAnother();

    std::optional<StepNotes> notes;
    if (noted)
        notes.emplace(copy->Steps(), noted->reader.Get(), noted->before.size, kNothingWritten);
    TRY_ASSIGN(const auto privileges, NotePrivileges(file.Get(), shownPath));
    auto written = WriteInPlace(file.Get(), content, writer, shownPath, notes ? notes->Steps() : InPlaceSteps{});
    auto restored = RestorePrivileges(file.Get(), privileges, shownPath);
    TRY(written);
    TRY(restored);
    TRY_ASSIGN(auto now, identityOf(file.Get(), shownPath));
    TRY(CloseFile(file, shownPath));
    return now;
}

// Tells help of a hidden file about to be made in dir.
void noteHiddenFile(const SaveHelp& help, const std::string& dir) {
    if (help.hiddenFileIn)
        help.hiddenFileIn(dir);
}

// The new file takes the name target by a plain rename, what stands there
// looked at just before.
Status replaceLookingFirst(HiddenFile& temp, const std::string& target, const std::string& shownPath,
                           Attempt& attempt) {
    TRY_ASSIGN(auto there, Identify(target));
    if (!attempt.isChecked(there))
        return foundAnother();
    if (int failed = temp.Replace(target); failed != 0)
        return FailOs("rename", shownPath, failed);
    return {};
}

// The new file takes the name target from the file checked, in one step:
// the two names are exchanged, and what left the name is looked at. Another
// file than the one checked gets its name back at once.
Status exchangeWithChecked(HiddenFile& temp, const std::string& target, const std::string& shownPath,
                           Attempt& attempt) {
    const int failed = temp.Exchange(target);
    if (failed == 0) {
        auto moved = attempt.acceptAny ? Result<struct stat>() : sys::Lstat(temp.HiddenPath());
        if (attempt.acceptAny || (moved && sameAfterRename(IdentityOf(*moved), attempt.checked))) {
            temp.DropExchanged();
            return {};
        }
        if (int back = temp.Exchange(target); back != 0)
            return FailOs("rename", shownPath, back);
        TRY_ASSIGN(auto there, Identify(target));
        attempt.found = there;
        return foundAnother();
    }
    // Nothing at the name any more, or a file system that cannot exchange names.
    if (failed == ENOENT || failed == EINVAL || failed == ENOSYS)
        return replaceLookingFirst(temp, target, shownPath, attempt);
    return FailOs("rename", shownPath, failed);
}

// The new file takes the name target where none stood when the save was
// checked, and never replaces one that has appeared since.
Status placeWhereNoneWas(HiddenFile& temp, const std::string& target, const std::string& shownPath,
                         Attempt& attempt) {
    const int failed = temp.PlaceNew(target);
    if (failed == EEXIST)
        return replaceLookingFirst(temp, target, shownPath, attempt);
    if (failed != 0)
        return FailOs("rename", shownPath, failed);
    return {};
}

// The last step of a save: the complete, synced new file takes the name of
// target, and the directory (dir) is synced so that the new name lasts.
Result<FileIdentity> putInPlace(HiddenFile& temp, const std::string& target, const std::string& shownPath,
                                const std::string& dir, Attempt& attempt) {
    if (attempt.checked.exists)
        TRY(exchangeWithChecked(temp, target, shownPath, attempt));
    else
        TRY(placeWhereNoneWas(temp, target, shownPath, attempt));
    TRY_ASSIGN(auto now, identityOf(temp.Fd(), shownPath));
    if (int failed = temp.Close(); failed != 0)
        return FailOs("close", shownPath, failed);
    if (int failed = SyncDir(dir); failed != 0)
        return FailOs("sync", dir, failed);
    return now;
}

// Replaces the regular file target (reached through shownPath) by a new file
// with its content, or writes it in place where a new file cannot stand in for
// it: several names, an owner or group the new file cannot get, attributes it
// cannot carry, or a directory that allows no new file. The new file gets
// exactly the extended attributes of the old one: no ACL the directory hands
// down to new files where the old file had none.
Result<FileIdentity> replaceRegular(const std::string& shownPath, const std::string& target, const Content& content,
                                    const struct stat& existing, GatheringWriter& writer, const SaveHelp& help,
                                    Attempt& attempt) {
    if (auto writable = sys::Access(target, W_OK); !writable)
        return FailOs("open", shownPath, writable.error().code);
    if (existing.st_nlink > 1)
        return writeInPlace(shownPath, target, content, writer, help, attempt);
    const std::string dir = path::Dir(target);
    noteHiddenFile(help, dir);
    HiddenFile temp;
    if (int failed = temp.Create(dir); failed != 0) {
        if (failed == EACCES || failed == EPERM)
            return writeInPlace(shownPath, target, content, writer, help, attempt);
        return FailOs("open", shownPath, failed);
    }
    TRY_ASSIGN(const auto created, sys::Fstat(temp.Fd(), shownPath));
    if ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
        !sys::Chown(temp.Fd(), existing.st_uid, existing.st_gid, shownPath)) {
        temp.Discard();
        return writeInPlace(shownPath, target, content, writer, help, attempt);
    }
    if (int failed = writer.Write(temp.Fd(), content, shownPath); failed != 0)
        return FailOs("write", shownPath, failed);
    if (!takeAttributesOf(target, temp.Fd())) {
        temp.Discard();
        return writeInPlace(shownPath, target, content, writer, help, attempt);
    }
    TRY(sys::Chmod(temp.Fd(), existing.st_mode & 07777, shownPath));
    TRY(sys::Fsync(temp.Fd(), shownPath));
    return putInPlace(temp, target, shownPath, dir, attempt);
}

// A file that does not exist yet, written whole under no name and then given its name.
Result<FileIdentity> createReplacing(const std::string& shownPath, const Content& content, mode_t mode,
                                     GatheringWriter& writer, const SaveHelp& help, Attempt& attempt) {
    const std::string dir = path::Dir(shownPath);
    noteHiddenFile(help, dir);
    HiddenFile temp;
    if (int failed = temp.Create(dir); failed != 0)
        return FailOs("open", shownPath, failed);
    TRY(writeAndSync(temp.Fd(), content, writer, mode & ~currentUmask() & 07777, shownPath));
    return putInPlace(temp, shownPath, shownPath, dir, attempt);
}

// One try at the save of ReplaceFile.
Result<FileIdentity> saveOnce(const std::string& path, const Content& content, mode_t mode, const SaveHelp& help,
                              GatheringWriter& writer, Attempt& attempt) {
    const auto link = sys::Lstat(path);
    const bool isLink = link && S_ISLNK(link->st_mode);
    const auto found = sys::Stat(path);
    if (!found) {
        // A new file; through a dangling link, or with another failure to report,
        // the plain write says what happens.
        if (found.error().code != ENOENT || isLink)
            return writeWhole(path, content, mode, writer);
        if (!attempt.isChecked(FileIdentity{}))
            return foundAnother();
        return createReplacing(path, content, mode, writer, help, attempt);
    }
    const struct stat& existing = *found;
    // Devices and pipes are written (or refused) in place, and a directory is refused.
    if (!S_ISREG(existing.st_mode))
        return writeWhole(path, content, mode, writer);
    // Changed already since it was checked: nothing is made for it.
    if (!attempt.isChecked(IdentityOf(existing)))
        return foundAnother();
    std::string target = path;
    if (isLink) {
        std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (!real)
            return FailOs("open", path, errno);
        target = real.get();
    }
    return replaceRegular(path, target, content, existing, writer, help, attempt);
}

}  // namespace

// --- Saving by replacement ---

Result<FileIdentity> ReplaceFile(const std::string& path, const Content& content, mode_t mode,
                                 const SaveHelp& help) {
    GatheringWriter writer;
    if (HasNul(path))
        return FailOs("open", path, EINVAL);
    std::optional<FileIdentity> checked = help.checked;
    if (!checked) {
        // What cannot be looked at is left for the save to report.
        if (auto now = Identify(path))
            checked = *now;
    }
    for (;;) {
        Attempt attempt{.checked = checked.value_or(FileIdentity{}), .acceptAny = !help.confirmFound || !checked};
        auto saved = saveOnce(path, content, mode, help, writer, attempt);
        if (!attempt.found)
            return saved;
        TRY(help.confirmFound(*attempt.found));
        checked = attempt.found;
    }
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
    if (!attributesFrom.empty() && !takeOwnersOf(attributesFrom, temp.Fd()))
        finalMode &= ~mode_t{070};
    TRY(writeAndSync(temp.Fd(), content, writer, finalMode, first));
    std::string name;
    if (int failed = TryNames(nameFor, count, [&temp](const std::string& at) { return temp.LinkAs(at); }, name);
        failed != 0)
        return FailOs("open", name, failed);
    if (int closed = temp.Close(); closed != 0)
        return FailOs("close", name, closed);
    if (int synced = SyncDir(dir); synced != 0)
        return FailOs("sync", dir, synced);
    return name;
}

}  // namespace fileio
