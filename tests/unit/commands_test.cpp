// The command table, and the README's and the manual page's command tables
// checked against it: every command there, and each shown in the forms the
// table's usage allows.
#include "cli/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/file_read.h"

namespace {

using Forms = std::map<std::string, std::set<std::string>>;  // command name -> its forms, expanded

std::vector<std::string> splitAt(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1)
        parts.emplace_back(text.substr(start, at - start));
    parts.emplace_back(text.substr(start));
    return parts;
}

// Every way of writing a usage form out, in one notation: "save [file|all]"
// gives "save", "save file" and "save all"; "load <file>" gives "load file".
std::set<std::string> expand(std::string_view form) {
    std::set<std::string> lines = {""};
    for (std::string word : splitAt(form, ' ')) {
        if (word.empty())
            continue;
        std::erase(word, '<');
        std::erase(word, '>');
        std::vector<std::string> choices = {word};
        if (word.starts_with('[') && word.ends_with(']')) {
            choices = splitAt(std::string_view(word).substr(1, word.size() - 2), '|');
            choices.emplace_back();
        }
        std::set<std::string> longer;
        for (const auto& line : lines)
            for (const auto& choice : choices)
                longer.insert(choice.empty() ? line : line.empty() ? choice : line + " " + choice);
        lines = std::move(longer);
    }
    return lines;
}

void addForm(Forms& forms, std::string_view form) {
    auto name = splitAt(form, ' ').front();
    auto expanded = expand(form);
    forms[name].insert(expanded.begin(), expanded.end());
}

Forms tableForms() {
    Forms forms;
    for (const auto& command : Commands()) {
        EXPECT_TRUE(command.usage.starts_with("用法: ")) << command.usage;
        addForm(forms, command.usage.substr(std::string_view("用法: ").size()));
    }
    return forms;
}

std::string readDocument(const std::string& relative) {
    auto text = fileio::ReadFile(std::string(LINED_SOURCE_DIR) + "/" + relative);
    EXPECT_TRUE(text) << relative;
    return text.value_or("");
}

// The first cells of the README's table of commands: `load <file>`, or
// `save`, `save <file>`, `save all`.
Forms readmeForms(const std::string& readme) {
    Forms forms;
    std::istringstream lines(readme);
    bool inTable = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "| Command | What it does |") {
            inTable = true;
            continue;
        }
        if (!inTable || line.starts_with("|---"))
            continue;
        if (!line.starts_with("| "))
            break;
        std::string cell = line.substr(2, line.find(" |", 2) - 2);
        for (std::size_t open; (open = cell.find('`')) != std::string::npos;) {
            std::size_t close = cell.find('`', open + 1);
            addForm(forms, cell.substr(open + 1, close - open - 1));
            cell.erase(0, close + 1);
        }
    }
    return forms;
}

// A manual page's line in the words it shows: a font macro's arguments (joined
// with blanks for .B and .I, run together for the alternating ones such as
// .BI), without the font changes, with \- as - and \(dq as ".
std::string roffText(const std::string& line) {
    std::size_t blank = line.find(' ');
    std::string macro = line.substr(0, blank);
    std::vector<std::string> arguments;
    for (std::size_t i = blank; i < line.size();) {
        if (line[i] == ' ') {
            ++i;
        } else if (line[i] == '"') {
            std::size_t end = line.find('"', i + 1);
            arguments.push_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            std::size_t end = std::min(line.find(' ', i), line.size());
            arguments.push_back(line.substr(i, end - i));
            i = end;
        }
    }
    std::string text;
    for (const auto& argument : arguments)
        text += (macro.size() == 3 || text.empty() ? "" : " ") + argument;
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\\f") == 0) {
            i += 2;  // \fB, \fI, \fR, \fP: a font, not a word
        } else if (text.compare(i, 2, "\\-") == 0) {
            shown += '-';
            i += 1;
        } else if (text.compare(i, 4, "\\(dq") == 0) {
            shown += '"';
            i += 3;
        } else {
            shown += text[i];
        }
    }
    return shown;
}

// The tag of each entry (.TP) of the manual page's section Commands.
Forms manualForms(const std::string& page) {
    Forms forms;
    std::istringstream lines(page);
    bool inSection = false;
    bool tagNext = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(".SS") || line.starts_with(".SH")) {
            inSection = line == ".SS Commands";
            continue;
        }
        if (!inSection)
            continue;
        if (tagNext)
            addForm(forms, roffText(line));
        tagNext = line == ".TP";
    }
    return forms;
}

// Command by command, so that a failure names the one out of step.
void expectSameAsTable(const Forms& documented) {
    auto table = tableForms();
    std::set<std::string> names;
    for (const auto& forms : {documented, table})
        for (const auto& [name, _] : forms)
            names.insert(name);
    for (const auto& name : names) {
        EXPECT_TRUE(documented.contains(name)) << name << " is not documented";
        EXPECT_TRUE(table.contains(name)) << name << " is documented but not in the table";
        if (documented.contains(name) && table.contains(name)) {
            EXPECT_EQ(documented.at(name), table.at(name)) << name;
        }
    }
}

TEST(CommandTable, TheReadmeShowsEachCommandAsTheTableDoes) {
    auto documented = readmeForms(readDocument("README.md"));
    ASSERT_FALSE(documented.empty()) << "no table of commands found";
    expectSameAsTable(documented);
}

TEST(CommandTable, TheManualPageShowsEachCommandAsTheTableDoes) {
    auto documented = manualForms(readDocument("doc/lined.1"));
    ASSERT_FALSE(documented.empty()) << "no section Commands found";
    expectSameAsTable(documented);
}

// The notation the documents are read in: brackets around what may be left
// out, with its choices between bars; angle brackets around a name.
TEST(CommandTable, FormsAreExpandedAsTheyAreRead) {
    EXPECT_EQ(expand("save [file|all]"), (std::set<std::string>{"save", "save file", "save all"}));
    EXPECT_EQ(expand("init <file> [with-log]"), (std::set<std::string>{"init file", "init file with-log"}));
    EXPECT_EQ(expand("insert <line:col> \"text\""), (std::set<std::string>{"insert line:col \"text\""}));
    EXPECT_EQ(roffText(".BI init \" file \" \\fR[\\fPwith\\-log\\fR]\\fP"), "init file [with-log]");
    EXPECT_EQ(roffText(".BI insert \" line\" : \"col \\(dqtext\\(dq\""), "insert line:col \"text\"");
    EXPECT_EQ(roffText(".B editor\\-list"), "editor-list");
}

// A row's usage, its argument kinds and its bounds tell one story: a word of
// the usage for each argument, in brackets where it may be left out, and no
// more words than a bounded command takes.
TEST(CommandTable, EachRowAgreesWithItself) {
    std::set<std::string_view> names;
    for (const auto& command : Commands()) {
        SCOPED_TRACE(command.name);
        EXPECT_TRUE(names.insert(command.name).second) << "named twice";
        ASSERT_TRUE(command.usage.starts_with(fmt::format("用法: {}", command.name)));
        auto words = splitAt(command.usage.substr(std::string_view("用法: ").size()), ' ');
        words.erase(words.begin());
        std::size_t required = std::ranges::count_if(words, [](const std::string& w) { return !w.starts_with('['); });
        std::size_t kinds = std::ranges::count_if(command.args, [](Arg kind) { return kind != Arg::None; });
        EXPECT_EQ(required, command.minArgs);
        EXPECT_EQ(kinds, words.size());
        EXPECT_LE(command.minArgs, command.maxArgs);
        if (command.maxArgs != unlimited) {
            EXPECT_EQ(command.maxArgs, words.size());
        }
        EXPECT_EQ(FindCommand(command.name), &command);
    }
    EXPECT_EQ(names.size(), 18u);
    EXPECT_EQ(FindCommand("LOAD"), nullptr);  // names are lower-cased before they are looked up
}

}  // namespace
