// Invariant checks in debug builds: a structure that breaks one stops the
// program at once, at the operation that broke it, with the check's message.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "base/error.h"

namespace invariant {

inline void StopIfBroken(const Status& checked, const char* file, int line) {
    if (checked)
        return;
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, checked.error().message.c_str());
    std::abort();
}

}  // namespace invariant

// Runs check (an expression giving a Status) in a debug build only.
#ifdef NDEBUG
#define DEBUG_CHECK_INVARIANTS(check) ((void)0)
#else
#define DEBUG_CHECK_INVARIANTS(check) ::invariant::StopIfBroken((check), __FILE__, __LINE__)
#endif
