// Whole-file reading and writing, appending, directories and listings, with
// failures reported in the system's words together with the path.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace fileio {

// The whole content of a plain file. A missing file (or missing directory on
// the way) fails with ErrorKind::NotFound; a directory, a pipe or a device fails
// without being read.
Result<std::string> ReadFile(const std::string& path);

// Writes data as the whole file, creating it with mode or truncating it. A pipe
// with no reader fails at once.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Writes data as the whole file without ever leaving it half written: the data
// goes to a new file beside it, which then takes its place with the same
// permissions and owner (through a link, the file it points to is replaced).
// A device, a pipe, a file with several names, or a directory that has no room
// for the new file is written in place as WriteFile does.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Takes the pieces of a file's content, in order.
using Sink = std::function<void(std::string_view)>;
// Hands every piece of a file's content to the sink, in order.
using Content = std::function<void(const Sink&)>;

// ReplaceFile for content that comes in pieces, which are gathered into large
// writes; content may be called more than once (each time handing out the same
// bytes). Nothing is joined into one copy of the whole file.
Status ReplaceFile(const std::string& path, const Content& content, mode_t mode = 0644);

// Writes content as a new file, creating it with mode; something already at
// path (a file, a directory, a link, even a dangling one) is never touched, and
// the result is then false with nothing written. The data reaches the disk
// before this returns; a file that could not be written whole is removed again.
Result<bool> CreateNewFile(const std::string& path, const Content& content, mode_t mode = 0644);
Result<bool> CreateNewFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Appends data to the file in a single write, creating the file with mode.
Status AppendFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates a directory and every missing parent with mode; an existing
// directory is no failure.
Status MakeDirs(const std::string& path, mode_t mode = 0755);

enum class FileType { Directory, Regular, Other };

// What is at path, following links. Missing fails with ErrorKind::NotFound.
Result<FileType> Stat(const std::string& path);

struct DirEntry {
    std::string name;
    bool isDir;  // the entry itself, links not followed
};

// The entries of a directory, without "." and "..", in no particular order.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// Writes all of text to fd, retrying short writes; failures are ignored.
void WriteAll(int fd, std::string_view text);

}  // namespace fileio
