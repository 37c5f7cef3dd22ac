// The command lines typed at a terminal, kept from one run to the next in
// the state folder's history file, one line each, the newest last. Plain
// code over the file: the terminal reader hands the lines to its line editor.
// Scripts neither read nor write it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/state_folder.h"

class CommandHistory {
public:
    // No more lines than this are kept, in the file as in a run.
    static constexpr std::size_t kept = 1000;

    // The history file "history" in folder.
    explicit CommandHistory(StateFolder folder);

    // Whether a command line goes into the history, as bash's ignoreboth has
    // it: not a blank line, not one that starts with a blank (a way to type a
    // line that is not kept), not the line kept just before it (previous), and
    // not one with a line end in it, which the file could not hold whole.
    static bool Keeps(std::string_view line, std::string_view previous);

    // The last lines kept, oldest first; none when there is no file yet or
    // it cannot be read (a history is a help, never a reason to stop).
    std::vector<std::string> Load() const;

    // Adds a line to the file as soon as it is typed, so that a window closed
    // or an editor killed loses none: appended under the file's lock, which
    // editors at the same time share, and with the oldest lines cut to keep
    // the last `kept`. The folder is made when missing (0700) and the file
    // created with mode 0600. Fails with the system's words for the folder or
    // the file, or as the folder fails its check (StateFolder::Make, Find).
    Status Add(std::string_view line) const;

private:
    StateFolder folder_;
};
