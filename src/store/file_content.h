// A file's content handed out in pieces, and the two ways it goes into an open
// file: gathered into large writes, and in place over a file that must keep
// its inode.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace fileio {

// Takes the pieces of a file's content, in order.
using Sink = std::function<void(std::string_view)>;
// Hands every piece of a file's content to the sink, in order. It may be
// called more than once, handing out the same bytes each time.
using Content = std::function<void(const Sink&)>;

// Content that is one text already in memory.
Content WholeOf(std::string_view data);

// Writes everything content hands out to a descriptor, small pieces gathered
// into writes of about a megabyte and large ones written as they come, so that
// nothing is joined into one copy of the whole file. The gathering buffer is
// taken when the writer is made, before anything is written: running out of
// memory for it throws, having changed nothing.
class GatheringWriter {
public:
    GatheringWriter();

    // 0 or the errno of the first failed write, after which the rest is skipped
    // (ENOMEM when content itself ran out of memory). shownPath names the
    // file to the layer of system calls.
    int Write(int fd, const Content& content, std::string_view shownPath = {});

    // The same, every write but the last exactly kWriteBlock bytes, from where
    // fd stands: beforeBlock(N) is called before the write of block N (the
    // first is 0). Large pieces are copied through the buffer too.
    int WriteBlocks(int fd, const Content& content, const std::function<void(std::uint64_t block)>& beforeBlock,
                    std::string_view shownPath = {});

    static constexpr std::size_t kWriteBlock = std::size_t{1} << 20;

private:
    std::string buffer_;
};

// Told, before each step of an in-place write that changes bytes of the
// file, what it is about to change, so that a record kept elsewhere can say
// how far the write got: growing (the part beyond the old length written
// first, where space cannot be reserved), then each block of
// GatheringWriter::kWriteBlock bytes from the start, in order, each written
// by one write call. They must not fail or throw: the file is being written.
struct InPlaceSteps {
    std::function<void()> growing = {};
    std::function<void(std::uint64_t block)> block = {};
};

// The one way a file is written in place, keeping its inode: content over
// the regular file just opened for writing at fd, using writer. The whole new
// size is reserved first, so that a full disk or a file size limit fails
// before a byte of the file changes; where the file system cannot reserve
// space, the part beyond the old length is written and synced first instead
// (and cut off again when it fails). Then the content is written from the
// start, the file cut to its new length and synced. Failures name shownPath:
// "write P: ..." (reserving, writing, or memory to count the content),
// "truncate P: ...", "sync P: ...". The caller closes fd. With steps, they
// are told of each step (see InPlaceSteps).
Status WriteInPlace(int fd, const Content& content, GatheringWriter& writer, const std::string& shownPath,
                    const InPlaceSteps& steps = {});

// What writing a file takes from it: the system clears its set-user-ID and
// set-group-ID bits when anyone but root writes it, and drops its file
// capabilities (security.capability) whoever writes it.
struct Privileges {
    mode_t mode = 0;  // the permission bits, set-ID bits included
    std::optional<std::string> capabilities = std::nullopt;
};

// The privileges of the regular file open at fd, to be given back after it
// is written in place. Fails with "stat P: ..." or "getxattr P: ...".
Result<Privileges> NotePrivileges(int fd, const std::string& shownPath);

// Gives the file open at fd back what a write took of before, as far as the
// effective user may: the set-ID bits when the file is his (the owner could
// set them himself; on someone else's file they would run text he wrote with
// that owner's rights), the capabilities when he is privileged to set them.
// What was given back is synced. Fails with "chmod P: ...", "setxattr P:
// ...", "stat P: ...", "sync P: ...".
Status RestorePrivileges(int fd, const Privileges& before, const std::string& shownPath);

}  // namespace fileio
