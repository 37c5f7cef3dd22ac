/*
 * Checks the sign and the digits by hand, then converts with from_chars, which also catches values
 * outside the signed 64-bit range.
 */
#include "base/decimal.h"

#include <charconv>

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    // For example, "12a" fails here instead of being read as 12.
    for (char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    // from_chars takes a minus sign but no plus sign.
    std::string_view number = text.front() == '+' ? digits : text;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Overflow, e.g. "9223372036854775808", gives result_out_of_range and so nothing.
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return value;
}
