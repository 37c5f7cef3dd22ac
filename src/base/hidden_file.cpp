#include "base/hidden_file.h"

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include "base/path.h"

namespace fileio {

namespace {

// A short name for a hidden file being written, the same length whatever file it
// stands in for, so that it fits beside a name of any allowed length.
std::string hiddenName() {
    static unsigned counter = 0;
    auto stamp = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::uint64_t mixed = (stamp * 0x9E3779B97F4A7C15ULL) ^ (static_cast<std::uint64_t>(::getpid()) << 20) ^ ++counter;
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".lined-";
    for (int i = 0; i < 10; ++i) {
        name.push_back(digits[mixed % 36]);
        mixed /= 36;
    }
    return name;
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
    dir_ = dir;
    file_ = UniqueFd(::open(dir.c_str(), O_TMPFILE | accessMode | O_CLOEXEC, 0600));
    if (file_.IsOpen())
        return 0;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return errno;
    return withHiddenName(dir, [this, accessMode](const std::string& name) {
        file_ = UniqueFd(::open(name.c_str(), accessMode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file_.IsOpen())
            return errno;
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
    if (::linkat(file_.Get(), "", AT_FDCWD, at.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    // Without the capability to link by descriptor, /proc still can.
    if (errno != EPERM && errno != ENOENT && errno != EINVAL)
        return errno;
    const std::string self = fmt::format("/proc/self/fd/{}", file_.Get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, at.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return errno;
    return 0;
}

int HiddenFile::Replace(const std::string& target) {
    // rename needs a name to move: an unnamed file gets a hidden one first.
    if (name_.empty()) {
        const int failed = withHiddenName(dir_, [this](const std::string& name) {
            const int linked = linkUnnamed(name);
            if (linked == 0)
                name_ = name;
            return linked;
        });
        if (failed != 0)
            return failed;
    }
    const int failed = ::rename(name_.c_str(), target.c_str()) == 0 ? 0 : errno;
    if (failed != 0)
        ::unlink(name_.c_str());
    name_.clear();
    return failed;
}

void HiddenFile::Discard() {
    (void)file_.Close();
    if (!name_.empty())
        ::unlink(name_.c_str());
    name_.clear();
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
