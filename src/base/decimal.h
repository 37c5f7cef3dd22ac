// Decimal integers read from text, the one way the editor reads a number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// An optional sign and ASCII digits, fitting a signed 64-bit integer; nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view text);
