/*
 * Wraps each file system call the editor makes. Every wrapper first asks the one process-wide
 * interceptor, which may fail the call with an errno before it is made. Otherwise the wrapper
 * makes the call, repeating some calls while they are interrupted, and turns a -1 with errno into
 * FailOs(verb, path, errno). The interceptor pointer is the only state the wrappers share; it is
 * set through Intercept. UniqueFd owns a descriptor, and DirStream owns an open DIR* and lists a
 * directory one entry at a time.
 */
#include "store/system_calls.h"

#include <cerrno>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/xattr.h>
#include <sys/uio.h>
#include <unistd.h>

namespace fileio {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // The self check keeps a move into itself from closing its own descriptor; the old descriptor
    // is closed first, and a failed close is dropped.
    if (this != &other) {
        (void)Close();
        fd_ = other.Release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    (void)Close();
}

int UniqueFd::Release() {
    const int fd = fd_;
    // -1 marks that nothing is owned, so a later Close or the destructor does nothing.
    fd_ = -1;
    return fd;
}

int UniqueFd::Close() {
    if (fd_ < 0)
        return 0;
    // Release comes before close, so fd_ is -1 even when close fails and the descriptor is never
    // closed twice.
    return ::close(Release()) == 0 ? 0 : errno;
}

}  // namespace fileio

namespace sys {

namespace {

// Null in an ordinary run, so intercepted returns 0 and every call goes to the system.
Interceptor* interceptor = nullptr;

// The errno the interceptor fails the call with, or 0 to make it.
int intercepted(Call call, std::string_view path) {
    return interceptor == nullptr ? 0 : interceptor->Before(call, path);
}

// Makes the call, again while it is interrupted; -1 with errno on failure.
template <class Make>
auto retried(const Make& make) {
    for (;;) {
        // Works for int and ssize_t results alike, since both report failure as -1; only EINTR
        // repeats the call, and any other result, including a short count, goes back unchanged.
        auto result = make();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

// Success, or the failure of the call (verb, on path) in the system's words.
Status checked(int result, std::string_view verb, std::string_view path) {
    // Any nonzero result reads errno, so this must come right after the call, before anything else
    // can change errno.
    if (result != 0)
        return FailOs(verb, path, errno);
    return {};
}

}  // namespace

std::string_view NameOf(Call call) {
    // These are the kinds of call, not the verbs in messages: Access counts as Stat but its
    // failure says "access".
    switch (call) {
    case Call::Open: return "open";
    case Call::Stat: return "stat";
    case Call::Read: return "read";
    case Call::Write: return "write";
    case Call::Seek: return "seek";
    case Call::Sync: return "sync";
    case Call::Truncate: return "truncate";
    case Call::Allocate: return "allocate";
    case Call::Lock: return "lock";
    case Call::Link: return "link";
    case Call::Rename: return "rename";
    case Call::Remove: return "remove";
    case Call::Chmod: return "chmod";
    case Call::Chown: return "chown";
    case Call::MakeDir: return "mkdir";
    case Call::GetAttributes: return "getxattr";
    case Call::SetAttributes: return "setxattr";
    }
    // Only reached for a value outside the enum.
    return "call";
}

Interceptor* Intercept(Interceptor* next) noexcept {
    // Hands back the interceptor there before, so a test can put it back when it is done.
    return std::exchange(interceptor, next);
}

// On an intercepted errno it returns from the enclosing wrapper, which must return a Result or
// Status, and the system call is never made.
#define INTERCEPT(call, verb, path)                    \
    do {                                               \
        if (int failed_ = intercepted(call, path))     \
            return FailOs(verb, path, failed_);        \
    } while (false)

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
    INTERCEPT(Call::Open, "open", path);
    // mode only matters when flags ask for the file to be made.
    const int fd = retried([&] { return ::open(path.c_str(), flags, mode); });
    if (fd < 0)
        return FailOs("open", path, errno);
    return UniqueFd(fd);
}

Result<struct stat> Fstat(int fd, std::string_view shown) {
    INTERCEPT(Call::Stat, "stat", shown);
    struct stat info {};
    TRY(checked(::fstat(fd, &info), "stat", shown));
    return info;
}

Result<struct stat> Lstat(const std::string& path) {
    INTERCEPT(Call::Stat, "stat", path);
    struct stat info {};
    TRY(checked(::lstat(path.c_str(), &info), "stat", path));
    return info;
}

Result<struct stat> Stat(const std::string& path) {
    INTERCEPT(Call::Stat, "stat", path);
    struct stat info {};
    TRY(checked(::stat(path.c_str(), &info), "stat", path));
    return info;
}

Status Access(const std::string& path, int mode) {
    // Counted as a Stat for the interceptor, while its failure message says "access".
    INTERCEPT(Call::Stat, "access", path);
    return checked(::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS), "access", path);
}

Status WriteAll(int fd, std::string_view data, std::string_view shown) {
    INTERCEPT(Call::Write, "write", shown);
    while (!data.empty()) {
        const auto written = retried([&] { return ::write(fd, data.data(), data.size()); });
        if (written < 0)
            return FailOs("write", shown, errno);
        // A short write moves past the bytes written: 10 bytes with 4 written leaves 6 for the
        // next write.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Status WriteAllAt(int fd, std::string_view data, off_t at, std::string_view shown) {
    INTERCEPT(Call::Write, "write", shown);
    while (!data.empty()) {
        const auto written = retried([&] { return ::pwrite(fd, data.data(), data.size(), at); });
        if (written < 0)
            return FailOs("write", shown, errno);
        data.remove_prefix(static_cast<std::size_t>(written));
        // The offset moves with the data, so the rest lands right after: at 100 with 4 of 10
        // written, the next pwrite puts 6 bytes at 104.
        at += written;
    }
    return {};
}

Status WriteOnceAt(int fd, std::span<const iovec> parts, off_t at, std::string_view shown) {
    INTERCEPT(Call::Write, "write", shown);
    // The total is needed because pwritev may write less without failing; such a short write is
    // not repeated.
    std::size_t size = 0;
    for (const auto& part : parts)
        size += part.iov_len;
    const auto written =
        retried([&] { return ::pwritev(fd, parts.data(), static_cast<int>(parts.size()), at); });
    if (written < 0)
        return FailOs("write", shown, errno);
    if (static_cast<std::size_t>(written) != size)
        return FailOs("write", shown, ENOSPC);
    return {};
}

Result<std::size_t> Read(int fd, char* into, std::size_t size, std::string_view shown) {
    INTERCEPT(Call::Read, "read", shown);
    // One read, not a loop: the caller gets fewer bytes than size whenever the system gives fewer,
    // and 0 at the end.
    const auto got = retried([&] { return ::read(fd, into, size); });
    if (got < 0)
        return FailOs("read", shown, errno);
    return static_cast<std::size_t>(got);
}

Result<std::size_t> ReadAt(int fd, char* into, std::size_t size, off_t at, std::string_view shown) {
    INTERCEPT(Call::Read, "read", shown);
    const auto got = retried([&] { return ::pread(fd, into, size, at); });
    if (got < 0)
        return FailOs("read", shown, errno);
    return static_cast<std::size_t>(got);
}

Result<off_t> Seek(int fd, off_t offset, int whence, std::string_view shown) {
    INTERCEPT(Call::Seek, "seek", shown);
    // Not repeated on EINTR; on success the new offset from the file's start is returned.
    const off_t at = ::lseek(fd, offset, whence);
    if (at < 0)
        return FailOs("seek", shown, errno);
    return at;
}

Status Fsync(int fd, std::string_view shown) {
    INTERCEPT(Call::Sync, "sync", shown);
    // fsync is repeated while interrupted, as are fdatasync, ftruncate, fallocate and flock below.
    return checked(retried([&] { return ::fsync(fd); }), "sync", shown);
}

Status Fdatasync(int fd, std::string_view shown) {
    INTERCEPT(Call::Sync, "sync", shown);
    return checked(retried([&] { return ::fdatasync(fd); }), "sync", shown);
}

Status Truncate(int fd, off_t size, std::string_view shown) {
    INTERCEPT(Call::Truncate, "truncate", shown);
    return checked(retried([&] { return ::ftruncate(fd, size); }), "truncate", shown);
}

Status Allocate(int fd, int mode, off_t offset, off_t length, std::string_view shown) {
    INTERCEPT(Call::Allocate, "allocate", shown);
    return checked(retried([&] { return ::fallocate(fd, mode, offset, length); }), "allocate", shown);
}

Status Lock(int fd, int operation, std::string_view shown) {
    INTERCEPT(Call::Lock, "lock", shown);
    return checked(retried([&] { return ::flock(fd, operation); }), "lock", shown);
}

Status Link(const std::string& from, const std::string& to) {
    INTERCEPT(Call::Link, "link", to);
    // The interceptor and the message get the new name, to.
    return checked(::link(from.c_str(), to.c_str()), "link", to);
}

Status LinkOpen(int fd, const std::string& to) {
    INTERCEPT(Call::Link, "link", to);
    // An empty path with AT_EMPTY_PATH names the file open at fd itself, so a file opened without
    // a name can be given one.
    return checked(::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH), "link", to);
}

Status LinkAt(const std::string& from, const std::string& to, int flags) {
    INTERCEPT(Call::Link, "link", to);
    return checked(::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags), "link", to);
}

Status Rename(const std::string& from, const std::string& to, unsigned flags) {
    INTERCEPT(Call::Rename, "rename", to);
    // With flags 0 a plain rename is made; otherwise renameat2, which fails with EINVAL where the
    // file system does not take the flags.
    const int result = flags == 0 ? ::rename(from.c_str(), to.c_str())
                                  : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
    return checked(result, "rename", to);
}

Status Remove(const std::string& path) {
    INTERCEPT(Call::Remove, "remove", path);
    // unlink, so a directory cannot be removed here.
    return checked(::unlink(path.c_str()), "remove", path);
}

Status Chmod(int fd, mode_t mode, std::string_view shown) {
    INTERCEPT(Call::Chmod, "chmod", shown);
    return checked(::fchmod(fd, mode), "chmod", shown);
}

Status ChmodPath(const std::string& path, mode_t mode) {
    INTERCEPT(Call::Chmod, "chmod", path);
    return checked(::chmod(path.c_str(), mode), "chmod", path);
}

Status Chown(int fd, uid_t owner, gid_t group, std::string_view shown) {
    INTERCEPT(Call::Chown, "chown", shown);
    return checked(::fchown(fd, owner, group), "chown", shown);
}

Status MakeDir(const std::string& path, mode_t mode) {
    INTERCEPT(Call::MakeDir, "mkdir", path);
    return checked(::mkdir(path.c_str(), mode), "mkdir", path);
}

namespace {

// The whole of what a call of the getxattr family gives: asked for its size
// first, then for the bytes, again when it grew meanwhile.
template <class Get>
Result<std::string> wholeValue(const Get& get, std::string_view verb, std::string_view shown) {
    for (;;) {
        // A null buffer of size 0 asks only for the current size of the value.
        const ssize_t size = get(nullptr, 0);
        if (size < 0)
            return FailOs(verb, shown, errno);
        std::string value(static_cast<std::size_t>(size), '\0');
        // ERANGE here means the value grew between the two calls; the loop then asks for its size
        // again.
        const ssize_t got = get(value.data(), value.size());
        if (got >= 0) {
            // The value may have shrunk between the calls, so it is cut to what was actually
            // given.
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno != ERANGE)
            return FailOs(verb, shown, errno);
    }
}

}  // namespace

Result<std::string> GetAttribute(const std::string& path, const char* name) {
    INTERCEPT(Call::GetAttributes, "getxattr", path);
    return wholeValue([&](char* into, std::size_t size) { return ::getxattr(path.c_str(), name, into, size); },
                      "getxattr", path);
}

Result<std::string> GetAttributeOpen(int fd, const char* name, std::string_view shown) {
    INTERCEPT(Call::GetAttributes, "getxattr", shown);
    return wholeValue([&](char* into, std::size_t size) { return ::fgetxattr(fd, name, into, size); }, "getxattr",
                      shown);
}

Result<std::string> ListAttributes(const std::string& path) {
    // The names come back one after another, each ended by a NUL byte.
    INTERCEPT(Call::GetAttributes, "listxattr", path);
    return wholeValue([&](char* into, std::size_t size) { return ::listxattr(path.c_str(), into, size); },
                      "listxattr", path);
}

Status SetAttribute(int fd, const char* name, std::string_view value, std::string_view shown) {
    INTERCEPT(Call::SetAttributes, "setxattr", shown);
    // Flags 0 make the attribute when missing and replace it when present.
    return checked(::fsetxattr(fd, name, value.data(), value.size(), 0), "setxattr", shown);
}

Status RemoveAttribute(int fd, const char* name, std::string_view shown) {
    INTERCEPT(Call::SetAttributes, "removexattr", shown);
    return checked(::fremovexattr(fd, name), "removexattr", shown);
}

// --- Listing a directory ---

DirStream::DirStream(DirStream&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)), path_(std::move(other.path_)) {}

DirStream::~DirStream() {
    // A moved-from stream holds null and closes nothing.
    if (dir_ != nullptr)
        ::closedir(static_cast<DIR*>(dir_));
}

Result<DirStream> OpenDir(const std::string& path) {
    INTERCEPT(Call::Open, "open", path);
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return FailOs("open", path, errno);
    return DirStream(dir, path);
}

Result<DirEntryRaw> DirStream::Next() {
    // The interceptor is asked once per Next, with the directory's path.
    INTERCEPT(Call::Read, "readdirent", path_);
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared first, tells
        // the two apart.
        errno = 0;
        const dirent* entry = ::readdir(static_cast<DIR*>(dir_));
        if (entry == nullptr) {
            if (errno != 0)
                return FailOs("readdirent", path_, errno);
            // The end of the listing comes as an empty name with DT_UNKNOWN.
            return DirEntryRaw{{}, DT_UNKNOWN};
        }
        // The name points into the stream's own buffer, so it holds only until the next readdir on
        // this stream or its close.
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            return DirEntryRaw{name, entry->d_type};
    }
}

bool DirStream::IsDir(std::string_view name) const {
    struct stat info {};
    // fstatat needs a NUL-ended name, which a string_view does not promise.
    const std::string named(name);
    // Asked relative to the open directory, without following links, so a link to a directory
    // answers false; a failed fstatat answers false too, and this call is not intercepted.
    return ::fstatat(::dirfd(static_cast<DIR*>(dir_)), named.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(info.st_mode);
}

}  // namespace sys
