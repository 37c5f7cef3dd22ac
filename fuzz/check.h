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

#include "tests/support/utf8_units.h"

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

// The text with every byte that is not part of well-formed UTF-8 replaced by U+FFFD.
inline std::string Sanitized(std::string_view text) {
    std::string out;
    for (auto unit : wellformed::Units(text))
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
