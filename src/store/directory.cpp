#include "store/directory.h"

#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "store/file_handle.h"
#include "store/system_calls.h"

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
        const std::string prefix(trimmed.substr(0, end));
        if (auto info = sys::Stat(prefix)) {
            if (!S_ISDIR(info->st_mode))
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
        if (auto made = sys::MakeDir(dir, mode); !made) {
            // Someone else made it meanwhile: as good.
            if (auto info = sys::Lstat(dir); info && S_ISDIR(info->st_mode))
                continue;
            return made;
        }
    }
    return {};
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
    if (HasNul(path))
        return FailOs("open", path, EINVAL);
    TRY_ASSIGN(auto dir, sys::OpenDir(path));
    std::vector<DirEntry> entries;
    for (;;) {
        TRY_ASSIGN(const auto entry, dir.Next());
        if (entry.name.empty())
            return entries;
        // Some file systems do not tell the type in the entry: ask the entry itself.
        const bool isDir = entry.type == DT_UNKNOWN ? dir.IsDir(entry.name) : entry.type == DT_DIR;
        entries.push_back({std::string(entry.name), isDir});
    }
}

}  // namespace fileio
