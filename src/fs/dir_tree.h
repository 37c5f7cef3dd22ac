// Renders everything below a directory as lines drawn with box-drawing connectors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/directory.h"
#include "base/stop_check.h"

// The tree below the directory at path (relative to baseDir; empty: baseDir
// itself), lines joined by LF with none after the last. Fails with "{} 不是目录"
// (path as given) when path is not a directory, or with the system's error. The
// walk asks checkStop before each entry, and fails with its error once it
// says stop.
Result<std::string> Tree(std::string_view baseDir, std::string_view path,
                         const StopCheck& checkStop = NeverStop);

// The steps of Tree, open to the tests.
namespace detail {

// Appends the lines of entry, a child of the directory parent (absolute), to
// out: its own line and, for a directory, everything below it. Each line is
// preceded by an LF unless out is empty. prefix stands in front of the
// connector; it is extended while the walk descends and restored on return.
// A subdirectory that cannot be listed gets one "<error: ...>" line below it.
// Once checkStop says stop, no further entry is added.
void formatEntry(const fileio::DirEntry& entry, const std::string& parent, std::string& prefix,
                 bool last, std::string& out, const StopCheck& checkStop = NeverStop);

// The entries of the directory at path in display order: directories first,
// then by lower-cased name, byte by byte, and names that lower-case alike by
// their own bytes. Fails with the listing's error.
Result<std::vector<fileio::DirEntry>> readEntries(const std::string& path);

}  // namespace detail
