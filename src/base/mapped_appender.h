// Appending to a file through a mapping of space made for it ahead, for a
// file that takes many small appends (a journal): an append is a copy into
// the file's pages in the kernel's page cache, not a system call, and is
// there, for any reader and for the disk, as soon as the copy is made; the
// death of the process cannot take it back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"
#include "base/file_handle.h"

namespace fileio {

class MappedAppender {
public:
    // Appends to the regular file open for writing at fd (which it keeps)
    // from offset end on. shownPath names the file in failures.
    MappedAppender(UniqueFd fd, off_t end, std::string shownPath);
    // Unmaps; the file keeps the zeros of the space made ahead (see Trim).
    ~MappedAppender();
    MappedAppender(const MappedAppender&) = delete;
    MappedAppender& operator=(const MappedAppender&) = delete;

    // Appends bytes. The space ahead is made a window at a time (fallocate:
    // the blocks are the file's, so that writing into its pages cannot fail
    // for want of room), and the file's size grows with it, filled with
    // zeros; where the file system cannot make space ahead, bytes are written
    // (pwrite) instead. Fails with "write P: ..." in the system's words, the
    // file then holding some of bytes or none.
    Status Append(std::string_view bytes);

    // Cuts the zeros of the space made ahead off the end of the file.
    void Trim();

    int Fd() const { return fd_.Get(); }
    // Where the next append goes.
    off_t End() const { return end_; }

    // How much space is made ahead at a time, at least.
    static constexpr std::size_t kWindow = std::size_t{1} << 20;

private:
    // Maps space for size bytes from end_ on; false where the file system
    // cannot make space ahead (the appends are then written).
    bool mapAhead(std::size_t size);
    void unmap();

    UniqueFd fd_;
    off_t end_;
    std::string shownPath_;
    char* window_ = nullptr;  // mapped from windowStart_, windowSize_ bytes
    off_t windowStart_ = 0;
    std::size_t windowSize_ = 0;
    bool canMap_ = true;
};

}  // namespace fileio
