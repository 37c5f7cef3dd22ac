// A memory control group of a test's own, made below the one the test runs
// in, for an editor run under a memory limit as a container or a service
// runs it: cgroup v1's memory hierarchy, or v2's where the test's group may
// have children of its own. Removed again once its processes are gone.
#pragma once

#include <cstdint>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/memory_left.h"
#include "tests/support/read_back.h"
#include "tests/support/write_file.h"

class MemoryGroup {
public:
    explicit MemoryGroup(std::uint64_t limitBytes) {
        static int made = 0;
        auto own = memory::OwnGroupDir();
        if (!own) {
            why_ = "no memory control group on this system";
            return;
        }
        const std::string dir = fmt::format("{}/lined-test-{}-{}", *own, ::getpid(), ++made);
        if (::mkdir(dir.c_str(), 0755) != 0) {
            why_ = fmt::format("no group can be made in {} ({})", *own, std::strerror(errno));
            return;
        }
        dir_ = dir;
        v1_ = ::access((dir + "/memory.limit_in_bytes").c_str(), F_OK) == 0;
        if (!v1_ && ::access((dir + "/memory.max").c_str(), F_OK) != 0) {
            why_ = fmt::format("the memory controller is not handed down to {}", dir);
            return;
        }
        procs_ = dir + "/cgroup.procs";
        if (!SetLimit(limitBytes))
            why_ = fmt::format("the limit of {} cannot be set", dir);
    }
    ~MemoryGroup() {
        if (!dir_.empty())
            ::rmdir(dir_.c_str());
    }
    MemoryGroup(const MemoryGroup&) = delete;
    MemoryGroup& operator=(const MemoryGroup&) = delete;

    // Why there is no group, or empty when there is.
    const std::string& Unavailable() const { return why_; }
    const std::string& Dir() const { return dir_; }

    // In a child about to become the editor (after fork: system calls only):
    // the child joins the group.
    void Join() const {
        int fd = ::open(procs_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, "0", 1);
            ::close(fd);
        }
    }

    bool SetLimit(std::uint64_t bytes) const {
        return static_cast<bool>(WriteFile(dir_ + (v1_ ? "/memory.limit_in_bytes" : "/memory.max"),
                                           std::to_string(bytes)));
    }

    // The memory in use, the group's page cache not counted (what the editor
    // counts as in use, memory::GroupRoom).
    std::uint64_t InUse() const {
        const std::string stat = ReadBack(dir_ + "/memory.stat");
        const std::uint64_t used = number(ReadBack(dir_ + (v1_ ? "/memory.usage_in_bytes" : "/memory.current")));
        const std::uint64_t cache = field(stat, v1_ ? "total_inactive_file" : "inactive_file") +
                                    field(stat, v1_ ? "total_active_file" : "active_file");
        return used > cache ? used - cache : 0;
    }

private:
    static std::uint64_t number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }
    static std::uint64_t field(const std::string& stat, const std::string& key) {
        auto at = stat.find(key + " ");
        return at == 0 || (at != std::string::npos && stat[at - 1] == '\n') ? number(stat.substr(at + key.size() + 1))
                                                                             : 0;
    }

    std::string dir_;
    std::string procs_;
    std::string why_;
    bool v1_ = true;
};
