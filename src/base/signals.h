// The signals the editor catches and what each one means to it. This is the one
// place that knows them: a handler only records what arrived and wakes the main
// flow through a pipe; the work a signal asks for runs there, between commands,
// so it never meets a half-changed buffer or a half-written file.
#pragma once

#include <optional>

#include "base/error.h"

namespace signals {

enum class Meaning {
    // Ctrl-C typed at a terminal: the line editor drops the half-typed line, a
    // question is cancelled, a long command stops. It never ends the editor.
    Interrupt,
    // A hang-up, a kill, Ctrl-\, or Ctrl-C into a piped script: keep every
    // unsaved change in a recovery file, store the workspace and end.
    Terminate,
    // Ctrl-Z while the line editor has the terminal: it puts the terminal back
    // as it found it, stops the editor (Stop) and redraws the line once resumed.
    Suspend,
    // The terminal window changed its size: the line editor measures it again.
    Resize,
};

struct Caught {
    int signo;
    Meaning meaning;
};

// Installs the handlers, once, before the first read: SIGHUP, SIGTERM and
// SIGQUIT terminate; SIGINT interrupts when the editor reads from a terminal
// and terminates otherwise; SIGPIPE is ignored, so a reader that goes away
// only makes writes fail, and so is SIGXFSZ, so that a write past the file
// size limit fails instead of ending the editor. A termination always ends
// in the recovery: a further termination or Ctrl-C that arrives while one is
// waiting, or once the recovery has begun (BeginRecovery), changes nothing
// but is kept in mind, so that the editor ends by a signal that came; only
// SIGKILL cuts the recovery short.
void Install(bool interactive);

// While a line editor has the terminal: also catch Ctrl-Z (SIGTSTP) as Suspend
// and window size changes (SIGWINCH) as Resize; off gives both their default
// actions back, so that Ctrl-Z during a command stops the editor at once, with
// the terminal in its ordinary mode.
void CatchTerminalSignals(bool on);

// Becomes readable when a signal arrives: wait on it beside the input.
// -1 before Install.
int WakeFd();

// What is waiting to be taken, a termination first, then an interrupt, a
// suspension and a resize. Drains the wake-up pipe, so a caller takes until
// nothing or a termination is left. A termination stays pending for good; the
// others are taken by this call.
std::optional<Caught> Take();

// True once a termination has arrived (it stays so).
bool Terminating();

// True while a Ctrl-C typed during a command waits to be taken: a long command
// asks between two steps and stops there. ClearInterrupt forgets it, so that a
// Ctrl-C meant for one command does not stop the next.
bool InterruptPending();
void ClearInterrupt();

// What long work asks between two steps (a StopCheck, base/stop_check.h):
// TerminatedError once a termination has arrived, else InterruptedError
// while a Ctrl-C waits, else nothing.
Status CheckStop();

// The editor now keeps its unsaved text and ends, though no termination signal
// may have come (a terminal gone): from here on Ctrl-C is no longer an
// interrupt, and the first termination signal to arrive is remembered for Die.
void BeginRecovery();

// The first termination signal that arrived, or 0 when none has.
int TerminationSignal();

// Stops the process as Ctrl-Z does by default; returns once it is continued
// (fg). Ctrl-Z is then handled as it was before.
void Stop();

// Ends the process as the signal would have (its default action, re-raised),
// so the parent sees the signal's status. No core file is left for SIGQUIT:
// the editor has not crashed, it was asked to end.
[[noreturn]] void Die(int signo);

}  // namespace signals
