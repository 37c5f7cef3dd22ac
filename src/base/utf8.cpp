/*
 * UTF-8 helpers over text that may be invalid. DecodeAt is the one decoder: it takes ASCII bytes
 * directly, hands the rest to utf8proc, and makes each undecodable byte a unit of length one
 * marked invalid, so every loop here advances by at least one byte. Counting, columns,
 * lower-casing and trimming walk the text unit by unit. The boundary searches run ClusterEnd from
 * the text's start. ShowControls and ShowsAsItIs share shownUnitAt, so they agree on what gets
 * rewritten.
 */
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
    // A non-positive count means no valid sequence starts here: the lead byte alone becomes an
    // invalid unit, and decoding resumes at the next byte.
    if (taken <= 0)
        return {first, 1, false};
    return {static_cast<char32_t>(codePoint), static_cast<std::size_t>(taken), true};
}

std::size_t SequenceLength(unsigned char lead) {
    // 0xC0 and 0xC1 are left out because they could only begin overlong encodings; bytes from 0xF5
    // up would encode past U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 1;
}

std::size_t WholeUnitsLength(std::string_view text) {
    // A sequence is at most four bytes: its lead is among the last three.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80)
            continue;
        // Example: "ab\xE2\x82" finds the lead 0xE2 at back 2, but it needs three bytes, so the
        // length is 2 and the cut falls before it.
        return SequenceLength(byte) > back ? text.size() - back : text.size();
    }
    // Three continuation bytes at the end: the whole length is kept, since any lead before them is
    // either complete or not a lead at all.
    return text.size();
}

std::int64_t CodePointCount(std::string_view text) {
    std::int64_t count = 0;
    // count rises once per loop step, that is once per unit; the ASCII test only spares a DecodeAt
    // call.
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
    // Each step passes one unit. For "ab", column 3 takes two steps to offset 2, the end; column 4
    // reaches the end with a step still to go and is empty.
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
        // An invalid byte takes one column, and a negative width from the library is counted as
        // one too.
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
        // An invalid byte is copied unchanged; ASCII is lowered inline, and only other code points
        // go through utf8proc.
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
    // Below U+0100 only the cases listed above count, so the category lookup is done only for
    // higher code points.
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
    // end follows the end of the last unit that is not space, so trailing space drops off: "  a b
    // " gives begin 2, end 5, "a b". An all-space text ends empty.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        auto unit = DecodeAt(text, i);
        i += unit.length;
        if (!unit.valid || !IsSpace(unit.codePoint))
            end = i;
    }
    return text.substr(begin, end - begin);
}

// --- Grapheme clusters ---

std::size_t ClusterEnd(std::string_view text, std::size_t byteOffset) {
    // Two ASCII characters always have a boundary between them, but for CR LF.
    auto first = static_cast<unsigned char>(text[byteOffset]);
    if (first < 0x80) {
        if (byteOffset + 1 == text.size())
            return byteOffset + 1;
        auto next = static_cast<unsigned char>(text[byteOffset + 1]);
        // CR LF, and any ASCII byte followed by a non-ASCII one (a letter with a combining mark),
        // go to the full rules below.
        if (next < 0x80 && !(first == '\r' && next == '\n'))
            return byteOffset + 1;
    }
    auto unit = DecodeAt(text, byteOffset);
    std::size_t end = byteOffset + unit.length;
    if (!unit.valid)
        return end;
    utf8proc_int32_t state = 0;
    auto previous = static_cast<utf8proc_int32_t>(unit.codePoint);
    while (end < text.size()) {
        auto next = DecodeAt(text, end);
        auto codePoint = static_cast<utf8proc_int32_t>(next.codePoint);
        // state carries what the rules need across more than two code points, such as pairs of
        // regional indicators; an invalid byte ends the cluster.
        if (!next.valid || utf8proc_grapheme_break_stateful(previous, codePoint, &state))
            break;
        previous = codePoint;
        end += next.length;
    }
    return end;
}

std::size_t NextClusterBoundary(std::string_view text, std::size_t byteOffset) {
    std::size_t at = 0;
    // Walks clusters from the start until one ends past byteOffset: for "ab", offset 0 gives 1,
    // and an offset inside a cluster gives that cluster's end.
    while (at < text.size() && at <= byteOffset)
        at = ClusterEnd(text, at);
    return at;
}

std::size_t PreviousClusterBoundary(std::string_view text, std::size_t byteOffset) {
    std::size_t start = 0;
    // start keeps the last cluster start below byteOffset: for "ab", offset 2 gives 1 and offset 0
    // gives 0.
    for (std::size_t at = 0; at < text.size() && at < byteOffset; at = ClusterEnd(text, at))
        start = at;
    return start;
}

std::size_t ClusterWidth(std::string_view cluster) {
    std::size_t width = DisplayWidth(cluster);
    // VS16 takes three bytes, so a cluster longer than three has a base before it; searching from
    // 1 ignores a VS16 that starts the cluster.
    if (width < 2 && cluster.size() > 3 && cluster.find("\uFE0F", 1) != std::string_view::npos)
        width = 2;
    return width;
}

// --- Text for a terminal ---

namespace {

// How the unit at text[i] goes to a terminal.
enum class Form { AsItIs, Caret, CodePoint, Byte };
struct ShownUnit {
    std::size_t length;
    Form form;
};

bool isPrintableAscii(char c) {
    return c >= 0x20 && c < 0x7F;
}

ShownUnit shownUnitAt(std::string_view text, std::size_t i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
        // Tab and LF go through as they are; every other C0 byte and DEL are shown in caret
        // notation.
        bool control = (byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F;
        return {1, control ? Form::Caret : Form::AsItIs};
    }
    auto unit = DecodeAt(text, i);
    if (!unit.valid)
        return {1, Form::Byte};
    // Valid code points up to U+009F are the C1 controls, since ASCII was handled above;
    // everything higher is shown as it is.
    return {unit.length, unit.codePoint <= 0x9F ? Form::CodePoint : Form::AsItIs};
}

}  // namespace

std::string ShowControls(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (isPrintableAscii(text[i])) {
            // A run of printable ASCII, the bulk of most text, goes at once.
            std::size_t end = i + 1;
            while (end < text.size() && isPrintableAscii(text[end]))
                ++end;
            shown.append(text, i, end - i);
            i = end;
            continue;
        }
        const auto unit = shownUnitAt(text, i);
        // The unit's last byte: for one-byte forms it is the byte itself, and for a C1 code point,
        // encoded as 0xC2 plus a second byte, that second byte equals its low byte, so U+0085 (C2
        // 85) gives "<U+0085>".
        auto byte = static_cast<unsigned char>(text[i + unit.length - 1]);
        switch (unit.form) {
        case Form::AsItIs:
            shown.append(text, i, unit.length);
            break;
        case Form::Caret:
            shown.push_back('^');
            // Adding 0x40 maps a control to its letter: ESC, 0x1B, becomes '[' (0x5B).
            shown.push_back(byte == 0x7F ? '?' : static_cast<char>(byte + 0x40));
            break;
        case Form::CodePoint:
            shown += "<U+00";
            shown.push_back(hex[byte >> 4]);
            shown.push_back(hex[byte & 0xF]);
            shown.push_back('>');
            break;
        case Form::Byte:
            shown += "\\x";
            shown.push_back(hex[byte >> 4]);
            shown.push_back(hex[byte & 0xF]);
            break;
        }
        i += unit.length;
    }
    return shown;
}

// Mirrors ShowControls unit by unit, stopping at the first unit that would be rewritten.
bool ShowsAsItIs(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (isPrintableAscii(text[i])) {
            ++i;
            continue;
        }
        const auto unit = shownUnitAt(text, i);
        if (unit.form != Form::AsItIs)
            return false;
        i += unit.length;
    }
    return true;
}

}  // namespace utf8
