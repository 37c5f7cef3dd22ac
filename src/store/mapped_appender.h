// Appending to a file through a mapping of space made for it ahead, for a
// file that takes many small appends (a journal): an append is a copy into
// the file's pages in the kernel's page cache, not a system call, and is
// there, for any reader and for the disk, as soon as the copy is made; the
// death of the process cannot take it back.
//
// It holds no descriptor between appends (a descriptor per file would let
// the descriptor limit decide how many files an editor may keep): the
// mapping needs none, and the file is opened by its path for the few steps
// that need one (making the next window of space, a write where nothing can
// be mapped, a sync), and checked to be the same file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"
#include "store/file_handle.h"

namespace fileio {

class MappedAppender {
public:
    // Appends to the regular file at path from offset end on. fd is that
    // file, open for reading and writing: it is used until the file has its
    // name at path (Named), and the file is known by it (device and inode).
    MappedAppender(std::string path, off_t end, UniqueFd fd);
    // Unmaps; the file keeps the zeros of the space made ahead (see Trim).
    ~MappedAppender();
    MappedAppender(const MappedAppender&) = delete;
    MappedAppender& operator=(const MappedAppender&) = delete;

    // The file now stands at its path: its descriptor is let go of, and
    // later steps open it by its path.
    void Named();

    // Appends bytes; 0, or the errno of the step that failed. The space ahead
    // is made a window at a time (fallocate: the blocks are the file's, so
    // that writing into its pages cannot fail for want of room), and the
    // file's size grows with it, filled with zeros; where space cannot be
    // made ahead (the file system cannot, or it is full), bytes are written
    // (pwrite) instead. A failed append leaves End() where it was: whatever
    // part of bytes reached the file lies past the end, is written over by
    // the next append, and reads as a torn record until then. Allocates
    // nothing, so that it may run where running out of memory must not stop it.
    int Append(std::string_view bytes) noexcept;

    // Syncs what was appended to disk (fdatasync); 0 or the errno.
    int Sync() noexcept;

    // Cuts the zeros of the space made ahead off the end of the file.
    void Trim() noexcept;

    const std::string& Path() const { return path_; }
    // Where the next append goes.
    off_t End() const { return end_; }

    // How much space is made ahead at a time, at least.
    static constexpr std::size_t kWindow = std::size_t{1} << 20;

private:
    // The file, open for reading and writing: its descriptor while it has
    // one, else opened by its path (and closed by the caller); -1 with errno
    // set when it cannot be opened or is no longer the same file.
    int open(UniqueFd& opened) noexcept;
    // Maps space for size bytes from end_ on; false where it cannot (the
    // appends are then written).
    bool mapAhead(std::size_t size) noexcept;
    void unmap() noexcept;

    std::string path_;
    off_t end_;
    UniqueFd fd_;  // until Named
    dev_t device_ = 0;
    ino_t inode_ = 0;
    char* window_ = nullptr;  // mapped from windowStart_, windowSize_ bytes
    off_t windowStart_ = 0;
    std::size_t windowSize_ = 0;
    bool canMap_ = true;
};

}  // namespace fileio
