// Renders everything below a directory as lines drawn with box-drawing connectors.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// The tree below the directory at path (relative to the current directory),
// lines joined by LF with none after the last. Fails with "%s 不是目录" (path
// as given) when path is not a directory, or with the system's error.
Result<std::string> Tree(std::string_view path);
