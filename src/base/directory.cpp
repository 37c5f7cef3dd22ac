#include "base/directory.h"

#include <cerrno>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/file_handle.h"

namespace fileio {

Status MakeDirs(const std::string& path, mode_t mode) {
    if (HasNul(path))
        return FailOs("mkdir", path, EINVAL);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return {};
        return FailOs("mkdir", path, ENOTDIR);
    }
    // Create the parent first, then this directory.
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    auto slash = trimmed.rfind('/');
    if (slash != std::string_view::npos && slash > 0)
        TRY(MakeDirs(std::string(trimmed.substr(0, slash)), mode));
    if (::mkdir(path.c_str(), mode) != 0) {
        const int failed = errno;
        // Someone else made it meanwhile: as good.
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return {};
        return FailOs("mkdir", path, failed);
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
