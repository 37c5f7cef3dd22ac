// The system calls the editor makes on files, each wrapped once: a failure
// comes back as an Error in the system's words ("sync P: input/output
// error"), with the errno as its code, and an interrupted call is made
// again. Nothing else in the editor calls these on files, so that one place
// sees every call: a test puts an Interceptor here to fail a chosen call, or
// to act at a chosen step, inside its own process.
//
// Paths are only named in messages, and given to the interceptor: calls on a
// descriptor take the path they show (shown) for that alone.
//
// Left out, for being made where no ordinary code may run: the calls of
// signal handlers (the syncs of background_sync.cpp, the copy a lease's
// break makes in loaded_file.cpp). Bytes written through a mapping
// (mapped_appender.cpp) are the kernel's to write; the calls around it are
// made here.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/types.h>

#include "base/error.h"

namespace fileio {

// Owns a descriptor and closes it on every way out, unless it is released or
// closed by hand first (Close reports a failed close, which can be the first
// sign that data held back by the system did not reach the file).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    // Hands the descriptor over; this no longer closes it.
    int Release();
    // Closes it now; 0 or the errno of the failed close.
    int Close();

private:
    int fd_ = -1;
};

}  // namespace fileio

namespace sys {

using fileio::UniqueFd;

// The kinds of call, as an interceptor tells them apart.
enum class Call {
    Open,        // open, opendir
    Stat,        // stat, lstat, fstat
    Read,        // read, pread, readdir
    Write,       // write
    Seek,        // lseek
    Sync,        // fsync, fdatasync
    Truncate,    // ftruncate
    Allocate,    // fallocate
    Lock,        // flock
    Link,        // link, linkat
    Rename,      // rename, renameat2
    Remove,      // unlink
    Chmod,       // fchmod
    Chown,       // fchown
    MakeDir,     // mkdir
    GetAttributes,  // getxattr, fgetxattr, listxattr
    SetAttributes,  // fsetxattr, fremovexattr
};

// 0 for success, or the errno a call failed with: for the callers that
// answer in errnos.
template <class T>
int CodeOf(const Result<T>& result) {
    return result ? 0 : result.error().code;
}

// The name of a kind of call, for a test's messages: "open", "sync", ...
std::string_view NameOf(Call call);

// Told of every call before it is made, with the path it concerns (for a
// rename or a link the new name). It returns 0 to let the call go to the
// system, or an errno to fail it with, the call not made.
class Interceptor {
public:
    virtual ~Interceptor() = default;
    virtual int Before(Call call, std::string_view path) = 0;
};

// Puts interceptor between the editor and the system (nullptr: nothing);
// returns the one there before.
Interceptor* Intercept(Interceptor* interceptor) noexcept;

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);
Result<struct stat> Fstat(int fd, std::string_view shown);
Result<struct stat> Lstat(const std::string& path);
Result<struct stat> Stat(const std::string& path);
// Whether the effective user may (faccessat with AT_EACCESS); the failure
// says why not. Counted as a Stat.
Status Access(const std::string& path, int mode);

// The whole of data, short and interrupted writes made again.
Status WriteAll(int fd, std::string_view data, std::string_view shown);
// The whole of data at offset at, short and interrupted writes made again.
Status WriteAllAt(int fd, std::string_view data, off_t at, std::string_view shown);
// The parts in one write at offset at, so that a kill finds all of them
// written or none; a short write fails (as with no space).
Status WriteOnceAt(int fd, std::span<const iovec> parts, off_t at, std::string_view shown);
// What one read gives: 0 at the end of the file.
Result<std::size_t> Read(int fd, char* into, std::size_t size, std::string_view shown);
Result<std::size_t> ReadAt(int fd, char* into, std::size_t size, off_t at, std::string_view shown);
Result<off_t> Seek(int fd, off_t offset, int whence, std::string_view shown);

Status Fsync(int fd, std::string_view shown);
Status Fdatasync(int fd, std::string_view shown);
Status Truncate(int fd, off_t size, std::string_view shown);
Status Allocate(int fd, int mode, off_t offset, off_t length, std::string_view shown);
// flock's operation (LOCK_SH, LOCK_EX, with LOCK_NB or without).
Status Lock(int fd, int operation, std::string_view shown);

Status Link(const std::string& from, const std::string& to);
// A name (to) for the open file at fd, which may have none (linkat with
// AT_EMPTY_PATH); otherwise as Link.
Status LinkOpen(int fd, const std::string& to);
Status LinkAt(const std::string& from, const std::string& to, int flags);
// renameat2's flags: 0, RENAME_NOREPLACE, RENAME_EXCHANGE.
Status Rename(const std::string& from, const std::string& to, unsigned flags = 0);
Status Remove(const std::string& path);
Status Chmod(int fd, mode_t mode, std::string_view shown);
Status ChmodPath(const std::string& path, mode_t mode);
Status Chown(int fd, uid_t owner, gid_t group, std::string_view shown);
Status MakeDir(const std::string& path, mode_t mode);

// Extended attributes. The whole value (or the list of names, each ended by
// a NUL byte).
Result<std::string> GetAttribute(const std::string& path, const char* name);
Result<std::string> GetAttributeOpen(int fd, const char* name, std::string_view shown);
Result<std::string> ListAttributes(const std::string& path);
Status SetAttribute(int fd, const char* name, std::string_view value, std::string_view shown);
Status RemoveAttribute(int fd, const char* name, std::string_view shown);

// A directory being listed: each entry's name and type (DT_DIR, DT_REG,
// DT_UNKNOWN where the file system does not tell), without "." and "..".
struct DirEntryRaw {
    std::string_view name;
    unsigned char type;
};
class DirStream {
public:
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    DirStream(DirStream&& other) noexcept;
    ~DirStream();
    // The next entry, or a name empty at the end.
    Result<DirEntryRaw> Next();
    // Whether the entry name is a directory, asked of the entry itself.
    bool IsDir(std::string_view name) const;

private:
    friend Result<DirStream> OpenDir(const std::string& path);
    DirStream(void* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
    void* dir_;
    std::string path_;
};
Result<DirStream> OpenDir(const std::string& path);

}  // namespace sys
