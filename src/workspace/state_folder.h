// The editor's own folder, apart from the person's files, for what it keeps
// from one run to the next: the journals of modified buffers, the recovery
// files that could not go beside their files, and the record of the recovery
// files written. $XDG_STATE_HOME/lined, or ~/.local/state/lined.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

class StateFolder {
public:
    // Where the folder is, from the environment: $XDG_STATE_HOME/lined when
    // XDG_STATE_HOME is an absolute path, else $HOME/.local/state/lined, with
    // the home from the password database when HOME is unset (or not an
    // absolute path). These
    // are the only environment variables the editor reads. Nothing is made.
    static StateFolder Locate();

    // The folder at path, or none, for the reason path holds.
    explicit StateFolder(Result<std::string> path);

    // The folder's path, or why there is none.
    const Result<std::string>& Path() const { return path_; }

    // The path of sub in the folder (the folder itself when sub is empty),
    // made when missing: the folder and every directory made for it get mode
    // 0700, and a folder with wider access is narrowed to 0700. Fails when
    // there is no folder, in the system's words when it cannot be made, and
    // with "{}: not owned by you" for a folder (or sub) another user owns.
    Result<std::string> Make(std::string_view sub = {}) const;

    // The path of sub in the folder, without making anything.
    Result<std::string> Find(std::string_view sub) const;

private:
    Result<std::string> path_;
};
