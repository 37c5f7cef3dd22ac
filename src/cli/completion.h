// Tab completion of a command line: command names, file and directory names, the
// open buffers and the key words the commands take. Pure functions over the
// line, the cursor and what can be offered, so that a table tests them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/directory.h"

// What a completion may offer besides the command names.
struct CompletionSources {
    // The open buffers' paths as they are best typed: relative to the base
    // directory when below it, absolute otherwise.
    std::vector<std::string> buffers;
    // The entries of a directory given as typed ("" is the base directory,
    // "docs/" or "/tmp/" another one) whose names start with prefix; isDir
    // also for a link to a directory. None when it cannot be read.
    std::function<std::vector<fileio::DirEntry>(const std::string& dir, std::string_view prefix)> listDir;
};

struct Completion {
    // The word under the cursor starts at this byte offset; it runs to the cursor.
    std::size_t wordStart = 0;
    // What the word becomes: the one match, quoted if it must be and followed by
    // a blank (none after a directory, and only at the end of the line: a
    // blank after the cursor is stepped over, the rest of a word is left
    // joined); or what all matches have in common. The word as it was when
    // there is nothing to add.
    std::string replacement;
    // The one match is complete and the blank after the cursor ends it: the
    // cursor moves over that blank.
    bool stepOverBlank = false;
    // Set when several matches remain and nothing could be added: the matches,
    // sorted, each shown from the last directory the word names.
    std::vector<std::string> choices;
    bool matched = false;  // false when nothing matches the word
};

// Above this many choices, the user is asked before they are listed.
constexpr std::size_t choicesShownUnasked = 100;

// Completes the word that ends at cursor (a byte offset into line), split as
// the command line's tokenizer splits it. The first word is a command name;
// the arguments are what the command table says a command takes: a file or
// directory name, a directory, an open buffer (and "all" for save), and a key
// word ("with-log" after init's file). Names are completed as the tokenizer
// reads them: one that needsQuotes (a blank or a tab in it) goes inside double
// quotes; one that cannot be typed (a double quote, a line end) is never offered.
Completion Complete(std::string_view line, std::size_t cursor, const CompletionSources& sources);

// The choices laid out in columns, ordered down each column, to fit a terminal
// width columns wide; every row ends with an LF.
std::string FormatChoices(const std::vector<std::string>& choices, std::size_t width);
