// The line editor the console reads through when standard input and output are
// both terminals: cursor keys, word moves, history, Tab completion, pasted
// text, and Ctrl-C, Ctrl-Z and window size changes handled without losing the
// editor's state. This is the one file that calls GNU readline; the keys it
// hands readline are split out of what the terminal sends by KeyDecoder
// (key_decoder.h), and the line readline edits is drawn here, laid out by
// line_layout.h.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "cli/history.h"
#include "cli/key_decoder.h"
#include "cli/line_layout.h"
#include "cli/line_reader.h"

class TerminalReader : public LineReader {
public:
    // What completion offers beside the commands' own words: the base
    // directory that relative names are read against, and the open buffers'
    // absolute paths.
    struct Places {
        std::string baseDir;
        std::vector<std::string> buffers;
    };
    using PlacesSource = std::function<Places()>;

    // A line editor over the terminal at inFd and outFd, or null when one cannot
    // be set up (then the plain reader serves). readline has one state for the
    // whole program, so there is at most one at a time. Sets the character type
    // to UTF-8 for the whole program: the terminal's characters are read and
    // measured as UTF-8, whatever the environment says. No init file is read:
    // the keys are the editor's own on every machine. The history starts with
    // the lines of the history file (history.h) in the state folder, folder.
    // What the reader itself writes (a line end, "^D") goes through output, whose
    // descriptor is outFd.
    static std::unique_ptr<TerminalReader> Open(int inFd, int outFd, fileio::Output& output, PlacesSource places,
                                                const StateFolder& folder);
    ~TerminalReader() override;

    TerminalReader(const TerminalReader&) = delete;
    TerminalReader& operator=(const TerminalReader&) = delete;

    // Edits a line after the prompt until Enter. A command line goes into the
    // history, and into the history file, when CommandHistory::Keeps it; an
    // answer has no history and no completion. While
    // the line is read, the terminal's flow control is off (Ctrl-S and Ctrl-Q
    // are keys) and it marks pasted text; both are put back after.
    // - Ctrl-D on an empty line: EndOfInput for a command (the next call reads
    //   the terminal again), Terminated for an answer.
    // - Ctrl-C: a command line is dropped and the prompt shown again; an answer
    //   fails with Cancelled.
    // - A termination signal puts the terminal back as it was and fails with
    //   Terminated; so does a terminal that is gone (end of file or a read
    //   error), and then every later call at once.
    Result<std::string> ReadLine(std::string_view prompt, LineKind kind) override;

private:
    TerminalReader(int inFd, int outFd, fileio::Output& output, PlacesSource places, const StateFolder& folder);

    // How the line being read has ended, if it has.
    enum class Outcome { Reading, Line, CtrlD, Interrupted, Terminated, Gone };

    // readline's hooks: there is one reader, reached through a static pointer.
    static int getKey(FILE*);
    static int inputWaiting();
    static void lineDone(char* line);
    static void redisplay();
    static void prepTerminal(int meta);
    static void deprepTerminal();
    static int completeKey(int count, int key);
    static int endOfInputKey(int count, int key);
    static int ignoreKey(int count, int key);
    static int searchKey(int count, int key);
    static int clearScreenKey(int count, int key);
    static int forwardCharKey(int count, int key);
    static int backwardCharKey(int count, int key);
    static int deleteCharKey(int count, int key);
    static int backwardDeleteKey(int count, int key);
    // The function a key with a job (key_decoder.h) runs: readline's command
    // of that name, or the reader's own where it moves over characters.
    using KeyFunction = int (*)(int, int);
    static KeyFunction command(const char* name);

    // The window's width, as the terminal says it now.
    std::size_t columns() const;
    // Draws the prompt and the line with the cursor at byte point of the
    // line, over what was drawn before (unless drawn_ is false: then from
    // where the cursor stands, at the start of a row).
    void draw(std::string_view prompt, std::string_view line, std::size_t point);
    // The line readline holds, with its cursor; and with the cursor at its
    // end, for what is written below the line next.
    void redraw();
    void drawToEnd();

    // Shows the prompt and lets readline edit the line until outcome_ says how
    // it ended; the terminal is in readline's mode meanwhile, and as it was after.
    void editLine(const std::string& prompt);
    // The newest line of the history, empty when there is none.
    static std::string_view lastHistoryLine();
    // What ReadLine returns for the outcome_ of the line edited.
    Result<std::string> lineRead();
    // Reads what the terminal sent and decodes it into keys_; marks the
    // terminal gone at the end of input or on a read error.
    void readTerminal();
    // Handles the signals that arrived; sets outcome_ when one ends the line.
    void takeSignals();
    // Ctrl-Z: the terminal as it was, the editor stopped, and after fg the line redrawn.
    void suspend();
    void complete();
    // Lists the choices below the line being edited, asking first when there
    // are many, and draws the line again below them.
    void showChoices(const std::vector<std::string>& choices);
    // The next key's byte, waiting for it; -1 when a signal comes first.
    int nextByte();

    int in_;
    fileio::Output& output_;
    PlacesSource places_;
    CommandHistory history_;
    FILE* inStream_ = nullptr;
    FILE* outStream_ = nullptr;
    KeyDecoder decoder_;
    // Whole keys decoded, for readline to take byte by byte from keysTaken_
    // on; empty once all are taken.
    std::string keys_;
    std::size_t keysTaken_ = 0;
    LineKind kind_ = LineKind::Command;
    Outcome outcome_ = Outcome::Reading;
    std::string line_;
    std::string prompt_;  // the prompt of the line being read
    bool drawn_ = false;  // the line is on the screen, as shown_ laid it out
    LineLayout shown_;
    bool pasteToMark_ = false;  // the terminal is in readline's mode: pasted text is to be marked
    bool pasteMarked_ = false;  // the terminal was asked to mark pasted text
    bool editing_ = false;  // a line is being read, with the terminal in readline's mode
    bool gone_ = false;
};
