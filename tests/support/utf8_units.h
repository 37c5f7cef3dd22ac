// A line cut into the units that columns count, by the Unicode standard's table
// of well-formed byte sequences rather than by the editor's own helpers, so
// that a test or a fuzz target that compares with it checks those helpers.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace wellformed {

// The length of the well-formed UTF-8 sequence at the start of text (no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 when the first
// byte starts none.
inline std::size_t SequenceLength(std::string_view text) {
    if (text.empty())
        return 0;
    auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    unsigned b0 = at(0);
    if (b0 < 0x80)
        return 1;
    if (in(b0, 0xC2, 0xDF))
        return in(at(1), 0x80, 0xBF) ? 2 : 0;
    if (in(b0, 0xE0, 0xEF)) {
        unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (in(b0, 0xF0, 0xF4)) {
        unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// The text cut into its units: each well-formed sequence, and each other byte alone.
inline std::vector<std::string_view> Units(std::string_view text) {
    std::vector<std::string_view> units;
    while (!text.empty()) {
        std::size_t n = SequenceLength(text);
        if (n == 0)
            n = 1;
        units.push_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return units;
}

}  // namespace wellformed
