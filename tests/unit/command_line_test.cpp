// The tokenizer and the argument parsers.
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Blanks and tabs separate tokens, and nothing else does: \r, \f and raw bytes such as NUL stay
// inside a token. A quoted part joins the text touching it, as in ab"c d"e giving "abc de". Empty
// quotes make an empty token only when nothing else touches them, so x"" gives just x. A backslash
// escapes nothing.
TEST(Tokenize, SplitsAndGroups) {
    struct Case {
        std::string line;
        std::vector<std::string> tokens;
    } cases[] = {
        {"load a.txt", {"load", "a.txt"}},
        {"insert 1:1 \"a b\"", {"insert", "1:1", "a b"}},
        {"append \"\"", {"append", ""}},
        {"x \"\" y", {"x", "", "y"}},
        {"\"\" \"\"", {"", ""}},
        {"ab\"c d\"e", {"abc de"}},
        {"x\"\"", {"x"}},
        {"\"\"x", {"x"}},
        {"\" \"", {" "}},
        {"a  \t \tb", {"a", "b"}},
        {"say \"a\tb\"", {"say", "a\tb"}},
        {"say \"a\\\" b", {"say", "a\\", "b"}},
        {"", {}},
        {"a\rb\fc", {"a\rb\fc"}},
        {std::string("中文 \xFF\x00z", 10), {"中文", std::string("\xFF\x00z", 3)}},
        {"\"\"\"\"", {""}},
    };
    // ASSERT stops the case before *tokens is read from a failed result, and the streamed line
    // names the failing case.
    for (const auto& c : cases) {
        auto tokens = tokenize(c.line);
        ASSERT_TRUE(tokens) << c.line;
        EXPECT_EQ(*tokens, c.tokens) << c.line;
    }
}

// Each line leaves one quote unclosed; in the third, the quotes around b match and the one before
// c does not. Every such line gets the same single message.
TEST(Tokenize, RefusesAnUnmatchedQuote) {
    for (const char* line : {"say \"x", "\"", "a \"b\" \"c"}) {
        auto tokens = tokenize(line);
        ASSERT_FALSE(tokens) << line;
        EXPECT_EQ(tokens.error().message, "缺少匹配的引号");
    }
}

// Completion reads a line being typed with the same tokenizer: each token's
// byte range, quotes included, and a quote still open at the end.
TEST(Tokenize, GivesEachTokensPlace) {
    // begin and end are byte offsets, with end exclusive, and they include the quotes. So in ab"c
    // d"e\tf the first token spans 0 to 8, and the tab at 8 is left outside it.
    struct Place {
        std::string text;
        std::size_t begin;
        std::size_t end;
    };
    struct Case {
        std::string line;
        std::vector<Place> tokens;
        bool quoteOpen;
    } cases[] = {
        {"load a.txt", {{"load", 0, 4}, {"a.txt", 5, 10}}, false},
        {"  x \"\" y ", {{"x", 2, 3}, {"", 4, 6}, {"y", 7, 8}}, false},
        {"ab\"c d\"e\tf", {{"abc de", 0, 8}, {"f", 9, 10}}, false},
        {"load \"my n", {{"load", 0, 4}, {"my n", 5, 10}}, true},
        {"say \"", {{"say", 0, 3}, {"", 4, 5}}, true},
        {"a ", {{"a", 0, 1}}, false},
    };
    // quoteOpen is checked before the size, so it is still reported when the counts differ; the
    // ASSERT on size keeps the loop from indexing past the shorter list.
    for (const auto& c : cases) {
        auto spans = tokenizeSpans(c.line);
        EXPECT_EQ(spans.quoteOpen, c.quoteOpen) << c.line;
        ASSERT_EQ(spans.tokens.size(), c.tokens.size()) << c.line;
        for (std::size_t i = 0; i < c.tokens.size(); ++i) {
            EXPECT_EQ(spans.tokens[i].text, c.tokens[i].text) << c.line << " #" << i;
            EXPECT_EQ(spans.tokens[i].begin, c.tokens[i].begin) << c.line << " #" << i;
            EXPECT_EQ(spans.tokens[i].end, c.tokens[i].end) << c.line << " #" << i;
        }
    }
}

// One optional sign, then ASCII digits only, with leading zeros allowed. The whole int64 range is
// accepted, so -9223372036854775808 parses while 9223372036854775808 fails.
TEST(ParseDecimal, AcceptsOnlySignedAsciiDigitsInRange) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"0", 0},
        {"007", 7},
        {"+3", 3},
        {"-7", -7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"12345678901234567890", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1_000", std::nullopt},
        {"0x10", std::nullopt},
        {"１", std::nullopt},  // full-width digit
        {"٣", std::nullopt},  // Arabic-Indic digit
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseDecimal(c.text), c.value) << c.text;
}

// Exactly one colon is required. Any other count gets the whole-position message with the full
// token, and otherwise the failing side is named with its own text. The parser itself accepts zero
// and negative values.
TEST(ParseLineCol, ReadsPositionsAndNamesTheBadPart) {
    struct Case {
        const char* token;
        std::int64_t line, col;
        const char* error;  // empty when the token parses
    } cases[] = {
        {"3:7", 3, 7, ""},
        {"+3:-7", 3, -7, ""},
        {"0:0", 0, 0, ""},
        {"3", 0, 0, "位置参数无效: 3"},
        {"3:4:5", 0, 0, "位置参数无效: 3:4:5"},
        {"", 0, 0, "位置参数无效: "},
        {":5", 0, 0, "行号无效: "},
        {"x:5", 0, 0, "行号无效: x"},
        {"3:", 0, 0, "列号无效: "},
        {"3:y", 0, 0, "列号无效: y"},
        {"12345678901234567890:1", 0, 0, "行号无效: 12345678901234567890"},
    };
    for (const auto& c : cases) {
        auto pos = parseLineCol(c.token);
        if (*c.error == '\0') {
            ASSERT_TRUE(pos) << c.token;
            EXPECT_EQ(pos->line, c.line) << c.token;
            EXPECT_EQ(pos->col, c.col) << c.token;
        } else {
            ASSERT_FALSE(pos) << c.token;
            EXPECT_EQ(pos.error().message, c.error);
        }
    }
}

// A bare number is both start and end, and an empty side comes back as 0. Start and end are not
// compared, so 7:3 parses. A token with no colon that is not a number gets the whole-range
// message.
TEST(ParseRange, ReadsRangesAndNamesTheBadPart) {
    struct Case {
        const char* token;
        std::int64_t start, end;
        const char* error;
    } cases[] = {
        {"5", 5, 5, ""},
        {"-2", -2, -2, ""},
        {"3:", 3, 0, ""},
        {":4", 0, 4, ""},
        {":", 0, 0, ""},
        {"3:0", 3, 0, ""},
        {"7:3", 7, 3, ""},
        {"1:2:3", 0, 0, "范围无效: 1:2:3"},
        {"", 0, 0, "范围无效: "},
        {"x", 0, 0, "范围无效: x"},
        {"x:3", 0, 0, "起始行无效: x"},
        {"3:y", 0, 0, "结束行无效: y"},
    };
    for (const auto& c : cases) {
        auto range = parseRange(c.token);
        if (*c.error == '\0') {
            ASSERT_TRUE(range) << c.token;
            EXPECT_EQ(range->start, c.start) << c.token;
            EXPECT_EQ(range->end, c.end) << c.token;
        } else {
            ASSERT_FALSE(range) << c.token;
            EXPECT_EQ(range.error().message, c.error);
        }
    }
}

}  // namespace
