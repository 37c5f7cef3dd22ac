// Files that several editors may write at once (the workspace state, the
// command logs): written under an exclusive lock (flock), and only when a
// regular file really stands at the path under no other name.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"
#include "base/file_handle.h"

namespace fileio {

// Rewrites a file in place under an exclusive lock, for a file that must keep
// its inode: never through a symbolic link at path, never into anything but
// a regular file, and never into a file with a second name, a hard link
// ("open P: too many links"): all refused, nothing written. Written as
// WriteInPlace does: the new size is reserved first, so a full disk or a size
// limit fails with the old content untouched; the file is cut to the new
// length after the data is written, and synced. A file created here (with
// mode) that could not be written is removed again.
Status RewriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// How far an append has gone when it returns.
enum class Durability {
    Kernel,  // with the system: any reader sees it, a crash of the editor cannot take it back
    Disk,    // synced too, and a file made for it named on disk: a power cut cannot take it back
};

// Appends data to the file in a single write under an exclusive lock,
// creating the file with mode. Only a regular file that is really at path,
// under no other name, is written: a symbolic link, a hard link ("too many
// links"), a pipe or a device is refused without waiting on it. A write that
// fails half way is cut back, so the file is as it was. Durability::Disk
// fails as the sync does ("sync P: ...").
Status AppendFile(const std::string& path, std::string_view data, mode_t mode = 0644,
                  Durability durability = Durability::Kernel);

// Appends lines (each ended by LF) to a file that keeps only its last keep
// lines, such as a history: under one exclusive lock the file is read, and
// the lines are appended when it then holds no more than keep; otherwise it is
// rewritten in place (as RewriteFile does) with the last keep lines. An editor
// appending meanwhile waits for the lock, so no line is lost or cut. Only a
// regular file really at path, with no other name, is written, created with
// mode; one that exists with wider access is narrowed to mode.
Status AppendKeepingLastLines(const std::string& path, std::string_view lines, std::size_t keep, mode_t mode);

// Reads the whole of a file and empties it, under one exclusive lock, so
// that nothing appended meanwhile (AppendFile) is lost or read twice. Only a
// regular file really at path, under no other name, is read and emptied
// (refused as AppendFile refuses); a missing one fails with
// ErrorKind::NotFound.
Result<std::string> TakeFile(const std::string& path);

// Changes a small file whole, under an exclusive lock, for files that
// several editors read and change at once (a record in the state folder):
// change is given what the file holds (nothing when it is missing; it is then
// made, empty, with mode) and returns the new content, or nothing to leave
// the file as it is. The new content is written under no name and synced,
// and then takes the file's place, the directory synced: a crash leaves the
// old content or the new, never a mix. An editor that waited for the lock on
// a file replaced meanwhile takes the lock of the one at the name now, so no
// change is lost. A reader without the lock sees one whole content or the
// other. Only a regular file really at path, under no other name, is read
// and replaced (refused as AppendFile refuses); change's failure is
// returned, with the file left as it was.
using FileChange = std::function<Result<std::optional<std::string>>(std::string_view content)>;
Status UpdateFile(const std::string& path, mode_t mode, const FileChange& change);

// A file that an editor keeps locked while it lives (a journal, the copy of a
// save), taken over once that editor is gone: open, locked here, and read.
struct Abandoned {
    UniqueFd file;  // holds the lock, so that no other start takes it too
    std::string bytes;
};

// Nothing while a running editor holds the file's lock, when another start
// has taken it meanwhile (it is gone from its name), when it is not a
// regular file, when it belongs to another user (what another user put there
// is never taken for the editor's own), or when it cannot be read.
// With Holder::OnlyAStart the caller knows that no running editor holds it:
// a lock held is another start's, which is waited for, so that this start
// meets the file only once that start is done with it (then usually gone).
enum class Holder { MaybeItsEditor, OnlyAStart };
std::optional<Abandoned> TakeAbandoned(const std::string& path, Holder holder = Holder::MaybeItsEditor);

}  // namespace fileio
