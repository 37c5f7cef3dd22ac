#include "cli/completion.h"

#include <algorithm>

#include "base/utf8.h"
#include "cli/command_line.h"
#include "cli/commands.h"

namespace {

// The words before the cursor as the tokenizer reads them, and where the last
// one, the word being completed, starts.
struct Words {
    std::vector<std::string> before;  // the complete words in front of it, unquoted
    std::string current;              // the word being completed, unquoted
    std::size_t currentStart = 0;     // its first byte, an opening quote included
    bool quoteOpen = false;           // the cursor stands inside double quotes
};

Words splitBeforeCursor(std::string_view line) {
    auto spans = tokenizeSpans(line);
    Words words;
    words.quoteOpen = spans.quoteOpen;
    words.currentStart = line.size();
    // The word at the cursor is the last token when nothing separates them.
    if (!spans.tokens.empty() && spans.tokens.back().end == line.size()) {
        words.current = std::move(spans.tokens.back().text);
        words.currentStart = spans.tokens.back().begin;
        spans.tokens.pop_back();
    }
    for (auto& token : spans.tokens)
        words.before.push_back(std::move(token.text));
    return words;
}

enum class Offer { Files, Directories };

struct Candidate {
    std::string name;  // as it is typed
    bool isDir = false;
    bool anyCase = false;  // a command name or "all": read in any letter case
};

bool hasPrefix(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

void addFiles(const std::string& word, Offer offer, const CompletionSources& sources,
              std::vector<Candidate>& out) {
    if (!sources.listDir)
        return;
    auto slash = word.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : word.substr(0, slash + 1);
    std::string_view base = std::string_view(word).substr(dir.size());
    for (const auto& entry : sources.listDir(dir, base)) {
        if (!entry.name.starts_with(base))
            continue;
        if (entry.name.starts_with('.') && !base.starts_with('.'))
            continue;  // hidden unless asked for, as in a shell
        if (offer == Offer::Directories && !entry.isDir)
            continue;
        out.push_back({dir + entry.name + (entry.isDir ? "/" : ""), entry.isDir});
    }
}

// What an argument of this kind may be.
void addArguments(Arg kind, const std::string& word, const CompletionSources& sources,
                  std::vector<Candidate>& out) {
    switch (kind) {
    case Arg::None:
    case Arg::Text:
    case Arg::Position:
    case Arg::Length:
    case Arg::Range:
        break;  // nothing that completion can know
    case Arg::Path:
        addFiles(word, Offer::Files, sources, out);
        break;
    case Arg::Directory:
    case Arg::NewPath:
        addFiles(word, Offer::Directories, sources, out);
        break;
    case Arg::OpenBufferOrAll:
        out.push_back({std::string(allWord), false, true});
        [[fallthrough]];
    case Arg::OpenBuffer:
        for (const auto& buffer : sources.buffers)
            out.push_back({buffer});
        break;
    case Arg::WithLog:
        out.push_back({std::string(withLogWord)});
        break;
    }
}

// Every name that may stand where the word is: a command name first, then
// what the command table says the command takes there.
std::vector<Candidate> candidatesFor(const Words& words, const CompletionSources& sources) {
    std::vector<Candidate> candidates;
    if (words.before.empty()) {
        for (const auto& command : Commands())
            candidates.push_back({std::string(command.name), false, true});
        return candidates;
    }
    const CommandEntry* command = FindCommand(utf8::Lower(words.before.front()));
    std::size_t argument = words.before.size() - 1;
    if (command != nullptr && argument < command->args.size())  // an unknown command takes nothing
        addArguments(command->args[argument], words.current, sources, candidates);
    return candidates;
}

// The candidates that the word starts and a command line can hold, sorted, each once.
std::vector<Candidate> matching(std::vector<Candidate> candidates, const std::string& word) {
    const std::string lowerWord = utf8::Lower(word);
    std::vector<Candidate> matches;
    for (auto& candidate : candidates) {
        bool starts = candidate.anyCase ? hasPrefix(utf8::Lower(candidate.name), lowerWord)
                                        : hasPrefix(candidate.name, word);
        if (!starts || !canBeTyped(candidate.name))
            continue;
        bool seen = std::ranges::any_of(matches, [&](const Candidate& m) { return m.name == candidate.name; });
        if (!seen)
            matches.push_back(std::move(candidate));
    }
    std::ranges::sort(matches, {}, &Candidate::name);
    return matches;
}

// The longest run of whole code points (utf8::DecodeAt's units) that every
// match starts with: a match never has a code point of its own cut in two.
std::string commonPrefix(const std::vector<Candidate>& matches) {
    const std::string& first = matches.front().name;
    std::size_t shared = 0;
    while (shared < first.size()) {
        auto unit = utf8::DecodeAt(first, shared);
        auto sameUnit = [&](const Candidate& match) {
            return shared < match.name.size() && utf8::DecodeAt(match.name, shared).length == unit.length &&
                   match.name.compare(shared, unit.length, first, shared, unit.length) == 0;
        };
        if (!std::ranges::all_of(matches, sameUnit))
            break;
        shared += unit.length;
    }
    return first.substr(0, shared);
}

// The one match, quoted as it must be, and the blank that ends it.
void completeWith(const Candidate& only, const Words& words, std::string_view line, std::size_t cursor,
                  Completion& completion) {
    bool quoted = words.quoteOpen || needsQuotes(only.name);
    std::string text = quoted ? "\"" + only.name : only.name;
    if (!only.isDir) {
        if (quoted)
            text += '"';
        // A blank after the cursor already ends the word: one is enough.
        // Before the rest of a word, none splits it.
        if (cursor == line.size())
            text += ' ';
        else if (line[cursor] == ' ' || line[cursor] == '\t')
            completion.stepOverBlank = true;
    }
    completion.replacement = std::move(text);
}

}  // namespace

Completion Complete(std::string_view line, std::size_t cursor, const CompletionSources& sources) {
    cursor = std::min(cursor, line.size());
    auto words = splitBeforeCursor(line.substr(0, cursor));
    const std::string& word = words.current;
    auto matches = matching(candidatesFor(words, sources), word);

    Completion completion;
    completion.wordStart = words.currentStart;
    completion.replacement = std::string(line.substr(words.currentStart, cursor - words.currentStart));
    if (matches.empty())
        return completion;
    completion.matched = true;

    if (matches.size() == 1) {
        completeWith(matches.front(), words, line, cursor, completion);
        return completion;
    }
    std::string prefix = commonPrefix(matches);
    if (prefix.size() > word.size()) {
        bool quoted = words.quoteOpen || needsQuotes(prefix);
        completion.replacement = quoted ? "\"" + prefix : prefix;
        return completion;
    }
    auto slash = word.rfind('/');
    std::size_t shownFrom = slash == std::string::npos ? 0 : slash + 1;
    for (const auto& match : matches)
        completion.choices.push_back(match.name.substr(std::min(shownFrom, match.name.size())));
    return completion;
}

std::string FormatChoices(const std::vector<std::string>& choices, std::size_t width) {
    if (choices.empty())
        return {};
    std::size_t widest = 0;
    for (const auto& choice : choices)
        widest = std::max(widest, utf8::DisplayWidth(choice));
    const std::size_t columnWidth = widest + 2;
    const std::size_t columns = std::max<std::size_t>(1, (width + 2) / columnWidth);
    const std::size_t rows = (choices.size() + columns - 1) / columns;
    std::string out;
    for (std::size_t row = 0; row < rows; ++row) {
        for (std::size_t column = 0; column < columns; ++column) {
            std::size_t index = column * rows + row;
            if (index >= choices.size())
                break;
            const auto& choice = choices[index];
            out += choice;
            bool lastInRow = column + 1 == columns || index + rows >= choices.size();
            if (!lastInRow)
                out.append(columnWidth - utf8::DisplayWidth(choice), ' ');
        }
        out.push_back('\n');
    }
    return out;
}
