/*
 * Splits a command line into tokens with their byte spans and parses the numeric arguments that
 * commands take. tokenize wraps tokenizeSpans, failing on an unclosed quote and dropping the
 * spans, while needsQuotes and canBeTyped tell completion whether a word survives that splitting.
 * parseLineCol and parseRange both cut a token at every colon and then require exactly two parts.
 */
#include "cli/command_line.h"


#include <fmt/format.h>

#include "base/utf8.h"

// --- Tokens ---

namespace {

// The only characters that separate tokens; other white space inside a line
// is part of its token.
bool separates(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

std::string_view trimLine(std::string_view line) {
    return utf8::TrimSpace(line);
}

TokenSpans tokenizeSpans(std::string_view line) {
    TokenSpans spans;
    TokenSpan token;
    bool inToken = false;
    bool inQuotes = false;
    bool tokenReady = false;  // an empty pair of quotes stands as a token of its own
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Outside quotes a blank or tab ends the token, which is kept only if it has text or came
        // from an empty quote pair, so runs of separators add nothing; inside quotes it is plain
        // text.
        if (separates(c) && !inQuotes) {
            if (!token.text.empty() || tokenReady) {
                token.end = i;
                spans.tokens.push_back(std::move(token));
                token = TokenSpan();
                tokenReady = false;
            }
            inToken = false;
            continue;
        }
        if (!inToken) {
            inToken = true;
            token.begin = i;
        }
        // Quotes toggle grouping and are never stored, even in mid-token: a"b c"d is one token, ab
        // cd. Closing a pair while the text is still empty makes "" an empty token.
        if (c == '"') {
            if (inQuotes && token.text.empty())
                tokenReady = true;
            inQuotes = !inQuotes;
        } else {
            token.text.push_back(c);
            tokenReady = false;
        }
    }
    spans.quoteOpen = inQuotes;
    // An unclosed quote still yields its token, even an empty one after a lone quote, so
    // completion sees the word being typed.
    if (!token.text.empty() || tokenReady || inQuotes) {
        token.end = line.size();
        spans.tokens.push_back(std::move(token));
    }
    return spans;
}

Result<Args> tokenize(std::string_view line) {
    auto spans = tokenizeSpans(line);
    if (spans.quoteOpen)
        return Fail("缺少匹配的引号");
    Args tokens;
    tokens.reserve(spans.tokens.size());
    for (auto& token : spans.tokens)
        tokens.push_back(std::move(token.text));
    return tokens;
}

bool needsQuotes(std::string_view word) {
    if (word.empty())
        return true;  // only a pair of quotes makes an empty token
    for (char c : word)
        if (separates(c))
            return true;
    // Catches other white space at either end, which trimLine would strip.
    return trimLine(word).size() != word.size();
}

bool canBeTyped(std::string_view word) {
    return word.find_first_of("\"\n\r") == std::string_view::npos;
}

// --- Numbers, positions and ranges ---

namespace {

// Never empty: "" gives one empty part, ":" gives two, "1:2:3" gives three.
std::vector<std::string_view> splitAtColons(std::string_view token) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto colon = token.find(':', start);
        if (colon == std::string_view::npos) {
            parts.push_back(token.substr(start));
            return parts;
        }
        parts.push_back(token.substr(start, colon - start));
        start = colon + 1;
    }
}

}  // namespace

Result<LineCol> parseLineCol(std::string_view token) {
    auto parts = splitAtColons(token);
    if (parts.size() != 2)
        return Fail(fmt::format("位置参数无效: {}", token));
    auto line = parseDecimal(parts[0]);
    if (!line)
        return Fail(fmt::format("行号无效: {}", parts[0]));
    auto col = parseDecimal(parts[1]);
    if (!col)
        return Fail(fmt::format("列号无效: {}", parts[1]));
    return LineCol{*line, *col};
}

Result<LineRange> parseRange(std::string_view token) {
    if (token.find(':') == std::string_view::npos) {
        auto single = parseDecimal(token);
        if (!single)
            return Fail(fmt::format("范围无效: {}", token));
        return LineRange{*single, *single};
    }
    auto parts = splitAtColons(token);
    if (parts.size() != 2)
        return Fail(fmt::format("范围无效: {}", token));
    // Left-out sides stay 0: "5:" gives {5, 0}, ":9" gives {0, 9} and ":" gives {0, 0}.
    LineRange range{0, 0};
    if (!parts[0].empty()) {
        auto start = parseDecimal(parts[0]);
        if (!start)
            return Fail(fmt::format("起始行无效: {}", parts[0]));
        range.start = *start;
    }
    if (!parts[1].empty()) {
        auto end = parseDecimal(parts[1]);
        if (!end)
            return Fail(fmt::format("结束行无效: {}", parts[1]));
        range.end = *end;
    }
    return range;
}
