#pragma once

#include <new>

#include "base/error.h"

// The one frame, around each step of the command loop and each step of the
// start: memory that runs out anywhere in the step fails that step with
// "内存不足" and nothing more, since every operation builds what it needs
// before it changes anything. Steps return a Result or a Status.
template <class Step>
auto InFrame(Step step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        return Fail(OutOfMemoryError());
    }
}
