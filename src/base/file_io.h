// Whole-file reading and writing, appending, directories and listings, with
// failures reported in the system's words together with the path.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <time.h>

#include "base/error.h"

namespace fileio {

struct ReadOptions {
    // False: a symbolic link at path fails ("too many levels of symbolic links").
    bool followLinks = true;
    // Reads under a shared lock (flock), so that a writer holding the
    // exclusive lock is never seen half way.
    bool sharedLock = false;
};

// The whole content of a plain file. A missing file (or missing directory on
// the way) fails with ErrorKind::NotFound; a directory, a pipe or a device fails
// without being read.
Result<std::string> ReadFile(const std::string& path, ReadOptions options = {});

// Which file stands at a path (following links): the same device, inode, size
// and modification time mean nobody has written or replaced it since.
// What a path holds, links followed.
enum class FileType { Directory, Regular, Other };

struct FileIdentity {
    bool exists = false;
    FileType type = FileType::Other;  // meaningful when exists
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};

    bool operator==(const FileIdentity& other) const;
};

// The identity of what is at path now; a missing file (or directory on the
// way) is an identity too, exists false. Other failures in the system's words.
Result<FileIdentity> Identify(const std::string& path);

// Writes data as the whole file, creating it with mode or truncating it. A pipe
// with no reader fails at once.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Takes the pieces of a file's content, in order.
using Sink = std::function<void(std::string_view)>;
// Hands every piece of a file's content to the sink, in order.
using Content = std::function<void(const Sink&)>;

// Writes content as the whole file, which afterwards holds either all of the
// new content or, after any failure, exactly what it held before. The data goes to a
// new file in the same directory that nobody sees until it is complete (an
// unnamed file where the file system has them, else a short hidden name),
// created with mode 0600 and given its final permissions, owner, group and
// extended attributes only once written; it then takes the file's place, and
// the directory is synced. Through a link the file it points to is replaced.
// A file the effective user may not write is refused ("permission denied")
// whatever the directory allows. Written in place instead, after the whole new
// size has been reserved (so a full disk or a size limit fails before a byte
// changes), then truncated to the new length and synced: a file with several
// names, a file whose owner or group a new file could not get, and a writable
// file in a directory that forbids new files. A device or a pipe is written as
// WriteFile does. A new file gets mode less the umask.
// Content may be called more than once (each time handing out the same
// bytes); its pieces are gathered into large writes, and nothing is joined
// into one copy of the whole file.
Status ReplaceFile(const std::string& path, const Content& content, mode_t mode = 0644);

// Writes content as a new file with mode (less the umask) under the first of
// the names nameFor(0), nameFor(1), ..., nameFor(count - 1) at which nothing
// stands, all in one directory: something already at a name (a file, a
// directory, a link, even a dangling one) is never touched. The content is
// written once, under no name; it reaches the disk, and only then gets its
// name, so a file that could not be written whole never appears under one.
// Returns the name it got; when every name is taken, fails as opening the
// last one would ("file exists").
Result<std::string> CreateFirstFreeFile(const std::function<std::string(int)>& nameFor, int count,
                                        const Content& content, mode_t mode = 0644);

// Rewrites a file in place under an exclusive lock (flock), for a file that
// must keep its inode: never through a symbolic link at path and never into
// anything but a regular file (both refused, nothing written). The new size is
// reserved first, so a full disk or a size limit fails with the old content
// untouched; the file is cut to the new length after the data is written.
Status RewriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Appends data to the file in a single write under an exclusive lock,
// creating the file with mode. Only a regular file that is really at path is
// written: a symbolic link, a pipe or a device is refused without waiting on
// it. A write that fails half way is cut back, so the file is as it was.
Status AppendFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates a directory and every missing parent with mode; an existing
// directory is no failure.
Status MakeDirs(const std::string& path, mode_t mode = 0755);


// What is at path, following links. Missing fails with ErrorKind::NotFound.
Result<FileType> Stat(const std::string& path);

struct DirEntry {
    std::string name;
    bool isDir;  // the entry itself, links not followed
};

// The entries of a directory, without "." and "..", in no particular order.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// Writes all of text to fd, retrying short writes; failures are ignored. A
// write that has to wait (a pipe nobody reads) is given up, and the rest of
// text dropped, once the editor is told to end (signals::Terminating()).
void WriteAll(int fd, std::string_view text);

// WriteAll for the last words of an editor that is ending: waits for the
// output at most timeout in all, then drops what is left.
void WriteAllWithin(int fd, std::string_view text, std::chrono::milliseconds timeout);

}  // namespace fileio
