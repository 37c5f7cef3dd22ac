// How much more memory the editor may take before the system, or the control
// group it runs in (a container's, a service's), refuses it or ends the
// editor: asked before a load, so that a file that cannot fit fails the
// command instead of getting the editor killed.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace memory {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

struct Room {
    // Memory the editor may still fill (anonymous memory: what it reads into
    // memory and builds), the least of: the system's available memory and
    // free swap, and, for the control group and each one above it that has a
    // memory limit, the limit less what is in use, what its page cache could
    // give back not counted as in use.
    std::uint64_t resident = kUnlimited;
    // Address space the editor may still take under its own limit (ulimit -v),
    // which mapped files count against too.
    std::uint64_t addressSpace = kUnlimited;
};

// The room left now. What cannot be read (no /proc, no control group file
// system) sets no bound.
Room Left();

// Whether resident bytes of memory to fill, and mapped bytes of a file mapped
// into memory besides, fit in room.
bool Fits(const Room& room, std::uint64_t resident, std::uint64_t mapped);

// The directory of the memory control group this process runs in, where
// the system has one (cgroup v1's memory hierarchy, or v2's).
std::optional<std::string> OwnGroupDir();

// The room a control group's memory leaves, read from its directory: cgroup
// v1 (memory.limit_in_bytes, memory.usage_in_bytes, memory.stat's
// total_inactive_file and total_active_file) or v2 (memory.max,
// memory.current, memory.stat's inactive_file and active_file). kUnlimited
// when it has no limit or its files cannot be read. For tests.
std::uint64_t GroupRoom(const std::string& dir);

}  // namespace memory
