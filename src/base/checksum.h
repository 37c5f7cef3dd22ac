// Checksums of bytes, the one file that calls xxHash: its XXH3 is fast enough
// to check every record of a journal as it is written and read, and to know
// a large file again by its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace checksum {

// The 64-bit XXH3 hash of bytes.
std::uint64_t Of(std::string_view bytes);

// The same hash of bytes that come in pieces: Value() after Add(a), Add(b)
// equals Of(a + b).
class Running {
public:
    // Takes the hash's state from the heap; running out of memory throws.
    Running();
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    void Add(std::string_view bytes);
    std::uint64_t Value() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace checksum
