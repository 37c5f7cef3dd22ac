#include "base/file_io.h"

#include "base/path.h"
#include "base/signals.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>

namespace fileio {

namespace {

// Closes the descriptor on every way out.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Writes the whole buffer; returns 0 or the errno of the failed write.
int writeFully(int fd, std::string_view data) {
    while (!data.empty()) {
        auto written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// Writes everything content hands out, gathered into large writes (a piece
// of half their size or more goes out as it is); returns 0 or the errno of the
// first failed write, after which the rest is skipped. The gathering buffer is
// taken before anything is written.
class GatheringWriter {
public:
    // A writer that gathers nothing writes each piece as it comes.
    explicit GatheringWriter(std::size_t gather = std::size_t{1} << 20) : gather_(gather) {
        buffer_.reserve(gather);
    }

    int Write(int fd, const Content& content) {
        int failed = 0;
        buffer_.clear();
        auto flush = [&] {
            if (failed == 0 && !buffer_.empty())
                failed = writeFully(fd, buffer_);
            buffer_.clear();
        };
        try {
            content([&](std::string_view piece) {
                if (failed != 0)
                    return;
                if (piece.size() >= gather_ / 2) {
                    flush();
                    if (failed == 0)
                        failed = writeFully(fd, piece);
                    return;
                }
                if (buffer_.size() + piece.size() > gather_)
                    flush();
                buffer_.append(piece);
            });
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        flush();
        return failed;
    }

private:
    std::size_t gather_;
    std::string buffer_;
};

// Asks for the memory of a large buffer about to be filled in large pages, and
// for all of it at once: a page fault per 4 KB page costs more than the read
// itself, and scanning memory mapped in small pages is slower too. Only advice:
// a system that does not take it reads as usual.
void prepareForFilling(char* buffer, std::size_t size) {
    constexpr std::size_t kLarge = std::size_t{4} << 20;
    if (size < kLarge)
        return;
    auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto start = (reinterpret_cast<std::uintptr_t>(buffer) + page - 1) & ~(page - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~(page - 1);
    auto* at = reinterpret_cast<void*>(start);
    (void)::madvise(at, end - start, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    (void)::madvise(at, end - start, MADV_POPULATE_WRITE);
#endif
}

// The system would stop reading a path at a NUL byte and act on a shorter
// one; such a path names no file at all.
bool hasNul(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

// Opens for writing without waiting for a reader (a pipe with none fails at
// once instead of blocking for good), then writes block as usual.
int openForWriting(const std::string& path, int flags, mode_t mode) {
    int fd = ::open(path.c_str(), flags | O_WRONLY | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Waits for a lock on the whole file; returns 0 or the errno.
int lock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, ReadOptions options) {
    if (hasNul(path))
        return FailOs("open", path, EINVAL);
    // Opening a pipe must not wait for a writer, and only a plain file is read:
    // a pipe or a device (/dev/zero) may never come to an end.
    const int noFollow = options.followLinks ? 0 : O_NOFOLLOW;
    FdCloser file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | noFollow)};
    if (file.fd < 0)
        return FailOs("open", path, errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        return FailOs("stat", path, errno);
    if (S_ISDIR(info.st_mode))
        return FailOs("read", path, EISDIR);
    if (!S_ISREG(info.st_mode))
        return Fail(fmt::format("read {}: not a regular file", path));
    if (options.sharedLock) {
        if (int failed = lock(file.fd, LOCK_SH); failed != 0)
            return FailOs("lock", path, failed);
        if (::fstat(file.fd, &info) != 0)
            return FailOs("stat", path, errno);
    }
    // Read straight into the result, without zero-filling it first; a file
    // usually takes one read.
    std::size_t capacity = static_cast<std::size_t>(info.st_size) + 1;
    std::string content;
    std::size_t size = 0;
    bool atEnd = false;
    int failure = 0;
    while (!atEnd && failure == 0) {
        content.resize_and_overwrite(std::max(capacity, size * 2), [&](char* buffer, std::size_t room) {
            prepareForFilling(buffer + size, room - size);
            while (size < room) {
                auto got = ::read(file.fd, buffer + size, room - size);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    failure = errno;
                if (got <= 0) {
                    atEnd = got == 0;
                    break;
                }
                size += static_cast<std::size_t>(got);
            }
            return size;
        });
    }
    if (failure != 0)
        return FailOs("read", path, failure);
    return content;
}

namespace {

Status writeWhole(const std::string& path, const Content& content, mode_t mode, GatheringWriter& writer) {
    if (hasNul(path))
        return FailOs("open", path, EINVAL);
    int fd = openForWriting(path, O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return FailOs("open", path, errno);
    if (int failed = writer.Write(fd, content); failed != 0) {
        ::close(fd);
        return FailOs("write", path, failed);
    }
    if (::close(fd) != 0)
        return FailOs("close", path, errno);
    return {};
}

Status replaceFile(const std::string& path, const Content& content, mode_t mode, std::size_t gather);

Content wholeOf(std::string_view data) {
    return [data](const Sink& write) { write(data); };
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
    GatheringWriter writer(0);
    return writeWhole(path, wholeOf(data), mode, writer);
}

namespace {

// The step that failed while a file was written, and the system's reason.
struct WriteFailure {
    const char* operation;
    int errnum;
};

// The process's umask, which new files get their mode through.
mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The number of bytes content hands out.
std::uint64_t sizeOf(const Content& content) {
    std::uint64_t size = 0;
    content([&size](std::string_view piece) { size += piece.size(); });
    return size;
}

// Makes room for size bytes in the file open at fd without changing its length
// or content, so that writing them later cannot run out of space or past the
// file size limit; returns 0 or the errno. A file system that cannot reserve
// space is written without a reservation.
int reserve(int fd, std::uint64_t size) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur)
        return EFBIG;
    if (size == 0)
        return 0;
    while (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EOPNOTSUPP || errno == ENOSYS)
            return 0;
        return errno;
    }
    return 0;
}

// A short name for a hidden file being written, the same length whatever file it
// stands in for, so that it fits beside a name of any allowed length.
std::string hiddenName() {
    static unsigned counter = 0;
    auto stamp = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::uint64_t mixed = (stamp * 0x9E3779B97F4A7C15ULL) ^ (static_cast<std::uint64_t>(::getpid()) << 20) ^ ++counter;
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".lined-";
    for (int i = 0; i < 10; ++i) {
        name.push_back(digits[mixed % 36]);
        mixed /= 36;
    }
    return name;
}

// A file being written in a directory, seen by nobody until it is linked in:
// unnamed where the file system allows (then a killed editor leaves nothing
// behind), else under a short hidden name.
class HiddenFile {
public:
    HiddenFile() = default;
    HiddenFile(const HiddenFile&) = delete;
    HiddenFile& operator=(const HiddenFile&) = delete;
    ~HiddenFile() { Discard(); }

    // Creates it in dir with mode 0600; returns 0 or the errno.
    int Create(const std::string& dir) {
        dir_ = dir;
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            return 0;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return errno;
        for (int tries = 0; tries < 100; ++tries) {
            std::string name = path::Join(dir, hiddenName());
            fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ >= 0) {
                name_ = std::move(name);
                return 0;
            }
            if (errno != EEXIST)
                return errno;
        }
        return EEXIST;
    }

    int Fd() const { return fd_; }

    // Gives it the name at, where nothing may stand yet; returns 0 or the errno
    // (EEXIST when something is there).
    int LinkAs(const std::string& at) {
        if (!name_.empty()) {
            if (::link(name_.c_str(), at.c_str()) != 0)
                return errno;
            ::unlink(name_.c_str());
            name_ = at;
            return 0;
        }
        if (::linkat(fd_, "", AT_FDCWD, at.c_str(), AT_EMPTY_PATH) != 0) {
            if (errno != EPERM && errno != ENOENT && errno != EINVAL)
                return errno;
            const std::string self = fmt::format("/proc/self/fd/{}", fd_);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, at.c_str(), AT_SYMLINK_FOLLOW) != 0)
                return errno;
        }
        name_ = at;
        return 0;
    }

    // Puts it in the place of target (which may or may not exist); returns 0 or
    // the errno. Afterwards nothing of it is left under another name.
    int Replace(const std::string& target) {
        if (name_.empty()) {
            int failed = EEXIST;
            for (int tries = 0; tries < 100 && failed == EEXIST; ++tries)
                failed = LinkAs(path::Join(dir_, hiddenName()));
            if (failed != 0)
                return failed;
        }
        if (::rename(name_.c_str(), target.c_str()) != 0) {
            const int failed = errno;
            ::unlink(name_.c_str());
            name_.clear();
            return failed;
        }
        name_.clear();
        return 0;
    }

    // Done with it: once linked or replaced it stays, otherwise it goes.
    void Keep() { name_.clear(); }

    int Close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

    void Discard() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        if (!name_.empty())
            ::unlink(name_.c_str());
        name_.clear();
    }

private:
    std::string dir_;
    std::string name_;  // empty while it has no name, or once it is done with
    int fd_ = -1;
};

// Writes content to the file open at fd, gives it its permissions and syncs it.
std::optional<WriteFailure> writeAndSync(int fd, const Content& content, GatheringWriter& writer,
                                         mode_t finalMode) {
    if (int failed = writer.Write(fd, content); failed != 0)
        return WriteFailure{"write", failed};
    if (::fchmod(fd, finalMode) != 0)
        return WriteFailure{"chmod", errno};
    if (::fsync(fd) != 0)
        return WriteFailure{"sync", errno};
    return std::nullopt;
}

// Syncs the directory, so that a rename or a new name in it survives a crash.
// A file system that cannot sync a directory is no failure.
std::optional<WriteFailure> syncDir(const std::string& dir) {
    FdCloser fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (fd.fd < 0)
        return std::nullopt;
    if (::fsync(fd.fd) != 0 && errno != EINVAL && errno != EROFS)
        return WriteFailure{"sync", errno};
    return std::nullopt;
}

// Copies every extended attribute (ACLs included) of the file at from onto the
// file open at fd; false when one could not be copied.
bool copyAttributes(const std::string& from, int fd) {
    ssize_t listed = ::listxattr(from.c_str(), nullptr, 0);
    if (listed <= 0)
        return listed == 0 || errno == ENOTSUP;
    std::string names(static_cast<std::size_t>(listed), '\0');
    listed = ::listxattr(from.c_str(), names.data(), names.size());
    if (listed < 0)
        return false;
    names.resize(static_cast<std::size_t>(listed));
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::char_traits<char>::length(name) + 1;
        ssize_t size = ::getxattr(from.c_str(), name, nullptr, 0);
        if (size < 0)
            return false;
        std::string value(static_cast<std::size_t>(size), '\0');
        size = ::getxattr(from.c_str(), name, value.data(), value.size());
        if (size < 0)
            return false;
        if (::fsetxattr(fd, name, value.data(), static_cast<std::size_t>(size), 0) != 0)
            return false;
    }
    return true;
}

// Rewrites the regular file target where it is: the whole new size reserved
// first, then written from the start, cut to its length and synced.
Status writeInPlace(const std::string& shownPath, const std::string& target, const Content& content,
                    GatheringWriter& writer) {
    FdCloser file{::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0)
        return FailOs("open", shownPath, errno);
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        return FailOs("stat", shownPath, errno);
    if (!S_ISREG(info.st_mode))
        return Fail(fmt::format("write {}: not a regular file", shownPath));
    ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
    std::uint64_t size = 0;
    try {
        size = sizeOf(content);
    } catch (const std::bad_alloc&) {
        return FailOs("write", shownPath, ENOMEM);
    }
    if (int failed = reserve(file.fd, size); failed != 0)
        return FailOs("write", shownPath, failed);
    if (int failed = writer.Write(file.fd, content); failed != 0)
        return FailOs("write", shownPath, failed);
    if (::ftruncate(file.fd, static_cast<off_t>(size)) != 0)
        return FailOs("truncate", shownPath, errno);
    if (::fsync(file.fd) != 0)
        return FailOs("sync", shownPath, errno);
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0)
        return FailOs("close", shownPath, errno);
    return {};
}

// The last step of a save: the complete, synced new file takes the name of
// target, and the directory (dir) is synced so that the new name lasts.
Status putInPlace(HiddenFile& temp, const std::string& target, const std::string& shownPath,
                  const std::string& dir) {
    if (int failed = temp.Replace(target); failed != 0)
        return FailOs("rename", shownPath, failed);
    if (int failed = temp.Close(); failed != 0)
        return FailOs("close", shownPath, failed);
    if (auto failure = syncDir(dir))
        return FailOs(failure->operation, dir, failure->errnum);
    return {};
}

// Replaces the regular file target (reached through shownPath) by a new file
// with its content, or writes it in place where a new file cannot stand in for
// it: several names, an owner or group the new file cannot get, attributes it
// cannot carry, or a directory that allows no new file.
Status replaceRegular(const std::string& shownPath, const std::string& target, const Content& content,
                      const struct stat& existing, GatheringWriter& writer) {
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return FailOs("open", shownPath, errno);
    if (existing.st_nlink > 1)
        return writeInPlace(shownPath, target, content, writer);
    const std::string dir = path::Dir(target);
    HiddenFile temp;
    if (int failed = temp.Create(dir); failed != 0) {
        if (failed == EACCES || failed == EPERM)
            return writeInPlace(shownPath, target, content, writer);
        return FailOs("open", shownPath, failed);
    }
    struct stat created {};
    if (::fstat(temp.Fd(), &created) != 0)
        return FailOs("stat", shownPath, errno);
    if ((created.st_uid != existing.st_uid || created.st_gid != existing.st_gid) &&
        ::fchown(temp.Fd(), existing.st_uid, existing.st_gid) != 0) {
        temp.Discard();
        return writeInPlace(shownPath, target, content, writer);
    }
    if (int failed = writer.Write(temp.Fd(), content); failed != 0)
        return FailOs("write", shownPath, failed);
    if (!copyAttributes(target, temp.Fd())) {
        temp.Discard();
        return writeInPlace(shownPath, target, content, writer);
    }
    if (::fchmod(temp.Fd(), existing.st_mode & 07777) != 0)
        return FailOs("chmod", shownPath, errno);
    if (::fsync(temp.Fd()) != 0)
        return FailOs("sync", shownPath, errno);
    return putInPlace(temp, target, shownPath, dir);
}

// A file that does not exist yet, written whole under no name and then given its name.
Status createReplacing(const std::string& shownPath, const Content& content, mode_t mode,
                       GatheringWriter& writer) {
    const std::string dir = path::Dir(shownPath);
    HiddenFile temp;
    if (int failed = temp.Create(dir); failed != 0)
        return FailOs("open", shownPath, failed);
    if (auto failure = writeAndSync(temp.Fd(), content, writer, mode & ~currentUmask() & 07777))
        return FailOs(failure->operation, shownPath, failure->errnum);
    return putInPlace(temp, shownPath, shownPath, dir);
}

}  // namespace

Status ReplaceFile(const std::string& path, const Content& content, mode_t mode) {
    return replaceFile(path, content, mode, std::size_t{1} << 20);
}

namespace {

Status replaceFile(const std::string& path, const Content& content, mode_t mode, std::size_t gather) {
    GatheringWriter writer(gather);
    if (hasNul(path))
        return FailOs("open", path, EINVAL);
    struct stat link {};
    struct stat existing {};
    const bool isLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (::stat(path.c_str(), &existing) != 0) {
        // A new file; through a dangling link, or with another failure to report,
        // the plain write says what happens.
        if (errno != ENOENT || isLink)
            return writeWhole(path, content, mode, writer);
        return createReplacing(path, content, mode, writer);
    }
    // Devices and pipes are written (or refused) in place, and a directory is refused.
    if (!S_ISREG(existing.st_mode))
        return writeWhole(path, content, mode, writer);
    std::string target = path;
    if (isLink) {
        std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (!real)
            return FailOs("open", path, errno);
        target = real.get();
    }
    return replaceRegular(path, target, content, existing, writer);
}

}  // namespace

namespace {

// CreateFirstFreeFile, with nullopt when every name is taken.
Result<std::optional<std::string>> createFirstFree(const std::function<std::string(int)>& nameFor, int count,
                                                   const Content& content, mode_t mode) {
    const std::string first = nameFor(0);
    if (hasNul(first))
        return FailOs("open", first, EINVAL);
    GatheringWriter writer;
    const std::string dir = path::Dir(first);
    HiddenFile temp;
    if (int failed = temp.Create(dir); failed != 0)
        return FailOs("open", first, failed);
    if (auto failure = writeAndSync(temp.Fd(), content, writer, mode & ~currentUmask() & 07777))
        return FailOs(failure->operation, first, failure->errnum);
    for (int number = 0; number < count; ++number) {
        std::string name = number == 0 ? first : nameFor(number);
        const int failed = temp.LinkAs(name);
        if (failed == EEXIST)
            continue;
        if (failed != 0)
            return FailOs("open", name, failed);
        temp.Keep();
        if (int closed = temp.Close(); closed != 0)
            return FailOs("close", name, closed);
        if (auto failure = syncDir(dir))
            return FailOs(failure->operation, dir, failure->errnum);
        return std::optional<std::string>(std::move(name));
    }
    return std::optional<std::string>();
}

}  // namespace

Result<std::string> CreateFirstFreeFile(const std::function<std::string(int)>& nameFor, int count,
                                        const Content& content, mode_t mode) {
    auto created = createFirstFree(nameFor, count, content, mode);
    if (!created)
        return std::unexpected(created.error());
    if (!*created)
        return FailOs("open", nameFor(count - 1), EEXIST);
    return std::move(**created);
}

namespace {

// Opens a regular file that is really at path (not through a link at its end,
// never a pipe or a device, nothing waited on) for writing, creating it with
// mode (created tells whether it was); then locks it exclusively.
Result<int> openRegularLocked(const std::string& path, int flags, mode_t mode, bool* created = nullptr) {
    if (hasNul(path))
        return FailOs("open", path, EINVAL);
    flags |= O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (created != nullptr)
        *created = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return FailOs("open", path, errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int failed = errno;
        ::close(fd);
        return FailOs("stat", path, failed);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return Fail(fmt::format("write {}: not a regular file", path));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (int failed = lock(fd, LOCK_EX); failed != 0) {
        ::close(fd);
        return FailOs("lock", path, failed);
    }
    return fd;
}

}  // namespace

Status RewriteFile(const std::string& path, std::string_view data, mode_t mode) {
    bool created = false;
    auto opened = openRegularLocked(path, 0, mode, &created);
    if (!opened)
        return std::unexpected(opened.error());
    FdCloser file{*opened};
    // A file made here that did not get its content goes again: an empty
    // file would stand for content that was never there.
    auto failedWith = [&](int errnum) {
        if (created)
            ::unlink(path.c_str());
        return FailOs("write", path, errnum);
    };
    if (int failed = reserve(file.fd, data.size()); failed != 0)
        return failedWith(failed);
    if (int failed = writeFully(file.fd, data); failed != 0)
        return failedWith(failed);
    if (::ftruncate(file.fd, static_cast<off_t>(data.size())) != 0)
        return FailOs("truncate", path, errno);
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0)
        return FailOs("close", path, errno);
    return {};
}

Status AppendFile(const std::string& path, std::string_view data, mode_t mode) {
    auto opened = openRegularLocked(path, O_APPEND, mode);
    if (!opened)
        return std::unexpected(opened.error());
    FdCloser file{*opened};
    struct stat before {};
    if (::fstat(file.fd, &before) != 0)
        return FailOs("stat", path, errno);
    if (int failed = writeFully(file.fd, data); failed != 0) {
        // What did get written would glue the next line onto half of this one.
        (void)!::ftruncate(file.fd, before.st_size);
        return FailOs("write", path, failed);
    }
    return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
    if (hasNul(path))
        return FailOs("mkdir", path, EINVAL);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return {};
        return FailOs("mkdir", path, ENOTDIR);
    }
    // Create the parent first, then this directory.
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.remove_suffix(1);
    auto slash = trimmed.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
        if (auto parent = MakeDirs(std::string(trimmed.substr(0, slash)), mode); !parent)
            return parent;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        int failed = errno;
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return {};
        return FailOs("mkdir", path, failed);
    }
    return {};
}

bool FileIdentity::operator==(const FileIdentity& other) const {
    if (exists != other.exists)
        return false;
    return !exists || (type == other.type && device == other.device && inode == other.inode && size == other.size &&
                       modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec);
}

Result<FileIdentity> Identify(const std::string& path) {
    if (hasNul(path))
        return FailOs("stat", path, EINVAL);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return FileIdentity{};
        return FailOs("stat", path, errno);
    }
    const FileType type = S_ISDIR(info.st_mode)   ? FileType::Directory
                          : S_ISREG(info.st_mode) ? FileType::Regular
                                                  : FileType::Other;
    return FileIdentity{true, type, info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

Result<FileType> Stat(const std::string& path) {
    TRY_ASSIGN(auto identity, Identify(path));
    if (!identity.exists)
        return FailOs("stat", path, ENOENT);
    return identity.type;
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
    if (hasNul(path))
        return FailOs("open", path, EINVAL);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
    if (!dir)
        return FailOs("open", path, errno);
    std::vector<DirEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                return FailOs("readdirent", path, errno);
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat info {};
            isDir = ::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(info.st_mode);
        }
        entries.push_back({std::string(name), isDir});
    }
    return entries;
}

namespace {

// Writes text to fd, waiting for the output with poll so that the wait can be
// given up: stop() is asked before every wait and whenever a signal arrives.
// A pipe or a terminal gets pieces small enough never to block once poll says
// it takes output; anything else takes the rest in one write.
void writeOut(int fd, std::string_view text, const std::function<bool()>& stop, int pollMs) {
    struct stat info {};
    const bool mayWait = ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) ||
                                                      S_ISCHR(info.st_mode));
    const bool isNull = S_ISCHR(info.st_mode) && ::isatty(fd) == 0;  // /dev/null and the like
    while (!text.empty()) {
        std::size_t piece = text.size();
        if (mayWait && !isNull) {
            if (stop())
                return;
            pollfd waits[2] = {{fd, POLLOUT, 0}, {signals::WakeFd(), POLLIN, 0}};
            const nfds_t count = waits[1].fd >= 0 ? 2 : 1;
            const int ready = ::poll(waits, count, pollMs);
            if (ready < 0 && errno != EINTR)
                return;
            if (ready <= 0 || (waits[0].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) == 0) {
                // A signal that asks for no end wakes the poll and stays unread
                // for its taker: wait on the output alone for a while.
                if (count == 2 && (waits[1].revents & POLLIN) != 0 && !stop()) {
                    pollfd out{fd, POLLOUT, 0};
                    (void)::poll(&out, 1, std::min(pollMs < 0 ? 100 : pollMs, 100));
                }
                continue;
            }
            piece = std::min<std::size_t>(piece, PIPE_BUF);
        }
        auto written = ::write(fd, text.data(), piece);
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void WriteAll(int fd, std::string_view text) {
    writeOut(fd, text, [] { return signals::Terminating(); }, -1);
}

void WriteAllWithin(int fd, std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    writeOut(fd, text, [&] { return left().count() <= 0; }, static_cast<int>(std::max<std::int64_t>(timeout.count(), 1)));
}

}  // namespace fileio
