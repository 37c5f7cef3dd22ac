// A log manager's warnings written to a descriptor, a line each, as the
// editor's output shows them; without an allocation, so that a warning that
// memory ran out gets through too.
#pragma once

#include <string_view>

#include "base/output.h"
#include "logging/manager.h"

inline Manager::WarningSink WarningsTo(int fd) {
    return [fd](std::string_view line) {
        fileio::WriteAll(fd, line);
        fileio::WriteAll(fd, "\n");
    };
}
