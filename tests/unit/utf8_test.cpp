#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Utf8, CountsCodePointsWithEachInvalidByteAsOne) {
    struct Case {
        std::string text;
        std::int64_t count;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"中文abc", 5},
        {"\xF0\x9F\x98\x80x", 2},         // four-byte emoji
        {"a\xE9" "b", 3},                 // Latin-1 é
        {"\xE4\xB8", 2},                  // truncated three-byte sequence
        {"\xC0\xAF", 2},                  // overlong slash
        {"\xED\xA0\x80", 3},              // surrogate half
        {"\xF4\x90\x80\x80", 4},          // above U+10FFFF
        {std::string("a\0b", 3), 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8::CodePointCount(c.text), c.count) << c.text;
}

TEST(Utf8, MeasuresTheColumnsATerminalShows) {
    struct Case {
        std::string text;
        std::size_t width;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"中文abc", 7},                  // wide characters take two columns
        {"e\xCC\x81", 1},               // e and a combining acute accent
        {"a\xE9" "b", 3},                // an invalid byte takes one
        {"\xEF\xBD\x81", 2},            // full-width a
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8::DisplayWidth(c.text), c.width) << c.text;
}

TEST(Utf8, FindsByteOffsetOfColumn) {
    const std::string text = "中a\xE9" "b";  // units: 中(3 bytes) a \xE9 b
    EXPECT_EQ(utf8::ByteOffsetOfColumn(text, 1), 0u);
    EXPECT_EQ(utf8::ByteOffsetOfColumn(text, 2), 3u);
    EXPECT_EQ(utf8::ByteOffsetOfColumn(text, 3), 4u);
    EXPECT_EQ(utf8::ByteOffsetOfColumn(text, 4), 5u);
    EXPECT_EQ(utf8::ByteOffsetOfColumn(text, 5), 6u);  // end of the text
    EXPECT_FALSE(utf8::ByteOffsetOfColumn(text, 6));
    EXPECT_FALSE(utf8::ByteOffsetOfColumn(text, 0));
    EXPECT_FALSE(utf8::ByteOffsetOfColumn(text, INT64_MIN));
    EXPECT_FALSE(utf8::ByteOffsetOfColumn(text, INT64_MAX));
    EXPECT_EQ(utf8::ByteOffsetOfColumn("", 1), 0u);
}

TEST(Utf8, LowerCasesEveryLetterAndKeepsInvalidBytes) {
    EXPECT_EQ(utf8::Lower("LOAD"), "load");
    EXPECT_EQ(utf8::Lower("ÄÖÜ"), "äöü");
    EXPECT_EQ(utf8::Lower("ΣΑΣ"), "σασ");
    EXPECT_EQ(utf8::Lower("A\xFF" "B"), "a\xFF" "b");
    EXPECT_EQ(utf8::Lower("中文"), "中文");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(utf8::TrimSpace(" \t\r\n\v\f x y \t"), "x y");
    EXPECT_EQ(utf8::TrimSpace("\u3000\u00A0x\u2003\u2028"), "x");
    EXPECT_EQ(utf8::TrimSpace("   "), "");
    EXPECT_EQ(utf8::TrimSpace(""), "");
    EXPECT_EQ(utf8::TrimSpace("\xFF "), "\xFF");
    EXPECT_EQ(utf8::TrimSpace("\u200Bx"), "\u200Bx");  // zero-width space is not white space
}

TEST(Utf8, ShowsControlCharactersInsteadOfSendingThem) {
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain 中文 e\u0301", "plain 中文 e\u0301"},
        {"a\tb\nc", "a\tb\nc"},  // tab and line feed stay
        {"\033]0;title\a", "^[]0;title^G"},
        {"\033[31mred", "^[[31mred"},
        {"12\r34", "12^M34"},
        {std::string("nul\0x", 5), "nul^@x"},
        {"\x1f\x7f", "^_^?"},
        {"\u0085\u009b[1m\u0080", "<U+0085><U+009B>[1m<U+0080>"},
        {"\u00a0\u00ff", "\u00a0\u00ff"},  // past the C1 range
        {"\xc2", "\xc2"},                      // an invalid byte stays as it is
        {"\x9b\xff", "\x9b\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::ShowControls(c.text), c.shown) << c.text;
        EXPECT_EQ(utf8::ShowsAsItIs(c.text), c.text == c.shown) << c.text;
    }
}

// Bytes as a terminal may deliver them: a sequence cut short (by the end of
// the text, or by a byte that cannot continue it), stray continuation bytes,
// and forms that are never valid. Each byte that is not part of a valid
// sequence is a unit of its own wherever it stands, and every helper agrees.
TEST(Utf8, TreatsInvalidAndCutShortBytesAsUnitsOfTheirOwn) {
    struct Case {
        std::string text;
        std::vector<std::size_t> unitLengths;  // as DecodeAt takes them, in order
        std::size_t width;                     // on a terminal
    } cases[] = {
        {"\xE4\xB8", {1, 1}, 2},                // 中 cut short by the end
        {"\xE4\xB8x", {1, 1, 1}, 3},            // ... and by an ASCII byte
        {"\xF0\x9F\x98", {1, 1, 1}, 3},         // 😀 without its last byte
        {"\xF0\x9F\x98\x80\x80", {4, 1}, 3},    // a whole one, then a stray continuation byte
        {"\x80\xBF", {1, 1}, 2},                // continuation bytes alone
        {"\xC3", {1}, 1},                       // é cut short
        {"\xC3\xC3\xA9", {1, 2}, 2},            // a lead byte, then a whole é
        {"\xE0\x80\x80", {1, 1, 1}, 3},         // overlong
        {"\xFE\xFF", {1, 1}, 2},                // never valid
        {"a\xE3\x80", {1, 1, 1}, 3},            // an ideographic space cut short
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> lengths;
        for (std::size_t at = 0; at < c.text.size();) {
            auto unit = utf8::DecodeAt(c.text, at);
            ASSERT_GE(unit.length, 1u);
            lengths.push_back(unit.length);
            at += unit.length;
        }
        EXPECT_EQ(lengths, c.unitLengths) << c.text;
        auto units = static_cast<std::int64_t>(c.unitLengths.size());
        EXPECT_EQ(utf8::CodePointCount(c.text), units) << c.text;
        EXPECT_EQ(utf8::ByteOffsetOfColumn(c.text, units + 1), c.text.size()) << c.text;
        EXPECT_FALSE(utf8::ByteOffsetOfColumn(c.text, units + 2)) << c.text;
        // Lower-casing keeps every invalid byte; the display counts it as one column.
        EXPECT_EQ(utf8::Lower(c.text), c.text) << c.text;
        EXPECT_EQ(utf8::DisplayWidth(c.text), c.width) << c.text;
    }
    // A cut-short sequence is not white space, whatever it would have become.
    EXPECT_EQ(utf8::TrimSpace("\xE3\x80 x \xE3\x80"), "\xE3\x80 x \xE3\x80");
    EXPECT_EQ(utf8::TrimSpace(" \xC2 "), "\xC2");
}

// A reader that takes text a byte at a time knows from the first byte how
// many belong to the character; it must be the length DecodeAt finds.
TEST(Utf8, TheFirstByteSaysHowLongTheSequenceIs) {
    for (char32_t codePoint : {U'A', U'\x7F', U'\x80', U'é', U'\x7FF', U'\x800', U'中', U'\xFFFD', U'\xFFFF',
                               U'\x10000', U'😀', U'\x10FFFF'}) {
        std::string text;
        utf8::AppendCodePoint(text, codePoint);
        SCOPED_TRACE(static_cast<std::uint32_t>(codePoint));
        auto unit = utf8::DecodeAt(text, 0);
        ASSERT_TRUE(unit.valid);
        EXPECT_EQ(utf8::SequenceLength(static_cast<unsigned char>(text[0])), unit.length);
        EXPECT_EQ(unit.length, text.size());
    }
    // Bytes that start no sequence: a continuation byte, the leads of
    // overlong forms, and the leads of code points above U+10FFFF.
    for (unsigned char byte : {0x80, 0xBF, 0xC0, 0xC1, 0xF5, 0xF8, 0xFF})
        EXPECT_EQ(utf8::SequenceLength(byte), 1u) << std::hex << int(byte);
}

}  // namespace
