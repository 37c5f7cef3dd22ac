// A command line as the editor reads it: split into tokens, and the numbers,
// positions and ranges that the commands take as arguments. Completion reads a
// line being typed by the same rules, so that what it offers is what a command
// will be given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal.h"
#include "base/error.h"

using Args = std::vector<std::string>;

// The line without the white space at both ends (blanks, tabs and every other
// Unicode space): what is split into tokens, and what a command event records.
std::string_view trimLine(std::string_view line);

// Splits a command line at blanks and tabs; double quotes group, and are never
// part of a token. Fails with "缺少匹配的引号".
Result<Args> tokenize(std::string_view line);

// A token and where it stands in the line: [begin, end) in bytes, its quotes included.
struct TokenSpan {
    std::string text;
    std::size_t begin = 0;
    std::size_t end = 0;
};
struct TokenSpans {
    std::vector<TokenSpan> tokens;
    bool quoteOpen = false;  // the line ends inside quotes; the last token runs to its end
};
// The tokens of tokenize with their places; a line that ends inside quotes is
// no failure here (a line being typed often does).
TokenSpans tokenizeSpans(std::string_view line);

// Whether a word reaches a command whole only inside double quotes: it holds a
// blank or a tab, where the tokenizer would split it, or starts or ends with
// white space, which trimLine takes off. An empty word needs them too.
bool needsQuotes(std::string_view word);

// Whether any command line can give a command this word: there is no escape
// for a double quote, and a line ends at its line feed (with the carriage
// returns before it).
bool canBeTyped(std::string_view word);

struct LineCol {
    std::int64_t line;
    std::int64_t col;
};
// "line:col". Fails with "位置参数无效: {}", "行号无效: {}" or "列号无效: {}".
Result<LineCol> parseLineCol(std::string_view token);

struct LineRange {
    std::int64_t start;  // 0 when left out
    std::int64_t end;    // 0 when left out
};
// "n", "start:end", "start:", ":end" or ":". Fails with "范围无效: {}",
// "起始行无效: {}" or "结束行无效: {}".
Result<LineRange> parseRange(std::string_view token);
