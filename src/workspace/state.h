// The workspace state file: what is open, modified, active and logged, between runs.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

struct EditorState {
    std::string Path;
    bool Modified = false;
};

struct WorkspaceState {
    std::vector<EditorState> Editors;
    std::string Active;
    std::vector<std::string> Logging;
};

class StateKeeper {
public:
    // The state file ".editor_workspace" in baseDir.
    explicit StateKeeper(const std::string& baseDir);

    // Rewrites the file in place (see fileio::RewriteFile): never through a
    // link or into anything but a regular file, and whole or not at all when
    // the disk is full.
    Status Save(const WorkspaceState& state) const;
    // A missing file fails with ErrorKind::NotFound; every other failure is plain.
    Result<WorkspaceState> Load() const;

private:
    std::string path_;
};

// The exact text form of the state file, and the lenient reading of it.
std::string EncodeState(const WorkspaceState& state);
Result<WorkspaceState> DecodeState(std::string_view text);
