#include "base/file_io.h"

#include "base/path.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
    if (hasNul(path))
        return std::unexpected(OsError("open", path, EINVAL));
    // Opening a pipe must not wait for a writer, and only a plain file is read:
    // a pipe or a device (/dev/zero) may never come to an end.
    FdCloser file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0)
        return std::unexpected(OsError("open", path, errno));
    struct stat info {};
    if (::fstat(file.fd, &info) != 0)
        return std::unexpected(OsError("stat", path, errno));
    if (S_ISDIR(info.st_mode))
        return std::unexpected(OsError("read", path, EISDIR));
    if (!S_ISREG(info.st_mode))
        return Fail(fmt::format("read {}: not a regular file", path));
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
        return std::unexpected(OsError("read", path, failure));
    return content;
}

namespace {

Status writeWhole(const std::string& path, const Content& content, mode_t mode, GatheringWriter& writer) {
    if (hasNul(path))
        return std::unexpected(OsError("open", path, EINVAL));
    int fd = openForWriting(path, O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return std::unexpected(OsError("open", path, errno));
    if (int failed = writer.Write(fd, content); failed != 0) {
        ::close(fd);
        return std::unexpected(OsError("write", path, failed));
    }
    if (::close(fd) != 0)
        return std::unexpected(OsError("close", path, errno));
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

// The step that failed while a new file was written, and the system's reason.
struct WriteFailure {
    const char* operation;
    int errnum;
};

// Writes content to the new file open at fd, syncs it to disk and closes fd.
std::optional<WriteFailure> writeDurably(int fd, const Content& content, GatheringWriter& writer) {
    if (int failed = writer.Write(fd, content); failed != 0) {
        ::close(fd);
        return WriteFailure{"write", failed};
    }
    if (::fdatasync(fd) != 0) {
        const int failed = errno;
        ::close(fd);
        return WriteFailure{"sync", failed};
    }
    if (::close(fd) != 0)
        return WriteFailure{"close", errno};
    return std::nullopt;
}

// Writes data to a new file beside target and renames it over target, keeping
// target's permissions and owner. Empty when there is no room for a new file
// beside it, so that the caller writes in place instead.
std::optional<Status> replaceByRename(const std::string& shownPath, const std::string& target,
                                      const Content& content, const struct stat* existing, mode_t mode,
                                      GatheringWriter& writer) {
    std::string temp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 16; ++tries) {
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        temp = fmt::format("{}/.{}.{}-{}.tmp", path::Dir(target), path::Base(target), ::getpid(), stamp);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            return std::nullopt;
    }
    if (fd < 0)
        return std::nullopt;
    if (existing != nullptr) {
        (void)::fchown(fd, existing->st_uid, existing->st_gid);
        (void)::fchmod(fd, existing->st_mode & 07777);
    }
    auto failure = writeDurably(fd, content, writer);
    if (!failure && ::rename(temp.c_str(), target.c_str()) != 0)
        failure = WriteFailure{"rename", errno};
    if (failure) {
        ::unlink(temp.c_str());
        return std::unexpected(OsError(failure->operation, shownPath, failure->errnum));
    }
    return Status{};
}

}  // namespace

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
    return replaceFile(path, wholeOf(data), mode, 0);
}

Status ReplaceFile(const std::string& path, const Content& content, mode_t mode) {
    return replaceFile(path, content, mode, std::size_t{1} << 20);
}

namespace {

Status replaceFile(const std::string& path, const Content& content, mode_t mode, std::size_t gather) {
    GatheringWriter writer(gather);
    if (hasNul(path))
        return std::unexpected(OsError("open", path, EINVAL));
    struct stat link {};
    struct stat existing {};
    const bool isLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (::stat(path.c_str(), &existing) != 0) {
        // A new file; through a dangling link, or with another failure to report,
        // the plain write says what happens.
        if (errno != ENOENT || isLink)
            return writeWhole(path, content, mode, writer);
        if (auto replaced = replaceByRename(path, path, content, nullptr, mode, writer))
            return *replaced;
        return writeWhole(path, content, mode, writer);
    }
    // Devices, pipes and directories are written (or refused) in place, and so is
    // a file with several names, which must stay one file.
    if (!S_ISREG(existing.st_mode) || existing.st_nlink > 1)
        return writeWhole(path, content, mode, writer);
    std::string target = path;
    if (isLink) {
        std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (!real)
            return writeWhole(path, content, mode, writer);
        target = real.get();
    }
    if (auto replaced = replaceByRename(path, target, content, &existing, mode, writer))
        return *replaced;
    return writeWhole(path, content, mode, writer);
}

}  // namespace

Result<bool> CreateNewFile(const std::string& path, const Content& content, mode_t mode) {
    if (hasNul(path))
        return std::unexpected(OsError("open", path, EINVAL));
    GatheringWriter writer;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        return std::unexpected(OsError("open", path, errno));
    }
    if (auto failure = writeDurably(fd, content, writer)) {
        ::unlink(path.c_str());
        return std::unexpected(OsError(failure->operation, path, failure->errnum));
    }
    return true;
}

Result<bool> CreateNewFile(const std::string& path, std::string_view data, mode_t mode) {
    return CreateNewFile(path, [data](const Sink& write) { write(data); }, mode);
}

Status AppendFile(const std::string& path, std::string_view data, mode_t mode) {
    if (hasNul(path))
        return std::unexpected(OsError("open", path, EINVAL));
    FdCloser file{openForWriting(path, O_CREAT | O_APPEND, mode)};
    if (file.fd < 0)
        return std::unexpected(OsError("open", path, errno));
    if (int failed = writeFully(file.fd, data); failed != 0)
        return std::unexpected(OsError("write", path, failed));
    return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
    if (hasNul(path))
        return std::unexpected(OsError("mkdir", path, EINVAL));
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return {};
        return std::unexpected(OsError("mkdir", path, ENOTDIR));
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
        return std::unexpected(OsError("mkdir", path, failed));
    }
    return {};
}

Result<FileType> Stat(const std::string& path) {
    if (hasNul(path))
        return std::unexpected(OsError("stat", path, EINVAL));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::unexpected(OsError("stat", path, errno));
    if (S_ISDIR(info.st_mode))
        return FileType::Directory;
    return S_ISREG(info.st_mode) ? FileType::Regular : FileType::Other;
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
    if (hasNul(path))
        return std::unexpected(OsError("open", path, EINVAL));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
    if (!dir)
        return std::unexpected(OsError("open", path, errno));
    std::vector<DirEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0)
                return std::unexpected(OsError("readdirent", path, errno));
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

void WriteAll(int fd, std::string_view text) {
    (void)writeFully(fd, text);
}

}  // namespace fileio
