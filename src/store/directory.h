// Making directories and listing their entries, with failures reported in the
// system's words together with the path.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace fileio {

// Creates a directory and every missing parent with mode; an existing
// directory is no failure.
Status MakeDirs(const std::string& path, mode_t mode = 0755);

struct DirEntry {
    std::string name;
    bool isDir;  // the entry itself, links not followed
};

// The entries of a directory, without "." and "..", in no particular order.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

}  // namespace fileio
