#include "store/loaded_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <expected>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/file_handle.h"
#include "store/file_read.h"
#include "store/hidden_file.h"
#include "base/memory_left.h"
#include "base/path.h"
#include "store/system_calls.h"

namespace fileio {

// A mapped file as the handler of a lease's break sees it. Only the main flow
// fills or empties a place, with the lease signals held back; the handler
// changes what a place keeps (fd, kept), never whether it is in use.
struct LoadedFile::Mapping {
    volatile std::sig_atomic_t inUse;
    volatile std::sig_atomic_t kept;  // a LoadedFile::Kept
    volatile std::sig_atomic_t moves;  // how often the handler has moved the bytes (once at most)
    int fd;     // what the bytes are mapped from: the leased file, or the copy; -1 for none
    int dirFd;  // where a copy is made, or -1
    char* bytes;
    std::size_t size;
};

namespace {

using Mapping = LoadedFile::Mapping;
using Kept = LoadedFile::Kept;

// More large files open at once than this are copied at their load.
constexpr int kPlaces = 256;
Mapping places[kPlaces];

// The signal a breaking lease sends (F_SETSIG); SIGIO comes instead when the
// system's queue of such signals is full.
int leaseSignal() {
    return SIGRTMIN + 1;
}

// How much a scan reads at once from a mapped file: a piece that stays in the
// processor's cache while it is scanned.
constexpr std::size_t kReadPiece = std::size_t{256} << 10;
// How much of a private copy is made between two questions whether to stop:
// a few milliseconds of work even at the speed of a disk.
constexpr std::size_t kCopyPiece = std::size_t{4} << 20;
// The pieces in which bytes already in memory are handed to a scan.
constexpr std::size_t kMemoryPiece = std::size_t{1} << 20;

// --- The copy at a lease's break: system calls only, as a handler may ---

// Copies the size bytes of the file at from (mapped at bytes) into the empty
// file at to: shared on the disk where the file system can (a clone), else
// copied inside the system, else written from the mapping.
bool copyFile(int from, int to, const char* bytes, std::size_t size) {
    if (::ioctl(to, FICLONE, from) == 0)
        return true;
    off_t in = 0;
    off_t out = 0;
    while (static_cast<std::size_t>(in) < size) {
        const ssize_t copied = ::copy_file_range(from, &in, to, &out, size - static_cast<std::size_t>(in), 0);
        if (copied > 0)
            continue;
        if (copied < 0 && errno == EINTR)
            continue;
        break;  // no copying inside the system here: the rest is written
    }
    for (auto done = static_cast<std::size_t>(out); done < size;) {
        const ssize_t written = ::pwrite(to, bytes + done, size - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Puts what fresh maps (size bytes) in the place of the mapping at bytes, in
// one step: whoever reads there meets the old mapping or the new one.
bool moveOver(void* fresh, char* bytes, std::size_t size) {
    if (::mremap(fresh, size, size, MREMAP_MAYMOVE | MREMAP_FIXED, bytes) != MAP_FAILED)
        return true;
    ::munmap(fresh, size);
    return false;
}

bool mapCopyOver(const Mapping& m, int copy) {
    void* fresh = ::mmap(nullptr, m.size, PROT_READ, MAP_PRIVATE, copy, 0);
    return fresh != MAP_FAILED && moveOver(fresh, m.bytes, m.size);
}

// The last way out: the bytes copied into memory.
bool copyIntoMemory(const Mapping& m) {
    void* fresh = ::mmap(nullptr, m.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fresh == MAP_FAILED)
        return false;
    std::memcpy(fresh, m.bytes, m.size);
    ::mprotect(fresh, m.size, PROT_READ);
    return moveOver(fresh, m.bytes, m.size);
}

// Makes the leased bytes of m the editor's own, then lets the lease go.
void protect(Mapping& m) {
    int copy = -1;
    bool moved = false;
    if (m.dirFd >= 0) {
        copy = ::openat(m.dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (copy >= 0 && copyFile(m.fd, copy, m.bytes, m.size) && mapCopyOver(m, copy)) {
            moved = true;
        } else if (copy >= 0) {
            ::close(copy);
            copy = -1;
        }
    }
    if (!moved)
        moved = copyIntoMemory(m);
    ::fcntl(m.fd, F_SETLEASE, F_UNLCK);
    ::close(m.fd);
    m.fd = copy;
    m.kept = static_cast<int>(!moved ? Kept::Exposed : copy >= 0 ? Kept::Copied : Kept::InMemory);
    m.moves = m.moves + 1;
}

// A lease's signal names its file; SIGIO names none. Either way, each lease
// that is breaking says so.
void onLeaseBreak(int signo, siginfo_t* info, void*) {
    const int savedErrno = errno;
    for (auto& m : places) {
        if (m.inUse == 0 || m.kept != static_cast<int>(Kept::Leased))
            continue;
        const bool named = signo != SIGIO && info != nullptr && info->si_fd == m.fd;
        if (named || ::fcntl(m.fd, F_GETLEASE) != F_RDLCK)
            protect(m);
    }
    errno = savedErrno;
}

// Only where a lease broke and nothing could be copied can a file cut short
// leave part of a mapping without bytes: reading there then meets zeros, not
// the end of the editor.
void onBusError(int signo, siginfo_t* info, void*) {
    const auto* at = static_cast<const char*>(info->si_addr);
    for (const auto& m : places) {
        if (m.inUse == 0 || at < m.bytes || at >= m.bytes + m.size)
            continue;
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(at) & ~(page - 1));
        if (::mmap(start, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
            return;
    }
    ::signal(signo, SIG_DFL);
    ::raise(signo);
}

void installHandlers() {
    static bool installed = false;
    if (installed)
        return;
    struct sigaction action {};
    action.sa_sigaction = onLeaseBreak;
    ::sigfillset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigaction(leaseSignal(), &action, nullptr);
    ::sigaction(SIGIO, &action, nullptr);
    action.sa_sigaction = onBusError;
    ::sigaction(SIGBUS, &action, nullptr);
    installed = true;
}

// Holds back the lease signals while the table changes.
class LeaseSignalsHeld {
public:
    LeaseSignalsHeld() {
        sigset_t held;
        ::sigemptyset(&held);
        ::sigaddset(&held, leaseSignal());
        ::sigaddset(&held, SIGIO);
        ::sigprocmask(SIG_BLOCK, &held, &before_);
    }
    ~LeaseSignalsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
    LeaseSignalsHeld(const LeaseSignalsHeld&) = delete;
    LeaseSignalsHeld& operator=(const LeaseSignalsHeld&) = delete;

private:
    sigset_t before_;
};

int freePlace() {
    for (int i = 0; i < kPlaces; ++i)
        if (places[i].inUse == 0)
            return i;
    return -1;
}

// Reads size bytes at offset of fd into buffer, to the end of the file at most;
// the bytes read, or -1 with errno.
ssize_t readAt(int fd, char* buffer, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// Copies the file at from into the empty file at to, to its end, a piece at a
// time, asking checkStop between two: the bytes copied; a failure as the
// system's errno (ENOSPC: the copy does not fit), or checkStop's error.
struct CopyFailure {
    int errnum = 0;
    std::optional<Error> stopped;
};
std::expected<std::uint64_t, CopyFailure> copyToEnd(int from, int to, const StopCheck& checkStop) {
    std::uint64_t done = 0;
    bool inside = true;  // copying inside the system, while it can
    std::vector<char> buffer;
    for (;;) {
        if (auto stop = checkStop(); !stop)
            return std::unexpected(CopyFailure{0, stop.error()});
        std::size_t piece = 0;
        if (inside) {
            off_t in = static_cast<off_t>(done);
            off_t out = in;
            const ssize_t copied = ::copy_file_range(from, &in, to, &out, kCopyPiece, 0);
            if (copied >= 0) {
                if (copied == 0)
                    return done;
                done += static_cast<std::uint64_t>(copied);
                continue;
            }
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINTR)
                return std::unexpected(CopyFailure{errno, {}});
            inside = errno == EINTR;
            continue;
        }
        buffer.resize(kReadPiece);
        const ssize_t got = readAt(from, buffer.data(), buffer.size(), static_cast<off_t>(done));
        if (got < 0)
            return std::unexpected(CopyFailure{errno, {}});
        if (got == 0)
            return done;
        piece = static_cast<std::size_t>(got);
        if (int failed = WriteFully(to, std::string_view(buffer.data(), piece)); failed != 0)
            return std::unexpected(CopyFailure{failed, {}});
        done += piece;
    }
}

}  // namespace

// --- Loading ---

struct Loader {
    static std::shared_ptr<LoadedFile> inPlace(int place, const std::string& path) {
        std::shared_ptr<LoadedFile> loaded(new LoadedFile());
        loaded->slot_ = place;
        loaded->path_ = path;
        loaded->bytes_ = std::string_view(places[place].bytes, places[place].size);
        return loaded;
    }

    // The file open at file mapped under a lease, or a private copy of it
    // mapped; nothing when neither can be had.
    static Result<std::shared_ptr<const LoadedFile>> map(UniqueFd file, const std::string& path,
                                                         const LoadOptions& options) {
        installHandlers();
        UniqueFd dir;
        if (options.copyDir) {
            if (auto opened = sys::Open(*options.copyDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                dir = std::move(*opened);
        }
        {
            LeaseSignalsHeld held;
            const int place = freePlace();
            struct stat info {};
            // The signal goes to this thread, which holds it back while it
            // changes the table (another thread, in a program that has one,
            // would not).
            const f_owner_ex owner{F_OWNER_TID, static_cast<pid_t>(::gettid())};
            if (place >= 0 && ::fcntl(file.Get(), F_SETSIG, leaseSignal()) == 0 &&
                ::fcntl(file.Get(), F_SETLEASE, F_RDLCK) == 0) {
                // Under the lease, the size stays what it is now.
                void* bytes = MAP_FAILED;
                if (::fcntl(file.Get(), F_SETOWN_EX, &owner) == 0 && ::fstat(file.Get(), &info) == 0 &&
                    info.st_size > 0)
                    bytes = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE,
                                   file.Get(), 0);
                if (bytes != MAP_FAILED) {
                    places[place] = Mapping{1, static_cast<int>(Kept::Leased), 0, file.Release(), dir.Release(),
                                            static_cast<char*>(bytes), static_cast<std::size_t>(info.st_size)};
                    return inPlace(place, path);
                }
                ::fcntl(file.Get(), F_SETLEASE, F_UNLCK);
            }
        }
        // No lease: a copy of the file as it is now, in a file of the editor's own.
        if (!options.copyDir || !dir.IsOpen())
            return nullptr;
        HiddenFile copy;
        if (copy.Create(*options.copyDir, O_RDWR) != 0)
            return nullptr;
        auto copied = copyToEnd(file.Get(), copy.Fd(), options.checkStop);
        if (!copied && copied.error().stopped)
            return std::unexpected(*copied.error().stopped);
        if (!copied || *copied == 0)
            return nullptr;
        // Kept open past the hidden file, which goes (the lock with it stays).
        UniqueFd kept(::fcntl(copy.Fd(), F_DUPFD_CLOEXEC, 0));
        if (!kept.IsOpen())
            return nullptr;
        void* bytes = ::mmap(nullptr, *copied, PROT_READ, MAP_PRIVATE, kept.Get(), 0);
        if (bytes == MAP_FAILED)
            return nullptr;
        LeaseSignalsHeld held;
        const int place = freePlace();
        if (place < 0) {
            ::munmap(bytes, *copied);
            return nullptr;
        }
        places[place] = Mapping{1, static_cast<int>(Kept::Copied), 0, kept.Release(), dir.Release(),
                                static_cast<char*>(bytes), static_cast<std::size_t>(*copied)};
        return inPlace(place, path);
    }
};

Result<std::shared_ptr<const LoadedFile>> LoadFile(const std::string& path, const LoadOptions& options) {
    TRY_ASSIGN(auto file, OpenRegular(path, {.access = Access::Read}));
    TRY_ASSIGN(const auto info, sys::Fstat(file.Get(), path));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t built = options.memoryFor ? options.memoryFor(size) : 0;
    if (size >= options.mapFrom && size > 0) {
        // Mapped, the bytes are the system's cache, which it takes back when
        // memory runs short: only what is built over them is the editor's.
        if (!memory::Fits(memory::Left(), built, size))
            return Fail(OutOfMemoryError());
        TRY_ASSIGN(auto mapped, Loader::map(std::move(file), path, options));
        if (mapped)
            return mapped;
        TRY_ASSIGN(file, OpenRegular(path, {.access = Access::Read}));
    }
    if (!memory::Fits(memory::Left(), size + built, 0))
        return Fail(OutOfMemoryError());
    TRY_ASSIGN(auto bytes, ReadRest(file.Get(), path, options.checkStop));
    return std::make_shared<const LoadedFile>(std::move(bytes));
}

// --- A loaded file ---

LoadedFile::LoadedFile(std::string bytes) : memory_(std::move(bytes)), bytes_(memory_) {}

LoadedFile::~LoadedFile() {
    if (slot_ < 0)
        return;
    LeaseSignalsHeld held;
    auto& m = places[slot_];
    ::munmap(m.bytes, m.size);
    if (m.fd >= 0) {
        if (m.kept == static_cast<int>(Kept::Leased))
            ::fcntl(m.fd, F_SETLEASE, F_UNLCK);
        ::close(m.fd);
    }
    if (m.dirFd >= 0)
        ::close(m.dirFd);
    m.inUse = 0;
}

LoadedFile::Kept LoadedFile::How() const {
    if (slot_ < 0)
        return Kept::InMemory;
    return static_cast<Kept>(places[slot_].kept);
}

BlockReader LoadedFile::Reader() const {
    auto offset = std::make_shared<std::size_t>(0);
    if (slot_ < 0) {
        return [bytes = bytes_, offset]() -> Result<std::string_view> {
            auto piece = bytes.substr(std::min(*offset, bytes.size()), kMemoryPiece);
            *offset += piece.size();
            return piece;
        };
    }
    // Filled by each read before it is looked at: not cleared first.
    std::shared_ptr<char[]> buffer = std::make_shared_for_overwrite<char[]>(kReadPiece);
    return [this, buffer, offset]() -> Result<std::string_view> {
        const std::size_t want = std::min(kReadPiece, bytes_.size() - std::min(*offset, bytes_.size()));
        if (want == 0)
            return std::string_view();
        // Read from what the bytes are mapped from now. When a lease's break
        // moves them while the piece is read, the piece may hold the other
        // program's bytes (or none, its descriptor closed): it is read again
        // from where the bytes are now. A piece read before the move came
        // from the file still under its lease.
        const auto& m = places[slot_];
        for (;;) {
            const std::sig_atomic_t moves = m.moves;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            const int fd = m.fd;
            if (fd < 0) {
                auto piece = bytes_.substr(*offset, want);
                *offset += want;
                return piece;
            }
            const ssize_t got = readAt(fd, buffer.get(), want, static_cast<off_t>(*offset));
            const int failed = errno;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (m.moves != moves)
                continue;
            if (got < 0)
                return FailOs("read", path_, failed);
            if (static_cast<std::size_t>(got) != want)
                return FailOs("read", path_, EIO);
            *offset += want;
            return std::string_view(buffer.get(), want);
        }
    };
}

namespace {

// A new copy of bytes at path, written under no name and given it once
// whole; it stays open, and locked, in kept.
Status writeCopy(std::string_view bytes, const std::string& path, UniqueFd& kept) {
    const std::string dir = path::Dir(path);
    HiddenFile copy;
    if (int failed = copy.Create(dir, O_WRONLY); failed != 0)
        return FailOs("open", dir, failed);
    TRY(sys::WriteAll(copy.Fd(), bytes, path));
    UniqueFd open(::fcntl(copy.Fd(), F_DUPFD_CLOEXEC, 0));
    if (!open.IsOpen())
        return FailOs("open", path, errno);
    if (int failed = copy.LinkAs(path); failed != 0)
        return FailOs("link", path, failed);
    kept = std::move(open);
    return {};
}

}  // namespace

Status LoadedFile::KeepCopyAt(const std::string& path) const {
    if (slot_ >= 0) {
        LeaseSignalsHeld held;
        auto& m = places[slot_];
        if (m.kept == static_cast<int>(Kept::Leased)) {
            if (m.dirFd < 0) {
                if (auto dir = sys::Open(path::Dir(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                    m.dirFd = dir->Release();
            }
            protect(m);
        }
        // A copy made at a lease's break takes the name; one that had a name
        // before cannot take another, and is copied again.
        if (m.kept == static_cast<int>(Kept::Copied) && LinkUnnamed(m.fd, path) == 0) {
            (void)sys::Lock(m.fd, LOCK_EX | LOCK_NB, path);
            return {};
        }
    }
    return writeCopy(bytes_, path, keptCopy_);
}

}  // namespace fileio
