/*
 * Computes XXH3 64-bit hashes, either in one call with Of or over pieces with Running, which keeps
 * an XXH3 state on the heap behind state_ and frees it in the destructor.
 */
#include "base/checksum.h"

#include <new>

#include <xxhash.h>

namespace checksum {

std::uint64_t Of(std::string_view bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

struct Running::State {
    XXH3_state_t* hash;
};

Running::Running() : state_(std::make_unique<State>()) {
    state_->hash = XXH3_createState();
    if (state_->hash == nullptr)
        throw std::bad_alloc();
    // A freshly created state must be reset before its first update.
    XXH3_64bits_reset(state_->hash);
}

Running::~Running() {
    XXH3_freeState(state_->hash);
}

void Running::Add(std::string_view bytes) {
    XXH3_64bits_update(state_->hash, bytes.data(), bytes.size());
}

std::uint64_t Running::Value() const {
    return XXH3_64bits_digest(state_->hash);
}

}  // namespace checksum
