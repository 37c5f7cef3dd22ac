// The question that long work a person may stop (a directory walk, the load
// of a large file) asks now and then: must it stop, and why? The caller, which
// knows where that comes from (Ctrl-C, a termination signal), passes it in.
#pragma once

#include <functional>

#include "base/error.h"

// Nothing while the work may go on; otherwise the error it stops with, which
// the work passes up as it is: ErrorKind::Interrupted for Ctrl-C, Terminated
// when the editor has been told to end. Work that was stopped has changed
// nothing.
using StopCheck = std::function<Status()>;

// For work that nobody stops.
inline Status NeverStop() {
    return {};
}
