// The signals the editor catches and what each one means to it. This is the one
// place that knows them: a handler only records what arrived and wakes the main
// flow through a pipe; the work a signal asks for runs there, between commands,
// so it never meets a half-changed buffer or a half-written file.
#pragma once

#include <optional>

namespace signals {

enum class Meaning {
    // Ctrl-C typed at a terminal: the line editor drops the half-typed line (or
    // asks its question again). It never ends the editor.
    Interrupt,
    // A hang-up, a kill, or Ctrl-C into a piped script: keep every unsaved
    // change in a recovery file, store the workspace and end.
    Terminate,
};

struct Caught {
    int signo;
    Meaning meaning;
};

// Installs the handlers, once, before the first read: SIGHUP and SIGTERM
// terminate; SIGINT interrupts when the editor reads from a terminal and
// terminates otherwise; SIGPIPE is ignored, so a reader that goes away only
// makes writes fail. A second signal that arrives while a termination is
// waiting or being carried out ends the process at once.
void Install(bool interactive);

// Becomes readable when a signal arrives: wait on it beside the input.
// -1 before Install.
int WakeFd();

// What is waiting to be taken, a termination before an interrupt. Drains the
// wake-up pipe. A termination stays pending for good; an interrupt is taken
// by this call.
std::optional<Caught> Take();

// True once a termination has arrived (it stays so).
bool Terminating();

// Ends the process as the signal would have (its default action, re-raised),
// so the parent sees the signal's status.
[[noreturn]] void Die(int signo);

}  // namespace signals
