#include "store/hidden_file.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/directory.h"
#include "store/locked_file.h"
#include "base/path.h"

namespace fileio {

namespace {

// What every hidden name starts with; the process id and a random part follow.
constexpr std::string_view kHiddenPrefix = ".lined-";
constexpr int kRandomLength = 8;

// A short name for a hidden file being written, marked as this editor's own:
// the prefix, the process id and a random part, so that a later save or start
// can tell it from anything else once its editor is gone. Short enough to fit
// beside a name of any allowed length.
std::string hiddenName() {
    static unsigned counter = 0;
    auto stamp = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::uint64_t mixed = (stamp * 0x9E3779B97F4A7C15ULL) ^ (static_cast<std::uint64_t>(::getpid()) << 20) ^ ++counter;
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = fmt::format("{}{}-", kHiddenPrefix, ::getpid());
    for (int i = 0; i < kRandomLength; ++i) {
        name.push_back(digits[mixed % 36]);
        mixed /= 36;
    }
    return name;
}

// The process id in a hidden name as hiddenName makes them, or 0 for any
// other name.
pid_t pidOfHiddenName(std::string_view name) {
    if (!name.starts_with(kHiddenPrefix))
        return 0;
    name.remove_prefix(kHiddenPrefix.size());
    const auto dash = name.find('-');
    // No process id starts with a zero: such a name is nobody's hidden file.
    if (dash == std::string_view::npos || dash == 0 || dash > 9 || name.size() - dash - 1 != kRandomLength ||
        name.front() == '0')
        return 0;
    pid_t pid = 0;
    for (char digit : name.substr(0, dash)) {
        if (digit < '0' || digit > '9')
            return 0;
        pid = pid * 10 + (digit - '0');
    }
    for (char c : name.substr(dash + 1))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return 0;
    return pid;
}

// Whether no process with that id runs: the one that made a hidden file is gone.
bool processGone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Takes the lock of a hidden file while it is being written: nobody else
// may take it away meanwhile. A file system without locks leaves only the
// process id to tell that the file is in use.
void holdLock(int fd) {
    (void)sys::Lock(fd, LOCK_EX, {});
}

// What the sweep of one name found.
enum class Found { Other, Removed, InUse };

// Removes the hidden file at path when its editor is gone: its process has
// ended and its lock can be taken.
Found removeIfAbandoned(const std::string& path, pid_t pid) {
    if (!processGone(pid))
        return Found::InUse;
    auto locked = LockAtName(path, {.operation = LOCK_EX | LOCK_NB});
    if (!locked)
        return locked.error().code == EWOULDBLOCK ? Found::InUse : Found::Other;
    if (!*locked)
        return Found::Other;
    return sys::Remove(path) ? Found::Removed : Found::Other;
}

// Tries 100 fresh hidden names in dir (see TryNames).
int withHiddenName(const std::string& dir, const std::function<int(const std::string&)>& tryName) {
    std::string name;
    return TryNames([&dir](int) { return path::Join(dir, hiddenName()); }, 100, tryName, name);
}

}  // namespace

int HiddenFile::Create(const std::string& dir, int accessMode) {
    (void)RemoveAbandoned(dir);
    dir_ = dir;
    auto unnamed = sys::Open(dir, O_TMPFILE | accessMode | O_CLOEXEC, 0600);
    if (unnamed) {
        file_ = std::move(*unnamed);
        holdLock(file_.Get());
        return 0;
    }
    if (const int failed = unnamed.error().code; failed != EOPNOTSUPP && failed != EISDIR && failed != EINVAL)
        return failed;
    return withHiddenName(dir, [this, accessMode](const std::string& name) {
        auto made = sys::Open(name, accessMode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (!made)
            return made.error().code;
        file_ = std::move(*made);
        holdLock(file_.Get());
        name_ = name;
        return 0;
    });
}

int HiddenFile::LinkAs(const std::string& at) {
    if (name_.empty())
        return linkUnnamed(at);
    if (int failed = sys::CodeOf(sys::Link(name_, at)); failed != 0)
        return failed;
    (void)sys::Remove(name_);
    name_.clear();
    return 0;
}

int HiddenFile::linkUnnamed(const std::string& at) {
    return LinkUnnamed(file_.Get(), at);
}

int HiddenFile::TakeHiddenName() {
    if (!name_.empty())
        return 0;
    return withHiddenName(dir_, [this](const std::string& name) {
        const int linked = linkUnnamed(name);
        if (linked == 0)
            name_ = name;
        return linked;
    });
}

int HiddenFile::Replace(const std::string& target) {
    // rename needs a name to move: an unnamed file gets a hidden one first.
    if (int failed = TakeHiddenName(); failed != 0)
        return failed;
    const int failed = sys::CodeOf(sys::Rename(name_, target));
    if (failed != 0)
        (void)sys::Remove(name_);
    name_.clear();
    return failed;
}

int HiddenFile::PlaceNew(const std::string& target) {
    // A link never replaces what is there: an unnamed file is linked at
    // once, a named one renamed without replacing or, where the file system
    // cannot, linked and its hidden name removed.
    if (name_.empty())
        return linkUnnamed(target);
    const int failed = sys::CodeOf(sys::Rename(name_, target, RENAME_NOREPLACE));
    if (failed == 0) {
        name_.clear();
        return 0;
    }
    if (failed != EINVAL && failed != ENOSYS)
        return failed;
    return LinkAs(target);
}

int HiddenFile::Exchange(const std::string& target) {
    if (int failed = TakeHiddenName(); failed != 0)
        return failed;
    if (int failed = sys::CodeOf(sys::Rename(name_, target, RENAME_EXCHANGE)); failed != 0)
        return failed;
    exchanged_ = !exchanged_;
    return 0;
}

void HiddenFile::DropExchanged() {
    if (exchanged_)
        (void)sys::Remove(name_);
    exchanged_ = false;
    name_.clear();
}

void HiddenFile::Discard() {
    (void)file_.Close();
    if (!name_.empty() && !exchanged_)
        (void)sys::Remove(name_);
    name_.clear();
}

// --- Hidden files left behind ---

Sweep RemoveAbandoned(const std::string& dir) {
    Sweep sweep;
    auto entries = ListDir(dir);
    if (!entries)
        return sweep;
    for (const auto& entry : *entries) {
        const pid_t pid = pidOfHiddenName(entry.name);
        if (pid == 0 || entry.isDir)
            continue;
        switch (removeIfAbandoned(path::Join(dir, entry.name), pid)) {
        case Found::Removed:
            ++sweep.removed;
            break;
        case Found::InUse:
            ++sweep.inUse;
            break;
        case Found::Other:
            break;
        }
    }
    return sweep;
}

int TryNames(const std::function<std::string(int)>& nameFor, int count,
             const std::function<int(const std::string&)>& tryName, std::string& name) {
    int failed = EEXIST;
    for (int number = 0; number < count && failed == EEXIST; ++number) {
        name = nameFor(number);
        failed = tryName(name);
    }
    return failed;
}

int LinkUnnamed(int fd, const std::string& at) {
    const int failed = sys::CodeOf(sys::LinkOpen(fd, at));
    // Without the capability to link by descriptor, /proc still can.
    if (failed != EPERM && failed != ENOENT && failed != EINVAL)
        return failed;
    return sys::CodeOf(sys::LinkAt(fmt::format("/proc/self/fd/{}", fd), at, AT_SYMLINK_FOLLOW));
}

int SyncDir(const std::string& dir) {
    auto opened = sys::Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!opened)
        return 0;
    const int failed = sys::CodeOf(sys::Fsync(opened->Get(), dir));
    return failed == EINVAL || failed == EROFS ? 0 : failed;
}

}  // namespace fileio
