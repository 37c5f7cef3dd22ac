// What the fuzz targets share: a check that stops the run with a message when a
// property fails, so libFuzzer saves the input that broke it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond, ...)                                                              \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);  \
            fuzzcheck::Explain(__VA_ARGS__);                                               \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

namespace fuzzcheck {

// Bytes as a C-like literal, so that a failure report shows invalid UTF-8 too.
inline std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "\"";
}

inline std::string Quote(const std::vector<std::string>& lines) {
    std::string out = "[";
    for (std::size_t i = 0; i < lines.size(); ++i)
        out += (i ? ", " : "") + Quote(lines[i]);
    return out + "]";
}

inline void Explain() {}

template <class... Parts>
void Explain(const Parts&... parts) {
    std::string message;
    ((message += std::string_view(parts)), ...);
    std::fprintf(stderr, "%s\n", message.c_str());
}

// The length of the well-formed UTF-8 sequence at the start of text (the
// Unicode standard's table of well-formed byte sequences: no overlong forms,
// no surrogates, nothing above U+10FFFF), or 0 when the first byte starts none.
inline std::size_t WellFormedLength(std::string_view text) {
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
        std::size_t n = WellFormedLength(text);
        if (n == 0)
            n = 1;
        units.push_back(text.substr(0, n));
        text.remove_prefix(n);
    }
    return units;
}

// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
inline std::string Sanitized(std::string_view text) {
    std::string out;
    for (auto unit : Units(text))
        out += unit.size() == 1 && static_cast<unsigned char>(unit[0]) >= 0x80 ? "\xEF\xBF\xBD" : std::string(unit);
    return out;
}

// A reader of the fuzzer's bytes as a stream of small decisions; once the
// bytes run out every read gives zero.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Up to max bytes, the count taken from the stream first.
    std::string_view Take(std::size_t max) {
        std::size_t want = Byte() % (max + 1);
        std::size_t n = want < size_ - std::min(pos_, size_) ? want : size_ - std::min(pos_, size_);
        std::string_view out(reinterpret_cast<const char*>(data_) + pos_, n);
        pos_ += n;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace fuzzcheck
