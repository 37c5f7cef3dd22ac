// The per-file command log: which files are logged, and appending to their hidden logs.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <unistd.h>

#include "base/error.h"
#include "events/bus.h"

// The log of the file at source: "." + its name + ".log" in the same directory.
Result<std::string> LogFilePath(std::string_view source);

class Manager : public Listener {
public:
    // Warnings ("[log warning] %v") are written to warningFd, standard output by default.
    explicit Manager(int warningFd = STDOUT_FILENO);

    Status Enable(std::string_view path);
    Status Disable(std::string_view path);
    bool Enabled(std::string_view path) const;
    void Restore(const std::vector<std::string>& paths);
    // The logged paths in ascending byte order.
    std::vector<std::string> ActivePaths() const;
    // The whole text of the file's log.
    Result<std::string> Show(std::string_view path) const;

    void Handle(Event event) override;

private:
    // The helper who builds this file owns everything below.
};
