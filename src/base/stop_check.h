// The question that long work a person may stop (a directory walk, the load
// of a large file) asks now and then: has the person asked to stop it? The
// caller, which knows where that comes from (a Ctrl-C), passes it in.
#pragma once

#include <functional>

using StopCheck = std::function<bool()>;

// For work that nobody stops.
inline bool NeverStop() {
    return false;
}
