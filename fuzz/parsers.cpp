// The tokenizer and the argument parsers against plain reference versions.
//
// The input is one command line. It is tokenized, and every token and the
// whole line go through parseDecimal, parseLineCol and parseRange, whose values
// and messages must match the references below.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "check.h"
#include "cli/command_line.h"

namespace {

// Tokens, formulated apart from the tokenizer's state machine: the line splits
// into words at the blanks and tabs that stand outside quotes, and each word's
// token is the word without its quotes. A word made only of quotes gives the
// empty token. None when a quote is left open.
std::optional<std::vector<std::string>> referenceTokens(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (char c : line) {
        if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        word.push_back(c);
        inWord = true;
    }
    if (quoted)
        return std::nullopt;
    if (inWord)
        words.push_back(word);
    std::vector<std::string> tokens;
    for (const auto& w : words) {
        std::string token;
        for (char c : w)
            if (c != '"')
                token.push_back(c);
        tokens.push_back(token);
    }
    return tokens;
}

// A signed decimal fitting 64 bits, accumulated digit by digit in a wider type.
std::optional<std::int64_t> referenceDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    __int128 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > (static_cast<__int128>(1) << 63))
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > INT64_MAX || value < INT64_MIN)
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// A value or the exact message the user would read.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::string message;
};

// The references below follow the rules as stated, by the number of colons in
// the token, rather than cutting it into parts:
// - a position is two numbers around exactly one colon; else the whole token
//   is named, then the line part, then the column part;
// - a range without a colon is one number (the first and last line); with
//   exactly one colon each side is a number or empty (0: open); with more
//   colons the whole token is named.
Outcome<LineCol> referenceLineCol(std::string_view token) {
    if (std::count(token.begin(), token.end(), ':') != 1)
        return {std::nullopt, fmt::format("位置参数无效: {}", token)};
    auto colon = token.find(':');
    auto before = token.substr(0, colon), after = token.substr(colon + 1);
    auto line = referenceDecimal(before), col = referenceDecimal(after);
    if (!line)
        return {std::nullopt, fmt::format("行号无效: {}", before)};
    if (!col)
        return {std::nullopt, fmt::format("列号无效: {}", after)};
    return {LineCol{*line, *col}, {}};
}

Outcome<LineRange> referenceRange(std::string_view token) {
    switch (std::count(token.begin(), token.end(), ':')) {
    case 0:
        if (auto only = referenceDecimal(token))
            return {LineRange{*only, *only}, {}};
        return {std::nullopt, fmt::format("范围无效: {}", token)};
    case 1:
        break;
    default:
        return {std::nullopt, fmt::format("范围无效: {}", token)};
    }
    auto colon = token.find(':');
    auto before = token.substr(0, colon), after = token.substr(colon + 1);
    auto start = before.empty() ? std::optional<std::int64_t>(0) : referenceDecimal(before);
    auto end = after.empty() ? std::optional<std::int64_t>(0) : referenceDecimal(after);
    if (!start)
        return {std::nullopt, fmt::format("起始行无效: {}", before)};
    if (!end)
        return {std::nullopt, fmt::format("结束行无效: {}", after)};
    return {LineRange{*start, *end}, {}};
}

void checkNumbers(std::string_view text) {
    auto got = parseDecimal(text);
    auto want = referenceDecimal(text);
    FUZZ_CHECK(got == want, "parseDecimal ", fuzzcheck::Quote(text));
    if (got)  // what the number prints as reads back as the same number
        FUZZ_CHECK(parseDecimal(fmt::format("{}", *got)) == got, "parseDecimal round trip ",
                   fuzzcheck::Quote(text));

    auto pos = parseLineCol(text);
    auto wantPos = referenceLineCol(text);
    FUZZ_CHECK(pos.has_value() == wantPos.value.has_value(), "parseLineCol ", fuzzcheck::Quote(text));
    if (pos)
        FUZZ_CHECK(pos->line == wantPos.value->line && pos->col == wantPos.value->col, "parseLineCol ",
                   fuzzcheck::Quote(text));
    else
        FUZZ_CHECK(pos.error().message == wantPos.message && pos.error().kind == ErrorKind::Plain,
                   "parseLineCol message ", pos.error().message, " for ", fuzzcheck::Quote(text));

    if (pos) {  // a position printed back reads as the same position
        auto again = parseLineCol(fmt::format("{}:{}", pos->line, pos->col));
        FUZZ_CHECK(again && again->line == pos->line && again->col == pos->col, "parseLineCol round trip ",
                   fuzzcheck::Quote(text));
    }

    auto range = parseRange(text);
    auto wantRange = referenceRange(text);
    FUZZ_CHECK(range.has_value() == wantRange.value.has_value(), "parseRange ", fuzzcheck::Quote(text));
    if (range)
        FUZZ_CHECK(range->start == wantRange.value->start && range->end == wantRange.value->end,
                   "parseRange ", fuzzcheck::Quote(text));
    else
        FUZZ_CHECK(range.error().message == wantRange.message && range.error().kind == ErrorKind::Plain,
                   "parseRange message ", range.error().message, " for ", fuzzcheck::Quote(text));
    if (range) {  // a range printed back with its colon reads as the same range
        auto again = parseRange(fmt::format("{}:{}", range->start, range->end));
        FUZZ_CHECK(again && again->start == range->start && again->end == range->end, "parseRange round trip ",
                   fuzzcheck::Quote(text));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);

    auto tokens = tokenize(line);
    auto want = referenceTokens(line);
    FUZZ_CHECK(tokens.has_value() == want.has_value(), "tokenize ", fuzzcheck::Quote(line));
    if (!tokens) {
        FUZZ_CHECK(tokens.error().message == "缺少匹配的引号", "tokenize message ", tokens.error().message);
    } else {
        FUZZ_CHECK(*tokens == *want, "tokenize ", fuzzcheck::Quote(line), " gave ", fuzzcheck::Quote(*tokens),
                   " want ", fuzzcheck::Quote(*want));
        // No token holds a quote, so each one quoted on its own reads back the same.
        std::string requoted;
        for (const auto& token : *tokens) {
            FUZZ_CHECK(token.find('"') == std::string::npos, "quote in token ", fuzzcheck::Quote(token));
            requoted += (requoted.empty() ? "\"" : " \"") + token + "\"";
        }
        auto again = tokenize(requoted);
        FUZZ_CHECK(again && *again == *tokens, "requoted ", fuzzcheck::Quote(requoted));
        for (const auto& token : *tokens)
            checkNumbers(token);
    }

    checkNumbers(line);
    return 0;
}
