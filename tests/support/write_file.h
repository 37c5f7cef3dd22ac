// Lays down a file a test starts from: data as its whole content, the file
// created (mode 0644 less the umask) or cut to nothing first. Failures read as
// the editor's own do, in the system's words with the path.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>

#include "base/error.h"
#include "store/file_handle.h"

inline Status WriteFile(const std::string& path, std::string_view data) {
    fileio::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.IsOpen())
        return FailOs("open", path, errno);
    if (int failed = fileio::WriteFully(file.Get(), data); failed != 0)
        return FailOs("write", path, failed);
    return fileio::CloseFile(file, path);
}
