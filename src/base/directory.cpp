#include "base/directory.h"

#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/file_handle.h"

namespace fileio {

// A loop, not a recursion: a path of thirty thousand parts is made (or
// refused) without thirty thousand frames on the stack.
Status MakeDirs(const std::string& path, mode_t mode) {
    if (HasNul(path))
        return FailOs("mkdir", path, EINVAL);
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    // The system takes no longer path, so nothing along it is made in vain.
    if (trimmed.size() >= PATH_MAX)
        return FailOs("mkdir", path, ENAMETOOLONG);

    // The ends of the directories still to make, the deepest first: up to
    // the nearest one that stands (or whose state the walk cannot learn,
    // which the first mkdir below it then reports).
    std::vector<std::size_t> missing;
    for (std::size_t end = trimmed.size();;) {
        struct stat info {};
        const std::string prefix(trimmed.substr(0, end));
        if (::stat(prefix.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return FailOs("mkdir", prefix, ENOTDIR);
            break;
        }
        missing.push_back(end);
        const auto slash = trimmed.rfind('/', end - 1);
        if (slash == std::string_view::npos || slash == 0)
            break;
        end = slash;
    }
    for (auto end = missing.rbegin(); end != missing.rend(); ++end) {
        const std::string dir(trimmed.substr(0, *end));
        if (::mkdir(dir.c_str(), mode) != 0) {
            const int failed = errno;
            // Someone else made it meanwhile: as good.
            struct stat info {};
            if (::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                continue;
            return FailOs("mkdir", dir, failed);
        }
    }
    return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
    if (HasNul(path))
        return FailOs("open", path, EINVAL);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
    if (!dir)
        return FailOs("open", path, errno);
    std::vector<DirEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                return FailOs("readdirent", path, errno);
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool isDir = entry->d_type == DT_DIR;
        // Some file systems do not tell the type in the entry: ask the entry itself.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            isDir = ::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(info.st_mode);
        }
        entries.push_back({std::string(name), isDir});
    }
    return entries;
}

}  // namespace fileio
