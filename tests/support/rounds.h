// How often a test repeats a race to meet its rare interleavings. The normal
// build runs every round; under the sanitizers, which look for memory faults
// rather than for interleavings, and run each process several times slower,
// a few rounds show as much.
#pragma once

#ifdef LINED_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

constexpr int RaceRounds(int rounds, int sanitized) {
    return kSanitized ? sanitized : rounds;
}
