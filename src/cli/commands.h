// The command table: one row for each of the eighteen commands, with all that
// is known about a command before it runs. The dispatcher runs commands by
// it, completion offers names and arguments by it, and the README's and the
// manual page's command tables are checked against it.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/command_line.h"

class CommandHandlers;

// What an argument is: what completion can offer in its place.
enum class Arg {
    None,             // no argument at this place
    Text,             // any text; the commands take it as typed
    Position,         // line:col
    Length,           // a number of characters
    Range,            // start:end
    Path,             // a file or a directory
    Directory,        // a directory
    NewPath,          // a file that does not exist yet: directories to walk into
    OpenBuffer,       // an open buffer
    OpenBufferOrAll,  // an open buffer or allWord
    WithLog,          // withLogWord
};

// The key words that arguments may be: "all" is read in any letter case,
// "with-log" only as it is written here.
inline constexpr std::string_view allWord = "all";
inline constexpr std::string_view withLogWord = "with-log";

// What a successful handler leaves behind: the file its command event names
// (empty for none), and whether the command loop ends.
struct Outcome {
    std::string targetFile;
    bool exit = false;
};
using Handler = Result<Outcome> (CommandHandlers::*)(const Args& args);

// How a command refuses a wrong number of arguments.
enum class CountCheck {
    Usage,                   // with its usage, before anything else
    UsageAfterActiveBuffer,  // with its usage, but only once an active buffer is found
    TooManyArguments,        // with "命令参数过多" (it has no usage message), before anything else
};

// A maximum that any number of arguments meets: the ones a command does not read are ignored.
inline constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

struct CommandEntry {
    std::string_view name;  // lower case
    Handler handler;
    std::array<Arg, 3> args;  // the kinds of its arguments in order; no command reads more than three
    std::size_t minArgs;
    std::size_t maxArgs;
    // The usage message, as a wrong number of arguments is refused with it;
    // after "用法: " also the form the README and the manual page show.
    std::string_view usage;
    CountCheck countCheck = CountCheck::Usage;
};

// The eighteen commands, in the order of the command list.
std::span<const CommandEntry> Commands();

// The command of that name; nullptr for none. The name must be lower-cased
// already (utf8::Lower): a command is typed in any letter case.
const CommandEntry* FindCommand(std::string_view name);

// Refuses a number of arguments outside the row's bounds, with the row's usage
// or "命令参数过多", as its countCheck says. Whatever it is to be checked after
// is the caller's.
Status CheckArgumentCount(const CommandEntry& command, const Args& args);
