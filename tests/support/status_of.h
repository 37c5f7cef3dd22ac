// A result's success or failure, whatever value it carries: for tables of
// cases that hold the outcomes of operations returning different values.
#pragma once

#include <expected>

#include "base/error.h"

template <class T>
Status StatusOf(const Result<T>& result) {
    if (!result)
        return std::unexpected(result.error());
    return {};
}
