// A block of bytes handed out from its start to its end, a piece at a time,
// for a scan that looks at each byte once.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

// Each call gives the next piece, valid until the next call; an empty piece
// once the block has been given whole. A failure ends the scan with its error.
using BlockReader = std::function<Result<std::string_view>()>;
