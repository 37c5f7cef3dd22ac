// Where the console gets the lines the user types: a plain reader for pipes,
// files and terminals the editor does not drive, and a line editor for a
// terminal (terminal_reader.h). The console picks one when it is built.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// Which of the console's streams are terminals. main decides it once, at
// start-up; the signals' meaning, the console's reader and the way its
// output is shown all follow from it.
struct Terminals {
    bool input = false;
    bool output = false;
};

// A command line goes into the line editor's history; an answer does not.
enum class LineKind { Command, Answer };

class LineReader {
public:
    virtual ~LineReader() = default;

    // Shows the prompt and reads the next line, without its line end. End of
    // input fails with ErrorKind::EndOfInput, a termination signal with
    // ErrorKind::Terminated, a line too long for the memory left with
    // ErrorKind::OutOfMemory, any other read failure with the system's error.
    virtual Result<std::string> ReadLine(std::string_view prompt, LineKind kind) = 0;
};
