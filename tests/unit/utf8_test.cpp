#include "base/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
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
        // Each byte that is not part of valid UTF-8 is shown as its value:
        // some terminals read a lone 0x9B as CSI.
        {"\x9b[31m\xff", "\\x9B[31m\\xFF"},
        {"a\xe9" "b", "a\\xE9b"},                       // Latin-1 é
        {"\xc2", "\\xC2"},                              // a lead byte at the end
        {"\xe4\xb8" "x\xe4\xb8\xad", "\\xE4\\xB8x中"},     // 中 cut short, then whole
        {"\xc0\xaf\xed\xa0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},  // overlong, a surrogate half
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},     // above U+10FFFF
        {"\xc2\u0085\x1b", "\\xC2<U+0085>^["},         // beside the other forms
        // Valid characters of every length stay, whatever bytes they hold.
        {"\u00e9\u0800\uffff\U0001F600\U0010FFFF", "\u00e9\u0800\uffff\U0001F600\U0010FFFF"},
        {"\\x9B", "\\x9B"},                             // typed as text, it is text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::ShowControls(c.text), c.shown) << c.text;
        EXPECT_EQ(utf8::ShowsAsItIs(c.text), c.text == c.shown) << c.text;
    }
}

// Long text goes out in pieces, each shown on its own: a cut never splits a
// character, so the pieces show together as the whole text does.
TEST(Utf8, TextCutAfterItsWholeUnitsShowsAsTheWhole) {
    const std::string texts[] = {
        "plain", "中文字", "e\u0301\U0001F600\U0010FFFF", "\u0085\u009b[1m", "\xe4\xb8" "x\xe4\xb8\xad",
        "\xc0\xaf\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80\x80\x80\x80\x80", "a\xc2", "\xf0\x9f\x98",
    };
    for (const auto& text : texts) {
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << text << " cut at " << cut);
            const auto kept = utf8::WholeUnitsLength(std::string_view(text).substr(0, cut));
            ASSERT_LE(kept, cut);
            EXPECT_LE(cut - kept, 3u);
            EXPECT_EQ(utf8::ShowControls(text.substr(0, kept)) + utf8::ShowControls(text.substr(kept)),
                      utf8::ShowControls(text));
        }
    }
    // Only what is cut short is held back.
    EXPECT_EQ(utf8::WholeUnitsLength("ab\xe4\xb8"), 2u);
    EXPECT_EQ(utf8::WholeUnitsLength("ab\xe4\xb8\xad"), 5u);
    EXPECT_EQ(utf8::WholeUnitsLength("ab\xb8\xad"), 4u);
}

// Grapheme clusters: each case's text and the bytes of each cluster, in order.
TEST(Utf8, SplitsTextIntoTheCharactersAPersonSees) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::size_t> clusterLengths;
    } cases[] = {
        {"ASCII", "ab", {1, 1}},
        {"CR LF is one", "a\r\nb", {1, 2, 1}},
        {"a letter and its combining marks", "e\u0301\u0323x", {5, 1}},
        {"a woman and a laptop joined by ZWJ", "\U0001F469\u200D\U0001F4BBx", {11, 1}},
        {"a family of four", "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", {25}},
        {"two flags, each two regional indicators", "\U0001F1E8\U0001F1F3\U0001F1FA\U0001F1F8", {8, 8}},
        {"an odd regional indicator", "\U0001F1E8\U0001F1F3\U0001F1FA", {8, 4}},
        {"a Hangul syllable written as jamo", "\u1100\u1161\u11A8\u1100\u1161", {9, 6}},
        {"an emoji with a skin tone and VS16", "\U0001F44D\U0001F3FD\u263A\uFE0F", {8, 6}},
        {"wide characters", "中文", {3, 3}},
        {"a combining mark alone at the start", "\u0301a", {2, 1}},
        {"control characters stand alone", "\t\u0301\x1b", {1, 2, 1}},
        {"an invalid byte before a combining mark", "\xff\u0301", {1, 2}},
        {"invalid bytes, then a mark that has no letter", "e\xcc\xe9\u0301", {1, 1, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::size_t> lengths;
        std::vector<std::size_t> boundaries{0};
        for (std::size_t at = 0; at < c.text.size();) {
            std::size_t end = utf8::ClusterEnd(c.text, at);
            ASSERT_GT(end, at);
            lengths.push_back(end - at);
            boundaries.push_back(end);
            at = end;
        }
        EXPECT_EQ(lengths, c.clusterLengths);
        // From any byte, the boundaries on either side are the clusters' own.
        for (std::size_t at = 0; at <= c.text.size(); ++at) {
            auto next = std::upper_bound(boundaries.begin(), boundaries.end(), at);
            EXPECT_EQ(utf8::NextClusterBoundary(c.text, at), next == boundaries.end() ? c.text.size() : *next)
                << "after " << at;
            auto previous = std::lower_bound(boundaries.begin(), boundaries.end(), at);
            EXPECT_EQ(utf8::PreviousClusterBoundary(c.text, at), at == 0 ? 0 : *(previous - 1)) << "before " << at;
        }
    }
}

TEST(Utf8, MeasuresAClusterAsATerminalDrawsIt) {
    struct Case {
        std::string cluster;
        std::size_t width;
    } cases[] = {
        {"a", 1},
        {"e\u0301\u0323", 1},
        {"中", 2},
        {"\U0001F1E8\U0001F1F3", 2},
        {"\u263A", 1},
        {"\u263A\uFE0F", 2},                      // asked to be drawn as an emoji
        {"\U0001F600\uFE0F", 2},
        {"\U0001F469\u200D\U0001F4BB", 4},          // as most terminals draw it: two pictures
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8::ClusterWidth(c.cluster), c.width) << c.cluster;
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
