// Saving a whole file by replacing it, and writing a file that must be new,
// so that a file is never seen half written.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

#include "base/error.h"
#include "store/file_content.h"
#include "store/file_read.h"

namespace fileio {

// What a save may need beyond the file's own directory, given by the caller,
// since a file job does not know where the editor keeps its own files.
struct SaveHelp {
    // The folder (made when asked) for the durable copy of an in-place save
    // (see SaveCopy); without it an in-place save writes the file directly.
    std::function<Result<std::string>()> copyFolder = {};
    // Told of each directory where the save is about to make a file with a
    // hidden name (see HiddenFile), so that the next start can look there for
    // one a killed editor left behind.
    std::function<void(const std::string& dir)> hiddenFileIn = {};
    // The file the caller looked at before the save (Identify): the save
    // writes into that file only. Without it, the file at the path when the
    // save begins.
    std::optional<FileIdentity> checked = {};
    // Asked when the save, where it is about to write, finds another file
    // than the one checked (or none, or one where none was; found says what
    // is there now): it has written nothing into that one and leaves it as it
    // is. Success starts the save again, found now the file checked; a
    // failure fails the save with it. Without it, the save writes into what
    // it found.
    std::function<Status(const FileIdentity& found)> confirmFound = {};
};

// Writes content as the whole file, which afterwards holds either all of the
// new content or, after any failure, exactly what it held before. The data goes to a
// new file in the same directory that nobody sees until it is complete (an
// unnamed file where the file system has them, else a short hidden name),
// created with mode 0600 and given its final permissions, owner, group and
// extended attributes only once written; it then takes the file's place, and
// the directory is synced. Through a link the file it points to is replaced.
// A file the effective user may not write is refused ("permission denied")
// whatever the directory allows. Written in place instead (see WriteInPlace):
// a file with several names, a file whose owner or group a new file could not
// get, and a writable file in a directory that forbids new files; such a file
// keeps the set-ID bits and capabilities the write takes, as far as the user
// may set them (see RestorePrivileges), whether the save succeeds or fails.
// A device or a pipe is opened without waiting (one without a reader fails
// at once) and written as it is (the workspace refuses to save into one). A
// new file gets mode less the umask.
// Content may be called more than once (each time handing out the same
// bytes); its pieces are gathered into large writes, and nothing is joined
// into one copy of the whole file.
// With help.copyFolder, an in-place save first keeps its whole text there,
// synced (a failure to do so fails the save, naming that folder, with the
// file untouched), and removes it once the save is over: a save cut short
// leaves it for the next start.
// The save writes only into the file checked (help.checked): in place,
// through a descriptor found to be that file, unchanged, just before the
// first byte is written; by replacement, taking the name from that file in
// one step (an exchange of the two names, after which what left the name is
// looked at, and put back when it is another file; where the file system
// cannot exchange names, what stands at the name is looked at just before).
// Returns the identity of the file written, as it is now.
Result<FileIdentity> ReplaceFile(const std::string& path, const Content& content, mode_t mode = 0644,
                                 const SaveHelp& help = {});

// Writes content as a new file with mode (less the umask) under the first of
// the names nameFor(0), nameFor(1), ..., nameFor(count - 1) at which nothing
// stands, all in one directory: something already at a name (a file, a
// directory, a link, even a dangling one) is never touched. The content is
// written once, under no name; it reaches the disk, and only then gets its
// name, so a file that could not be written whole never appears under one.
// Returns the name it got; when every name is taken, fails as opening the
// last one would ("file exists").
// With attributesFrom, the new file takes the extended attributes of that
// file (its ACL among them) before its mode, and never wider access than it:
// an ACL the directory would hand down is dropped when that file has none,
// and when its attributes cannot be copied, only the owner's bits of mode are
// kept. It takes that file's group too (and, made by root, its owner), and
// where it cannot, its group bits are dropped: its own group may be one the
// file shuts out.
Result<std::string> CreateFirstFreeFile(const std::function<std::string(int)>& nameFor, int count,
                                        const Content& content, mode_t mode = 0644,
                                        const std::string& attributesFrom = {});

}  // namespace fileio
