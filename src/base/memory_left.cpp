#include "base/memory_left.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace memory {

namespace {

// The whole of a small file of the system (/proc, /sys), or nothing.
std::optional<std::string> slurp(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    std::fclose(file);
    return text;
}

std::optional<std::uint64_t> number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    std::uint64_t value = 0;
    auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failed != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The value after key in a file of "key value" lines (memory.stat, meminfo).
std::optional<std::uint64_t> field(std::string_view text, std::string_view key) {
    for (std::size_t at = 0; at < text.size();) {
        auto lf = text.find('\n', at);
        auto line = text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
        at = lf == std::string_view::npos ? text.size() : lf + 1;
        if (line.size() > key.size() && line.starts_with(key) && (line[key.size()] == ' ' || line[key.size()] == ':')) {
            line.remove_prefix(key.size() + 1);
            while (!line.empty() && line.front() == ' ')
                line.remove_prefix(1);
            auto blank = line.find(' ');
            return number(line.substr(0, blank));
        }
    }
    return std::nullopt;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t at = 0;;) {
        auto next = text.find(separator, at);
        parts.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos)
            return parts;
        at = next + 1;
    }
}

// The system's available memory and free swap, in bytes.
std::uint64_t systemRoom() {
    auto meminfo = slurp("/proc/meminfo");
    if (!meminfo)
        return kUnlimited;
    auto available = field(*meminfo, "MemAvailable");
    if (!available)
        return kUnlimited;
    return (*available + field(*meminfo, "SwapFree").value_or(0)) * 1024;
}

// Where the memory controller's hierarchy is mounted, and the path of this
// process's group in it: "" when there is none.
struct Group {
    std::string mount;  // the file system's mount point
    std::string path;   // the group's directory under it
};

std::optional<Group> ownGroup() {
    auto cgroups = slurp("/proc/self/cgroup");
    auto mountinfo = slurp("/proc/self/mountinfo");
    if (!cgroups || !mountinfo)
        return std::nullopt;
    // A line "ID:CONTROLLERS:PATH": v1's names memory among its controllers,
    // v2's is "0::PATH". v1's memory wins where both are there (a hybrid
    // system, whose v2 hierarchy then holds no memory controller).
    std::optional<std::string> v1, v2;
    for (auto line : split(*cgroups, '\n')) {
        auto parts = split(line, ':');
        if (parts.size() < 3)
            continue;
        std::string path(line.substr(parts[0].size() + parts[1].size() + 2));
        if (parts[0] == "0" && parts[1].empty())
            v2 = path;
        for (auto controller : split(parts[1], ','))
            if (controller == "memory")
                v1 = path;
    }
    // A mount line: ID PARENT DEV ROOT MOUNTPOINT OPTIONS ... - TYPE SOURCE SUPEROPTIONS.
    for (auto line : split(*mountinfo, '\n')) {
        auto fields = split(line, ' ');
        auto dash = static_cast<std::size_t>(std::find(fields.begin(), fields.end(), "-") - fields.begin());
        if (fields.size() < 5 || dash + 3 >= fields.size())
            continue;
        std::string_view type = fields[dash + 1];
        std::string_view superOptions = fields[dash + 3];
        bool memoryMount = false;
        const std::optional<std::string>* path = nullptr;
        if (type == "cgroup" && v1) {
            for (auto option : split(superOptions, ','))
                memoryMount = memoryMount || option == "memory";
            path = &v1;
        } else if (type == "cgroup2" && v2 && !v1) {
            memoryMount = true;
            path = &v2;
        }
        if (!memoryMount)
            continue;
        // The group's path is seen from the root of the mount (a container's
        // namespace may mount only its own part of the hierarchy).
        std::string_view root = fields[3];
        std::string_view own = **path;
        if (root != "/" && own.starts_with(root))
            own.remove_prefix(root.size());
        return Group{std::string(fields[4]), std::string(own)};
    }
    return std::nullopt;
}

}  // namespace

std::uint64_t GroupRoom(const std::string& dir) {
    // v1: a limit near the largest number stands for none.
    if (auto limit = slurp(dir + "/memory.limit_in_bytes")) {
        auto bytes = number(*limit);
        auto usage = slurp(dir + "/memory.usage_in_bytes");
        auto used = usage ? number(*usage) : std::nullopt;
        if (!bytes || !used || *bytes >= (kUnlimited >> 2))
            return kUnlimited;
        auto stat = slurp(dir + "/memory.stat").value_or("");
        std::uint64_t cache = field(stat, "total_inactive_file").value_or(0) + field(stat, "total_active_file").value_or(0);
        std::uint64_t inUse = *used - std::min(*used, cache);
        return *bytes - std::min(*bytes, inUse);
    }
    auto max = slurp(dir + "/memory.max");
    auto current = slurp(dir + "/memory.current");
    if (!max || !current)
        return kUnlimited;
    auto bytes = number(*max);  // "max": no limit
    auto used = number(*current);
    if (!bytes || !used)
        return kUnlimited;
    auto stat = slurp(dir + "/memory.stat").value_or("");
    std::uint64_t cache = field(stat, "inactive_file").value_or(0) + field(stat, "active_file").value_or(0);
    std::uint64_t inUse = *used - std::min(*used, cache);
    return *bytes - std::min(*bytes, inUse);
}

std::optional<std::string> OwnGroupDir() {
    auto group = ownGroup();
    if (!group)
        return std::nullopt;
    return group->mount + (group->path == "/" ? "" : group->path);
}

Room Left() {
    Room room;
    room.resident = systemRoom();
    // The group and every group above it, up to the hierarchy's root.
    if (auto group = ownGroup()) {
        std::string path = group->path;
        for (;;) {
            room.resident = std::min(room.resident, GroupRoom(group->mount + (path == "/" ? "" : path)));
            if (path.empty() || path == "/")
                break;
            auto slash = path.rfind('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        std::uint64_t used = 0;
        if (auto statm = slurp("/proc/self/statm"))
            used = number(split(*statm, ' ').front()).value_or(0) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        room.addressSpace = limit.rlim_cur - std::min<std::uint64_t>(limit.rlim_cur, used);
    }
    return room;
}

bool Fits(const Room& room, std::uint64_t resident, std::uint64_t mapped) {
    return resident <= room.resident && mapped <= room.addressSpace && resident <= room.addressSpace - mapped;
}

}  // namespace memory
