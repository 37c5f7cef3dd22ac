// An open file descriptor, and the steps every file job takes with one: opening
// a regular file without waiting on whatever else stands at its path, writing
// a whole buffer, taking a lock.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"
#include "store/system_calls.h"

namespace fileio {

// The system would stop reading a path at a NUL byte and act on a shorter
// one; such a path names no file at all.
bool HasNul(std::string_view path);

enum class Access { Read, Write };
// Refuse: a symbolic link at the end of the path fails to open ("too many
// levels of symbolic links"), so only a file really at the path is touched.
enum class Links { Follow, Refuse };

struct RegularOpen {
    Access access = Access::Read;
    Links links = Links::Follow;
    // More open flags: O_CREAT (with mode), O_APPEND.
    int flags = 0;
    mode_t mode = 0644;
    // With O_CREAT: set to whether the file was made by this open.
    bool* created = nullptr;
};

// Opens the regular file at path as how says. The open itself never waits (a
// pipe without a reader fails at once with "no such device or address", one
// without a writer opens and is then refused); once it is known to be a
// regular file, its reads and writes wait as usual. Failures name shownPath
// (path when empty): "open P: ..." and "stat P: ..." in the system's words (a
// path with a NUL byte "open P: invalid argument", a directory opened for
// writing "open P: is a directory"), a directory opened for reading "read P:
// is a directory", anything else that is not a regular file "read P: not a
// regular file" or "write P: not a regular file".
Result<UniqueFd> OpenRegular(const std::string& path, const RegularOpen& how, std::string_view shownPath = {});

// Closes file, reporting a failed close as "close P: ..." with shownPath.
Status CloseFile(UniqueFd& file, std::string_view shownPath);

// Writes the whole buffer, retrying short and interrupted writes; 0 or the
// errno of the write that failed. shownPath names the file to the layer of
// system calls.
int WriteFully(int fd, std::string_view data, std::string_view shownPath = {});

// Waits for a lock on the whole file (flock's operation: LOCK_SH, LOCK_EX);
// 0 or the errno.
int Lock(int fd, int operation);

}  // namespace fileio
