// The editor's own folder, apart from the person's files, for what it keeps
// from one run to the next: the journals of modified buffers, the recovery
// files that could not go beside their files, and the record of the recovery
// files written. $XDG_STATE_HOME/lined, or ~/.local/state/lined.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

    // Whether the folder may be trusted with what the editor keeps: when it
    // exists, it belongs to the effective user and nobody else may write to
    // it, so that nothing in it was put there by another user. Fails with
    // "{}: not owned by you" or "{}: writable by others" (the folder's path),
    // in the system's words when it cannot be looked at, or with the reason
    // there is no folder. A folder that fails is not to be used at all.
    Status Check() const;

    // The path of sub in the folder (the folder itself when sub is empty),
    // made when missing: the folder and every directory made for it get mode
    // 0700, and a folder that others may read is narrowed to 0700. Fails when
    // there is no folder, in the system's words when it cannot be made, and
    // as Check fails for the folder or sub.
    Result<std::string> Make(std::string_view sub = {}) const;

    // The path of sub in the folder, without making anything. Fails as Check
    // does for the folder and for what stands at sub (a file there must
    // belong to the user too), and when there is no folder.
    Result<std::string> Find(std::string_view sub) const;

    // The files in sub whose names end with suffix (not its directories),
    // by name, and the path of sub: none when sub cannot be found or listed.
    struct Files {
        std::string dir;
        std::vector<std::string> names;
    };
    Files FilesIn(std::string_view sub, std::string_view suffix) const;

    // The path of the file name in the folder, the folder made when missing,
    // for a file to be written: nothing stands there yet, or what does
    // belongs to the user. Fails as Make and Find do.
    Result<std::string> FileFor(std::string_view name) const;

    // Moves the file at path (in the folder) into its "set-aside" folder,
    // under its own name (NAME.1, NAME.2, ... when that is taken), where no
    // start looks: for what a start could not recover and must not try again
    // at every start. Its new path, or the system's words.
    Result<std::string> SetAside(const std::string& path) const;

private:
    Result<std::string> path_;
};
