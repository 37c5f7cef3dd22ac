#include "base/utf8.h"

#include <utf8proc.h>

namespace utf8 {

Unit DecodeAt(std::string_view text, std::size_t byteOffset) {
    auto first = static_cast<unsigned char>(text[byteOffset]);
    if (first < 0x80)
        return {first, 1, true};
    utf8proc_int32_t codePoint = 0;
    auto taken = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + byteOffset),
                                  static_cast<utf8proc_ssize_t>(text.size() - byteOffset), &codePoint);
    if (taken <= 0)
        return {first, 1, false};
    return {static_cast<char32_t>(codePoint), static_cast<std::size_t>(taken), true};
}

std::size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 1;
}

std::int64_t CodePointCount(std::string_view text) {
    std::int64_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        if (static_cast<unsigned char>(text[i]) < 0x80)
            ++i;
        else
            i += DecodeAt(text, i).length;
    }
    return count;
}

std::optional<std::size_t> ByteOffsetOfColumn(std::string_view text, std::int64_t col) {
    if (col < 1)
        return std::nullopt;
    std::size_t offset = 0;
    for (std::int64_t current = 1; current < col; ++current) {
        if (offset >= text.size())
            return std::nullopt;
        if (static_cast<unsigned char>(text[offset]) < 0x80)
            ++offset;
        else
            offset += DecodeAt(text, offset).length;
    }
    return offset;
}

void AppendCodePoint(std::string& out, char32_t codePoint) {
    utf8proc_uint8_t buffer[4];
    auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(codePoint), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::size_t DisplayWidth(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto unit = DecodeAt(text, i);
        int columns = unit.valid ? utf8proc_charwidth(static_cast<utf8proc_int32_t>(unit.codePoint)) : 1;
        width += static_cast<std::size_t>(columns < 0 ? 1 : columns);
        i += unit.length;
    }
    return width;
}

std::string Lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto unit = DecodeAt(text, i);
        if (!unit.valid)
            out.push_back(text[i]);
        else if (unit.codePoint < 0x80)
            out.push_back(static_cast<char>(unit.codePoint >= 'A' && unit.codePoint <= 'Z'
                                                ? unit.codePoint + ('a' - 'A')
                                                : unit.codePoint));
        else
            AppendCodePoint(out, static_cast<char32_t>(
                                     utf8proc_tolower(static_cast<utf8proc_int32_t>(unit.codePoint))));
        i += unit.length;
    }
    return out;
}

bool IsSpace(char32_t codePoint) {
    switch (codePoint) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        return true;
    default:
        break;
    }
    if (codePoint < 0x100)
        return false;
    auto category = utf8proc_category(static_cast<utf8proc_int32_t>(codePoint));
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
           category == UTF8PROC_CATEGORY_ZP;
}

std::string_view TrimSpace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto unit = DecodeAt(text, begin);
        if (!unit.valid || !IsSpace(unit.codePoint))
            break;
        begin += unit.length;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        auto unit = DecodeAt(text, i);
        i += unit.length;
        if (!unit.valid || !IsSpace(unit.codePoint))
            end = i;
    }
    return text.substr(begin, end - begin);
}


namespace {

// The bytes of the control character at text[i] that a terminal must not be
// given: 1 for a C0 control or DEL, 2 for a C1 code point, 0 for anything else.
std::size_t controlAt(std::string_view text, std::size_t i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F)
        return 1;
    if (byte == 0xC2 && i + 1 < text.size()) {
        auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F)
            return 2;
    }
    return 0;
}

}  // namespace

std::string ShowControls(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t control = controlAt(text, i);
        if (control == 0) {
            shown.push_back(text[i++]);
            continue;
        }
        auto byte = static_cast<unsigned char>(text[i + control - 1]);
        if (control == 1) {
            shown.push_back('^');
            shown.push_back(byte == 0x7F ? '?' : static_cast<char>(byte + 0x40));
        } else {
            shown += "<U+00";
            shown.push_back(hex[byte >> 4]);
            shown.push_back(hex[byte & 0xF]);
            shown.push_back('>');
        }
        i += control;
    }
    return shown;
}

bool ShowsAsItIs(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (controlAt(text, i) != 0)
            return false;
    return true;
}

}  // namespace utf8
