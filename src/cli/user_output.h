// The one way output reaches the person at the editor (the console and both
// line readers write through it): written whole, unless the editor has been
// told to end while nobody reads it. A pipe that nobody drains must not keep
// the editor from keeping the unsaved text and ending; the signals decide, and
// their wake-up pipe cuts the wait short.
#pragma once

#include <string_view>

#include "base/output.h"
#include "base/signals.h"

inline void WriteToUser(int fd, std::string_view text) {
    fileio::WriteAll(fd, text, {.requested = &signals::Terminating, .wakeFd = &signals::WakeFd});
}
