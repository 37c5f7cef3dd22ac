// The per-file command log: which files are logged, and appending to their hidden logs.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/stop_check.h"
#include "events/bus.h"

// The log of the file at source (absolute): "." + its name + ".log" in the same directory.
std::string LogFilePath(std::string_view source);

class Manager : public Listener {
public:
    // Takes one warning line ("[log warning] ..."), without its line end; the
    // editor shows it as it shows every other line of its output.
    using WarningSink = std::function<void(std::string_view line)>;

    explicit Manager(WarningSink warn);

    // Every path here is absolute: a relative one has been read against the
    // base directory by the caller (path::Resolve).
    //
    // Switches logging on for path and, the first time in this run, writes the
    // session-start line. A line that cannot be written is a warning, not a
    // failure.
    Status Enable(std::string_view path);
    // Switches logging off for path; a path that was not on is no failure.
    Status Disable(std::string_view path);
    // Enables each path in order, ignoring every failure.
    void Restore(const std::vector<std::string>& paths);
    // The logged paths in ascending byte order.
    std::vector<std::string> ActivePaths() const;
    // The whole text of the file's log, whether or not logging is on; a missing
    // log fails with ErrorKind::NotFound in the system's words, and so does a
    // log that is not a regular file really there (a link, a pipe, a device).
    // A large log is read in pieces, asking checkStop after each; when it
    // says stop, Show fails with its error.
    Result<std::string> Show(std::string_view path, const StopCheck& checkStop = NeverStop) const;

    // Appends "<time stamp> <raw command>" to the log of a command event's file
    // when logging is on for it; a failed write is printed as a warning.
    void Handle(Event event) override;

private:
    // Appends line, trimmed of white space at both ends, plus one LF to the
    // log of the file at sourcePath, creating missing directories and the log.
    // Only a regular file really at the log's path is written, and a line is
    // written whole or not at all (see fileio::AppendFile).
    Status append(std::string_view sourcePath, std::string_view line) const;
    void warn(const Error& error) const;

    // Guards enabled_ and sessionStarted_.
    mutable std::mutex mu_;
    // Absolute paths whose logging is on.
    std::unordered_set<std::string> enabled_;
    // Absolute paths whose session-start line this run has written; never shrinks.
    std::unordered_set<std::string> sessionStarted_;
    WarningSink warn_;
};
