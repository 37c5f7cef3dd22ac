// A loaded file's bytes as a buffer keeps them for as long as it lives, never
// changing whatever another program does to the file: read into memory, or,
// for a large file, mapped into memory from the file itself under a read
// lease, or from a private copy in the state folder.
//
// A read lease (fcntl F_SETLEASE) makes the system hold back every other
// program that opens the file for writing or cuts it short, and tell the
// editor first (a signal). The editor then copies the bytes into a file of
// its own, maps the copy where the file was mapped (the same addresses, the
// same bytes: nothing that points into them notices), and lets the lease go;
// only then does the other program go on. Renaming or removing the file takes
// no lease away and needs no copy: the mapping keeps the file's bytes. Where
// no lease can be had (another program has the file open for writing, a file
// system without leases, a file someone else owns), the file is copied first
// and the copy mapped. The mapping is never read from a file that is not so
// protected, so that no byte of it changes under the buffer and no access
// meets a file cut short.
//
// The copy at a lease's break is made inside the signal's handler, with
// system calls only, so that it is made at once whatever the editor is
// doing (waiting for input, or in the middle of a command), and the other
// program waits no longer than the copy takes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/block_reader.h"
#include "base/error.h"
#include "store/file_handle.h"
#include "base/stop_check.h"

namespace fileio {

// Files at least this large are mapped rather than read into memory.
inline constexpr std::uint64_t kMapFrom = std::uint64_t{8} << 20;

class LoadedFile {
public:
    // How the bytes are kept now.
    enum class Kept {
        InMemory,  // read into memory (or copied there when a lease broke and no copy could be made)
        Leased,    // mapped from the file itself, under a read lease
        Copied,    // mapped from a private copy in the state folder
        Exposed,   // mapped from the file, whose lease broke and whose bytes could not be copied anywhere
    };

    // Bytes already in memory.
    explicit LoadedFile(std::string bytes);
    ~LoadedFile();
    LoadedFile(const LoadedFile&) = delete;
    LoadedFile& operator=(const LoadedFile&) = delete;

    // Valid, and the same, for as long as this lives.
    std::string_view Bytes() const { return bytes_; }
    Kept How() const;

    // The bytes from the start, a piece at a time: for mapped bytes, read
    // from the file they are mapped from, which goes faster than touching
    // every page of the mapping, and gives the same bytes.
    BlockReader Reader() const;

    // Makes sure a copy of the bytes stands at path (a new name in the state
    // folder, on the file system of the copies) for as long as this lives, or
    // until the caller removes the name: where the bytes are mapped from a
    // copy, that copy is given the name; where they are leased, the copy is
    // made first. The copy is locked (flock) for as long as this lives.
    // Fails in the system's words.
    Status KeepCopyAt(const std::string& path) const;

    struct Mapping;  // a mapped file's place in the table the lease's handler reads

private:
    friend struct Loader;
    LoadedFile() = default;

    std::string memory_;  // the bytes read into memory
    std::string_view bytes_;
    int slot_ = -1;     // a mapped file's place in that table
    std::string path_;  // of the file, for the words of a failure
    mutable UniqueFd keptCopy_;  // a copy KeepCopyAt wrote, held open for its lock
};

struct LoadOptions {
    StopCheck checkStop = NeverStop;
    // Files at least this large are mapped.
    std::uint64_t mapFrom = kMapFrom;
    // The folder (in the state folder) where a private copy is made: when no
    // lease can be had, and when a lease breaks. Without one, a file without
    // a lease is read into memory, and the bytes of one whose lease breaks
    // are copied into memory.
    std::optional<std::string> copyDir = std::nullopt;
    // What the buffer built over the bytes of a file of a size will take, to
    // be counted with the bytes read into memory before anything is read.
    std::function<std::uint64_t(std::uint64_t size)> memoryFor = nullptr;
};

// Loads the regular file at path as LoadFile's options say. Fails as ReadFile
// does, and with OutOfMemoryError() when what the load needs does not fit in
// the memory left (memory::Left), before anything is read; asks checkStop as
// it goes, a copy being made included, and stopped, fails with its error.
Result<std::shared_ptr<const LoadedFile>> LoadFile(const std::string& path, const LoadOptions& options);

}  // namespace fileio
