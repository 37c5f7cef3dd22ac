// Tab completion over a made-up directory tree and set of open buffers.
#include "cli/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cli/command_line.h"

namespace {

// The base directory holds notes.txt, "my notes.txt", "my list.txt", 'quote'.txt,
// a"b.txt (which no command line can name), a .hidden file and the
// directories docs/ and "my dir/"; docs/ holds 中文.txt and sub/.
CompletionSources sources() {
    CompletionSources sources;
    sources.buffers = {"notes.txt", "unsaved.txt", "/elsewhere/a b.txt"};
    sources.listDir = [](const std::string& dir, std::string_view) {
        static const std::map<std::string, std::vector<fileio::DirEntry>> tree = {
            {"",
             {{"notes.txt", false},
              {"my notes.txt", false},
              {"my list.txt", false},
              {"'quote'.txt", false},
              {"a\"b.txt", false},
              {".hidden", false},
              {"docs", true},
              {"my dir", true}}},
            {"docs/", {{"中文.txt", false}, {"sub", true}}},
            {"/", {{"etc", true}, {"tmp", true}}},
        };
        auto found = tree.find(dir);
        return found == tree.end() ? std::vector<fileio::DirEntry>() : found->second;
    };
    return sources;
}

TEST(Completion, CompletesTheWordBeforeTheCursor) {
    struct Case {
        std::string line;  // the cursor stands at the end
        std::string replacement;
        std::size_t wordStart;
    } cases[] = {
        // Command names, in any letter case, followed by a blank.
        {"ed", "edit", 0},  // edit and editor-list
        {"ex", "exit ", 0},
        {"  EDITOR", "editor-list ", 2},
        {"log-s", "log-show ", 0},
        {"log", "log-", 0},
        // File names after a command that takes a path.
        {"load no", "notes.txt ", 5},
        {"LOAD no", "notes.txt ", 5},
        {"load my", "\"my ", 5},  // the part they share has a blank: quoted, left open
        {"load \"my n", "\"my notes.txt\" ", 5},
        {"load my\" \"n", "\"my notes.txt\" ", 5},
        {"load \"my d", "\"my dir/", 5},  // a directory: no closing quote, no blank
        {"load 'q", "'quote'.txt ", 5},  // the tokenizer splits at blanks and tabs only
        {"load d", "docs/", 5},
        {"load docs/中", "docs/中文.txt ", 5},
        {"log-on docs/s", "docs/sub/", 7},
        {"load /t", "/tmp/", 5},
        {"load .h", ".hidden ", 5},
        // Only directories after dir-tree, and after init (whose file must not
        // exist yet) to walk into one.
        {"dir-tree m", "\"my dir/", 9},
        {"init m", "\"my dir/", 5},
        {"init d", "docs/", 5},
        {"init docs/s", "docs/sub/", 5},
        // Only the open buffers (also unsaved ones) after edit, close and save.
        {"edit un", "unsaved.txt ", 5},
        {"edit no", "notes.txt ", 5},
        {"close \"/else", "\"/elsewhere/a b.txt\" ", 6},
        {"close /else", "\"/elsewhere/a b.txt\" ", 6},
        {"save AL", "all ", 5},
        {"save a", "all ", 5},  // a"b.txt cannot be typed
        // The key word of init.
        {"init new.txt w", "with-log ", 13},
        {"init new.txt ", "with-log ", 13},
    };
    auto from = sources();
    for (const auto& c : cases) {
        auto completion = Complete(c.line, c.line.size(), from);
        EXPECT_TRUE(completion.matched) << c.line;
        EXPECT_EQ(completion.replacement, c.replacement) << c.line;
        EXPECT_EQ(completion.wordStart, c.wordStart) << c.line;
        EXPECT_TRUE(completion.choices.empty()) << c.line;
    }
}

TEST(Completion, ListsTheChoicesWhenNothingCanBeAdded) {
    struct Case {
        std::string line;
        std::vector<std::string> choices;
    } cases[] = {
        {"lo", {"load", "log-off", "log-on", "log-show"}},
        {"load \"my ", {"my dir/", "my list.txt", "my notes.txt"}},
        {"load docs/", {"sub/", "中文.txt"}},
        {"save ", {"all", "notes.txt", "unsaved.txt", "/elsewhere/a b.txt"}},
        {"edit ", {"notes.txt", "unsaved.txt", "/elsewhere/a b.txt"}},
        {"init ", {"docs/", "my dir/"}},
    };
    auto from = sources();
    for (auto& c : cases) {
        auto completion = Complete(c.line, c.line.size(), from);
        std::ranges::sort(c.choices);
        EXPECT_EQ(completion.choices, c.choices) << c.line;
        EXPECT_EQ(completion.replacement, c.line.substr(completion.wordStart)) << c.line;
    }
}

TEST(Completion, OffersNothingWhereNoNameFits) {
    auto from = sources();
    // A file that is not open is no buffer; init refuses a file that exists.
    for (std::string line : {"zz", "load zz", "append no", "show 1", "init a b c", "load a\"b", "edit notes.txt x",
                             "unknown no", "edit my", "close docs/", "save 'q", "init no", "init my n",
                             "dir-tree no"}) {
        auto completion = Complete(line, line.size(), from);
        EXPECT_FALSE(completion.matched) << line;
        EXPECT_TRUE(completion.choices.empty()) << line;
    }
}

TEST(Completion, CompletesTheWordBeforeTheCursorInTheMiddleOfTheLine) {
    struct Case {
        std::string line;
        std::size_t cursor;
        std::string replacement;
        std::size_t wordStart;
        bool stepOverBlank;  // the blank already after the cursor ends the word
    } cases[] = {
        {"load no trailing words", 7, "notes.txt", 5, true},
        {"sh 1:3", 2, "show", 0, true},
        {"sh\t1:3", 2, "show", 0, true},
        {"load \"my n other", 10, "\"my notes.txt\"", 5, true},
        // In the middle of a word: the part before the cursor is completed,
        // and no blank splits the word.
        {"exx", 2, "exit", 0, false},
        // A directory takes no blank either way.
        {"load d x", 6, "docs/", 5, false},
    };
    auto from = sources();
    for (const auto& c : cases) {
        auto completion = Complete(c.line, c.cursor, from);
        EXPECT_TRUE(completion.matched) << c.line;
        EXPECT_EQ(completion.replacement, c.replacement) << c.line;
        EXPECT_EQ(completion.wordStart, c.wordStart) << c.line;
        EXPECT_EQ(completion.stepOverBlank, c.stepOverBlank) << c.line;
    }
}

// Sources that offer these names in the base directory.
CompletionSources offering(std::vector<std::string> names) {
    CompletionSources sources;
    sources.listDir = [names](const std::string& dir, std::string_view) {
        std::vector<fileio::DirEntry> entries;
        if (dir.empty())
            for (const auto& name : names)
                entries.push_back({name, false});
        return entries;
    };
    return sources;
}

// Whatever a name holds, the completed line gives the command that very name
// once it is trimmed and tokenized as a command line is; quotes only where
// they are needed for that.
TEST(Completion, QuotesANameAsTheCommandLineReadsIt) {
    struct Case {
        std::string name;
        bool quoted;
    } cases[] = {
        {"plain.txt", false},
        {"a b.txt", true},
        {"a\tb.txt", true},
        {"'single'.txt", false},
        {"back\\slash", false},
        {"中文\u3000名.txt", false},    // an ideographic space inside is no separator
        {"trailing\u3000", true},       // but at the end of the line it would be trimmed off
        {"\u00A0leading.txt", true},
        {"form\ffeed", false},
    };
    for (const auto& c : cases) {
        std::string line = "load " + c.name.substr(0, 1);
        auto completion = Complete(line, line.size(), offering({c.name}));
        ASSERT_TRUE(completion.matched) << c.name;
        EXPECT_EQ(completion.replacement.starts_with('"'), c.quoted) << c.name;
        std::string completed = line.substr(0, completion.wordStart) + completion.replacement;
        auto tokens = tokenize(trimLine(completed));
        ASSERT_TRUE(tokens) << completed;
        EXPECT_EQ(*tokens, (Args{"load", c.name})) << completed;
    }
}

// Several matches complete to what they share, and never to part of a code
// point: a byte that is no valid UTF-8 is a whole unit of its own.
TEST(Completion, CompletesWhatTheMatchesShareByWholeCodePoints) {
    struct Case {
        std::vector<std::string> names;
        std::string line;
        std::string replacement;  // the word as it was when nothing could be added
    } cases[] = {
        {{"x中.txt", "x丫.txt"}, "load ", "x"},  // 中 and 丫 share their first two bytes
        {{"x中.txt", "x丫.txt"}, "load x", "x"},
        {{"ab中1", "ab中2"}, "load a", "ab中"},
        {{"a\xFF" "1", "a\xFF" "2"}, "load a", "a\xFF"},
        {{"b\xE4\xB8", "b中"}, "load b", "b"},  // the first bytes of 中, cut short
    };
    for (const auto& c : cases) {
        auto completion = Complete(c.line, c.line.size(), offering(c.names));
        EXPECT_TRUE(completion.matched) << c.line;
        EXPECT_EQ(completion.replacement, c.replacement) << c.line;
    }
}

TEST(Completion, LaysChoicesOutInColumnsByDisplayWidth) {
    // Wide characters take two columns each: 中文 is as wide as "abcd".
    std::vector<std::string> choices = {"a", "bb", "中文", "d", "e"};
    // Widest 4 + 2 between columns; 20 columns fit three of them (4+2+4+2+4).
    EXPECT_EQ(FormatChoices(choices, 20),
              "a     中文  e\n"
              "bb    d\n");
    EXPECT_EQ(FormatChoices(choices, 3), "a\nbb\n中文\nd\ne\n");
    EXPECT_EQ(FormatChoices({}, 80), "");
}

}  // namespace
