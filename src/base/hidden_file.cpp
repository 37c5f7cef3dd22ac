#include "base/hidden_file.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/directory.h"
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
    if (dash == std::string_view::npos || dash == 0 || dash > 9 || name.size() - dash - 1 != kRandomLength)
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
    (void)Lock(fd, LOCK_EX);
}

// What the sweep of one name found.
enum class Found { Other, Removed, InUse };

// Removes the hidden file at path when its editor is gone: its process has
// ended and its lock can be taken.
Found removeIfAbandoned(const std::string& path, pid_t pid) {
    if (!processGone(pid))
        return Found::InUse;
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.IsOpen())
        return Found::Other;
    struct stat held {};
    if (::fstat(file.Get(), &held) != 0 || !S_ISREG(held.st_mode))
        return Found::Other;
    if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? Found::InUse : Found::Other;
    // Still the file that was locked, not one put at its name meanwhile.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
        return Found::Other;
    return ::unlink(path.c_str()) == 0 ? Found::Removed : Found::Other;
}

// Tries 100 fresh hidden names in dir; what try does with one gives 0 or the
// errno, and only EEXIST (the name is taken) moves on to the next.
template <class Try>
int withHiddenName(const std::string& dir, const Try& tryName) {
    for (int tries = 0; tries < 100; ++tries) {
        const int failed = tryName(path::Join(dir, hiddenName()));
        if (failed != EEXIST)
            return failed;
    }
    return EEXIST;
}

}  // namespace

int HiddenFile::Create(const std::string& dir, int accessMode) {
    // The sweep is a courtesy: memory that runs out leaves it to the next save.
    try {
        (void)RemoveAbandoned(dir);
    } catch (const std::bad_alloc&) {
    }
    dir_ = dir;
    file_ = UniqueFd(::open(dir.c_str(), O_TMPFILE | accessMode | O_CLOEXEC, 0600));
    if (file_.IsOpen()) {
        holdLock(file_.Get());
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return errno;
    return withHiddenName(dir, [this, accessMode](const std::string& name) {
        file_ = UniqueFd(::open(name.c_str(), accessMode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file_.IsOpen())
            return errno;
        holdLock(file_.Get());
        name_ = name;
        return 0;
    });
}

int HiddenFile::LinkAs(const std::string& at) {
    if (name_.empty())
        return linkUnnamed(at);
    if (::link(name_.c_str(), at.c_str()) != 0)
        return errno;
    ::unlink(name_.c_str());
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
    const int failed = ::rename(name_.c_str(), target.c_str()) == 0 ? 0 : errno;
    if (failed != 0)
        ::unlink(name_.c_str());
    name_.clear();
    return failed;
}

int HiddenFile::PlaceNew(const std::string& target) {
    // A link never replaces what is there: an unnamed file is linked at
    // once, a named one renamed without replacing or, where the file system
    // cannot, linked and its hidden name removed.
    if (name_.empty())
        return linkUnnamed(target);
    if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        name_.clear();
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    return LinkAs(target);
}

int HiddenFile::Exchange(const std::string& target) {
    if (int failed = TakeHiddenName(); failed != 0)
        return failed;
    if (::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
        return errno;
    exchanged_ = !exchanged_;
    return 0;
}

void HiddenFile::DropExchanged() {
    if (exchanged_)
        ::unlink(name_.c_str());
    exchanged_ = false;
    name_.clear();
}

void HiddenFile::Discard() {
    (void)file_.Close();
    if (!name_.empty() && !exchanged_)
        ::unlink(name_.c_str());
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

int LinkUnnamed(int fd, const std::string& at) {
    if (::linkat(fd, "", AT_FDCWD, at.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    // Without the capability to link by descriptor, /proc still can.
    if (errno != EPERM && errno != ENOENT && errno != EINVAL)
        return errno;
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, at.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return errno;
    return 0;
}

int SyncDir(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.IsOpen())
        return 0;
    if (::fsync(fd.Get()) != 0 && errno != EINVAL && errno != EROFS)
        return errno;
    return 0;
}

}  // namespace fileio
