#include "logging/manager.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/clock.h"
#include "store/directory.h"
#include "store/file_read.h"
#include "store/locked_file.h"
#include "base/path.h"
#include "base/utf8.h"

std::string LogFilePath(std::string_view source) {
    const std::string file = path::Clean(source);
    return path::Join(path::Dir(file), fmt::format(".{}.log", path::Base(file)));
}

Manager::Manager(WarningSink warn) : warn_(std::move(warn)) {}

// --- Switching logging on and off ---

// The session-start line goes out under the lock. A failure to write it is only
// a warning: the path stays enabled but unstarted, so the next Enable retries it.
Status Manager::Enable(std::string_view path) {
    const std::string absolute = path::Clean(path);

    std::lock_guard lock(mu_);
    enabled_.insert(absolute);
    if (sessionStarted_.contains(absolute))
        return {};
    // Logging is on from here: running out of memory costs the line, as a
    // failed write does.
    const bool ranOut = RanOutOfMemory([&] {
        auto line = fmt::format("session start at {}", FormatTimestamp(std::chrono::system_clock::now()));
        if (auto written = append(absolute, line); !written) {
            warn(written.error());
            return;
        }
        sessionStarted_.insert(absolute);
    });
    if (ranOut)
        warn(OutOfMemoryError());
    return {};
}

// Leaves the log file and the session mark alone: switching logging on again in
// this run writes no second session-start line.
Status Manager::Disable(std::string_view path) {
    const std::string absolute = path::Clean(path);

    std::lock_guard lock(mu_);
    enabled_.erase(absolute);
    return {};
}

// Enable never fails: a path whose session line cannot be written has been
// warned about there, and the next path is enabled all the same.
void Manager::Restore(const std::vector<std::string>& paths) {
    for (const auto& path : paths)
        (void)Enable(path);
}

std::vector<std::string> Manager::ActivePaths() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> paths(enabled_.begin(), enabled_.end());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// --- Reading and writing logs ---

// Reads the log of any file that has one, whether or not logging is on for it.
Result<std::string> Manager::Show(std::string_view path, const StopCheck& checkStop) const {
    return fileio::ReadFile(LogFilePath(path), {.followLinks = false}, checkStop);
}

// The lock covers only the lookup; the line is formatted and written without it.
// A failed write is a warning and never reaches the publisher.
void Manager::Handle(Event event) {
    if (event.Type != EventCommandExecuted || event.File.empty())
        return;
    {
        std::lock_guard lock(mu_);
        if (!enabled_.contains(event.File))
            return;
    }
    const bool ranOut = RanOutOfMemory([&] {
        auto line = fmt::format("{} {}", FormatTimestamp(event.Timestamp), event.Raw);
        if (auto written = append(event.File, line); !written)
            warn(written.error());
    });
    if (ranOut)
        warn(OutOfMemoryError());
}

Status Manager::append(std::string_view sourcePath, std::string_view line) const {
    const std::string logPath = LogFilePath(sourcePath);
    TRY(fileio::MakeDirs(path::Dir(logPath), 0755));
    return fileio::AppendFile(logPath, fmt::format("{}\n", utf8::TrimSpace(line)), 0644);
}

void Manager::warn(const Error& error) const {
    if (RanOutOfMemory([&] { warn_(fmt::format("[log warning] {}", error.message)); }))
        (void)RanOutOfMemory([&] { warn_("[log warning] 内存不足"); });
}
