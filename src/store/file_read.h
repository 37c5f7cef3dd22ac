// Reading a whole file, and telling what stands at a path, with failures
// reported in the system's words together with the path.
#pragma once

#include <string>

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "base/error.h"
#include "base/stop_check.h"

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
// without being read. A large file is read in pieces, and checkStop is asked
// after each: when it says stop, the read fails with its error.
Result<std::string> ReadFile(const std::string& path, ReadOptions options = {},
                             const StopCheck& checkStop = NeverStop);

// The rest of the file open at fd, read to its end; path names it in a failure.
// checkStop is asked as ReadFile asks it.
Result<std::string> ReadRest(int fd, const std::string& path, const StopCheck& checkStop = NeverStop);

// What a path holds, links followed.
enum class FileType { Directory, Regular, Other };

// Which file stands at a path (following links): the same device, inode,
// size, modification time and status-change time mean nobody has written or
// replaced it since. The modification time alone is not enough: any program
// may set it back (touch -r, cp -p), but setting it moves the status-change
// time, which no program can set.
struct FileIdentity {
    bool exists = false;
    FileType type = FileType::Other;  // meaningful when exists
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    mode_t permissions = 0;  // the mode's permission bits; not part of what makes it the same file

    bool operator==(const FileIdentity& other) const;
};

// The identity of what is at path now; a missing file (or directory on the
// way) is an identity too, exists false. Other failures in the system's words.
Result<FileIdentity> Identify(const std::string& path);
// The identity of a file whose status is at hand (stat, fstat, lstat).
FileIdentity IdentityOf(const struct stat& info);

// What is at path, following links. Missing fails with ErrorKind::NotFound.
Result<FileType> Stat(const std::string& path);

}  // namespace fileio
