#include "cli/terminal_reader.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
// readline's headers use FILE without including stdio.h themselves.
#include <readline/history.h>
#include <readline/readline.h>

#include "store/background_sync.h"
#include "store/directory.h"
#include "store/file_read.h"
#include "base/path.h"
#include "base/signals.h"
#include "base/utf8.h"
#include "cli/completion.h"
#include "cli/line_layout.h"

namespace {

TerminalReader* reader = nullptr;  // the one reader readline's hooks reach

// History and completion are for command lines: an answer is typed afresh.
class HistoryHidden {
public:
    HistoryHidden() : saved_(history_get_history_state()) {
        HISTORY_STATE empty{};
        history_set_history_state(&empty);
    }
    ~HistoryHidden() {
        history_set_history_state(saved_);
        std::free(saved_);
    }
    HistoryHidden(const HistoryHidden&) = delete;
    HistoryHidden& operator=(const HistoryHidden&) = delete;

private:
    HISTORY_STATE* saved_;
};

}  // namespace

std::unique_ptr<TerminalReader> TerminalReader::Open(int inFd, int outFd, fileio::Output& output,
                                                     PlacesSource places, const StateFolder& folder) {
    if (reader != nullptr)
        return nullptr;
    // readline takes the character type from the environment each time a line
    // starts: the editor's own setting, UTF-8, goes there too, so that no
    // variable the user set decides it. Its init file is made an empty one:
    // the keys are the editor's own on every machine.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
        return nullptr;
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::setenv("INPUTRC", "/dev/null", 1);
    std::unique_ptr<TerminalReader> made(new TerminalReader(inFd, outFd, output, std::move(places), folder));
    if (made->inStream_ == nullptr || made->outStream_ == nullptr)
        return nullptr;
    return made;
}

TerminalReader::TerminalReader(int inFd, int outFd, fileio::Output& output, PlacesSource places,
                               const StateFolder& folder)
    : in_(inFd), output_(output), places_(std::move(places)), history_(folder) {
    // readline writes through a stdio stream of its own, over a copy of the
    // descriptors, so that closing it leaves standard input and output open.
    inStream_ = ::fdopen(::fcntl(inFd, F_DUPFD_CLOEXEC, 3), "r");
    outStream_ = ::fdopen(::fcntl(outFd, F_DUPFD_CLOEXEC, 3), "w");
    if (inStream_ == nullptr || outStream_ == nullptr)
        return;
    reader = this;

    rl_readline_name = "lined";
    rl_instream = inStream_;
    rl_outstream = outStream_;
    // The editor's signal handlers stay in place (base/signals.h); the reader
    // takes what they caught. readline leaves the environment alone.
    rl_catch_signals = 0;
    rl_catch_sigwinch = 0;
    rl_change_environment = 0;
    rl_getc_function = &TerminalReader::getKey;
    rl_input_available_hook = &TerminalReader::inputWaiting;
    // The reader draws the line itself (line_layout.h), by whole characters
    // and with nothing raw, and sets the terminal's mode around readline's.
    rl_redisplay_function = &TerminalReader::redisplay;
    rl_prep_term_function = &TerminalReader::prepTerminal;
    rl_deprep_term_function = &TerminalReader::deprepTerminal;
    // readline's own completion (Alt-?, Alt-/, ...) has nothing to offer:
    // Tab completes as the commands want it.
    rl_attempted_completion_function = [](const char*, int, int) -> char** {
        rl_attempted_completion_over = 1;
        return nullptr;
    };
    rl_completion_entry_function = [](const char*, int) -> char* { return nullptr; };
    rl_initialize();

    // The terminal marks pasted text, and KeyDecoder makes it text; readline
    // is left out of it.
    rl_variable_bind("enable-bracketed-paste", "off");
    rl_variable_bind("editing-mode", "emacs");
    // readline would bind the terminal's erase key (Backspace) to its own
    // rubout each time it sets the terminal's mode, which takes one code
    // point: the keys below are the editor's, whatever stty says.
    rl_variable_bind("bind-tty-special-chars", "off");
    rl_add_defun("lined-complete", &TerminalReader::completeKey, -1);
    rl_add_defun("lined-end-of-input", &TerminalReader::endOfInputKey, -1);
    rl_add_defun("lined-ignore", &TerminalReader::ignoreKey, -1);
    Keymap keymap = emacs_standard_keymap;
    for (const auto& key : BoundKeys())
        rl_bind_keyseq_in_map(key.keys.c_str(), command(key.command), keymap);
    // The keys that move over and erase a character take a whole one.
    rl_bind_key_in_map(0x06, &TerminalReader::forwardCharKey, keymap);        // Ctrl-F
    rl_bind_key_in_map(0x02, &TerminalReader::backwardCharKey, keymap);       // Ctrl-B
    rl_bind_key_in_map(0x7F, &TerminalReader::backwardDeleteKey, keymap);     // Backspace
    rl_bind_key_in_map(0x08, &TerminalReader::backwardDeleteKey, keymap);     // Ctrl-H
    rl_bind_key_in_map('\t', &TerminalReader::completeKey, keymap);
    rl_bind_key_in_map(0x0C, &TerminalReader::clearScreenKey, keymap);  // Ctrl-L
    rl_bind_keyseq_in_map("\033\014", &TerminalReader::clearScreenKey, keymap);  // Alt-Ctrl-L
    rl_bind_key_in_map(0x12, &TerminalReader::searchKey, keymap);  // Ctrl-R
    rl_bind_key_in_map(0x13, &TerminalReader::searchKey, keymap);  // Ctrl-S
    rl_bind_key_in_map(4, &TerminalReader::endOfInputKey, keymap);  // Ctrl-D
    // Ctrl-Q reaches the editor now that flow control is off while a line is
    // read; it does nothing, as it would have done to a terminal that was
    // not stopped. Ctrl-V stays readline's quoted insert, which pasted
    // control characters go through (key_decoder.h).
    rl_bind_key_in_map(0x11, &TerminalReader::ignoreKey, keymap);
    // Keys that would leave the editor's keys: reading an init file (Ctrl-X
    // Ctrl-R) and vi's keys (Alt-Ctrl-J, Alt-Enter).
    rl_bind_keyseq_in_map("\030\022", &TerminalReader::ignoreKey, keymap);
    rl_bind_keyseq_in_map("\033\n", &TerminalReader::ignoreKey, keymap);
    rl_bind_keyseq_in_map("\033\r", &TerminalReader::ignoreKey, keymap);

    // The lines of earlier runs, for Up and Ctrl-R; no more are held than the
    // file keeps.
    stifle_history(static_cast<int>(CommandHistory::kept));
    for (const auto& line : history_.Load())
        add_history(line.c_str());
}

TerminalReader::KeyFunction TerminalReader::command(const char* name) {
    const std::string_view named = name;
    if (named == "forward-char")
        return &TerminalReader::forwardCharKey;
    if (named == "backward-char")
        return &TerminalReader::backwardCharKey;
    if (named == "delete-char")
        return &TerminalReader::deleteCharKey;
    return rl_named_function(name);
}

TerminalReader::~TerminalReader() {
    if (reader == this) {
        rl_callback_handler_remove();
        rl_instream = nullptr;
        rl_outstream = nullptr;
        reader = nullptr;
    }
    if (inStream_ != nullptr)
        std::fclose(inStream_);
    if (outStream_ != nullptr)
        std::fclose(outStream_);
}

Result<std::string> TerminalReader::ReadLine(std::string_view prompt, LineKind kind) {
    if (gone_)
        return Fail(TerminatedError());
    // A Ctrl-C typed while a command ran was meant for that command, which has
    // finished: it does not drop the line about to be typed.
    outcome_ = Outcome::Reading;
    takeSignals();
    if (outcome_ == Outcome::Terminated)
        return Fail(TerminatedError());

    kind_ = kind;
    line_.clear();
    std::optional<HistoryHidden> noHistory;
    if (kind == LineKind::Answer)
        noHistory.emplace();
    else
        using_history();
    editLine(std::string(prompt));
    return lineRead();
}

void TerminalReader::editLine(const std::string& prompt) {
    signals::CatchTerminalSignals(true);
    editing_ = true;
    prompt_ = prompt;
    drawn_ = false;  // the prompt starts a row of its own
    // The window may have changed its size while a command ran.
    rl_reset_screen_size();
    // The terminal in readline's mode before the prompt shows, so that keys
    // typed once it is seen are never echoed by the terminal itself.
    rl_callback_handler_install(prompt.c_str(), &TerminalReader::lineDone);
    while (outcome_ == Outcome::Reading) {
        pollfd waitFor[2] = {{in_, POLLIN, 0}, {signals::WakeFd(), POLLIN, 0}};
        int ready = ::poll(waitFor, waitFor[1].fd >= 0 ? 2 : 1, keys_.empty() ? -1 : 0);
        if (signals::Terminating() || (ready > 0 && waitFor[1].revents != 0)) {
            takeSignals();
            if (outcome_ == Outcome::Reading && kind_ == LineKind::Command && !editing_) {
                // Ctrl-C dropped the line: a fresh one after a fresh prompt.
                editing_ = true;
                drawn_ = false;
                rl_callback_handler_install(prompt.c_str(), &TerminalReader::lineDone);
            }
            continue;
        }
        if (ready > 0 && waitFor[0].revents != 0)
            readTerminal();
        if (gone_) {
            outcome_ = Outcome::Gone;
            break;
        }
        if (!keys_.empty())
            rl_callback_read_char();
    }
    // The words after a termination go below the whole line.
    if (outcome_ == Outcome::Terminated && editing_)
        drawToEnd();
    editing_ = false;
    rl_callback_sigcleanup();
    rl_callback_handler_remove();  // the terminal as it was
    signals::CatchTerminalSignals(false);
}

Result<std::string> TerminalReader::lineRead() {
    switch (outcome_) {
    case Outcome::Line:
        if (kind_ == LineKind::Command && CommandHistory::Keeps(line_, lastHistoryLine())) {
            add_history(line_.c_str());
            // A history that cannot be written is no reason to refuse the
            // line: it is still recalled in this run.
            (void)history_.Add(line_);
        }
        return std::move(line_);
    case Outcome::CtrlD:
        output_.Write("^D\n");
        if (kind_ == LineKind::Answer)
            return Fail(TerminatedError());
        return Fail(EndOfInputError());
    case Outcome::Interrupted:
        return Fail(CancelledError());
    case Outcome::Terminated:
    case Outcome::Gone:
    case Outcome::Reading:
        break;
    }
    output_.Write("\n");
    return Fail(TerminatedError());
}

std::string_view TerminalReader::lastHistoryLine() {
    const HIST_ENTRY* last = history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
    return last != nullptr && last->line != nullptr ? std::string_view(last->line) : std::string_view();
}

// --- Reading the terminal ---

void TerminalReader::readTerminal() {
    char bytes[256];
    auto got = ::read(in_, bytes, sizeof bytes);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (got <= 0) {
        gone_ = true;
        return;
    }
    decoder_.Feed(std::string_view(bytes, static_cast<std::size_t>(got)), keys_);
}

int TerminalReader::nextByte() {
    while (keys_.empty()) {
        if (gone_ || signals::Terminating())
            return -1;
        pollfd waitFor[2] = {{in_, POLLIN, 0}, {signals::WakeFd(), POLLIN, 0}};
        int ready = ::poll(waitFor, waitFor[1].fd >= 0 ? 2 : 1, -1);
        if (ready > 0 && waitFor[1].revents != 0)
            return -1;  // the signal is taken where the line is read
        if (ready > 0 && waitFor[0].revents != 0)
            readTerminal();
    }
    auto byte = static_cast<unsigned char>(keys_[keysTaken_++]);
    if (keysTaken_ == keys_.size()) {
        keys_.clear();
        keysTaken_ = 0;
    }
    return byte;
}

void TerminalReader::takeSignals() {
    while (auto caught = signals::Take()) {
        switch (caught->meaning) {
        case signals::Meaning::Terminate:
            outcome_ = Outcome::Terminated;
            return;
        case signals::Meaning::Interrupt:
            // The terminal throws away what was typed and not yet read; so do we.
            keys_.clear();
            keysTaken_ = 0;
            decoder_.Clear();
            if (!editing_)
                break;
            // A search or a key sequence under way ends; the line shows to
            // its end with ^C after it, then it is dropped.
            rl_callback_sigcleanup();
            drawToEnd();
            std::fputs("^C\n", outStream_);
            std::fflush(outStream_);
            drawn_ = false;
            // Nothing of the dropped line is drawn again: readline redisplays
            // as it clears its state, and the next prompt would follow that
            // on the same row.
            editing_ = false;
            rl_free_line_state();
            rl_callback_handler_remove();
            if (kind_ == LineKind::Answer)
                outcome_ = Outcome::Interrupted;
            break;
        case signals::Meaning::Suspend:
            suspend();
            break;
        case signals::Meaning::Resize:
            if (editing_)
                rl_resize_terminal();
            break;
        }
    }
}

void TerminalReader::suspend() {
    // A stopped editor syncs nothing: what it wrote reaches the disk first.
    background_sync::SyncNow();
    if (!editing_) {
        signals::Stop();
        return;
    }
    drawToEnd();
    deprepTerminal();
    output_.Write("\n");
    signals::Stop();
    prepTerminal(1);
    drawn_ = false;
    redraw();
}

// --- Drawing the line ---

std::size_t TerminalReader::columns() const {
    winsize size{};
    if (::ioctl(::fileno(outStream_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void TerminalReader::draw(std::string_view prompt, std::string_view line, std::size_t point) {
    auto layout = LayOutLine(prompt, line, point, columns());
    // Nothing to do when the screen shows it already: readline asks again
    // after a key that drew the line itself.
    if (drawn_ && layout.drawing == shown_.drawing && layout.toCursor == shown_.toCursor &&
        layout.cursorRow == shown_.cursorRow)
        return;
    // From the start of what was drawn before, all of it erased, the whole
    // line drawn again: nothing of an earlier drawing can stay behind.
    std::string out;
    if (drawn_) {
        out += '\r';
        if (shown_.cursorRow > 0)
            out += fmt::format("\033[{}A", shown_.cursorRow);
        out += "\033[J";
    }
    out += layout.drawing;
    if (!layout.cursorAtEnd) {
        out += '\r';
        if (layout.lastRow > layout.cursorRow)
            out += fmt::format("\033[{}A", layout.lastRow - layout.cursorRow);
        out += layout.toCursor;
    }
    if (pasteToMark_ && !pasteMarked_) {
        out += "\033[?2004h";
        pasteMarked_ = true;
    }
    std::fwrite(out.data(), 1, out.size(), outStream_);
    std::fflush(outStream_);
    drawn_ = true;
    shown_ = std::move(layout);
}

void TerminalReader::redraw() {
    draw(rl_display_prompt != nullptr ? rl_display_prompt : prompt_, std::string_view(rl_line_buffer, rl_end),
         static_cast<std::size_t>(rl_point));
}

void TerminalReader::drawToEnd() {
    draw(rl_display_prompt != nullptr ? rl_display_prompt : prompt_, std::string_view(rl_line_buffer, rl_end),
         static_cast<std::size_t>(rl_end));
}

void TerminalReader::redisplay() {
    // Keys typed ahead (a paste) are taken first, and drawn once; a line no
    // longer read is not drawn at all.
    if (reader->keys_.empty() && reader->editing_)
        reader->redraw();
}

// --- The terminal's mode ---

void TerminalReader::prepTerminal(int meta) {
    rl_prep_terminal(meta);
    // Flow control off, so that Ctrl-S and Ctrl-Q reach the editor instead
    // of stopping the terminal's output; readline puts back the mode it
    // found when it is done.
    termios mode{};
    if (::tcgetattr(reader->in_, &mode) == 0 && (mode.c_iflag & IXON) != 0) {
        mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
        ::tcsetattr(reader->in_, TCSADRAIN, &mode);
    }
    // Pasted text comes marked, so that it goes into the line as text: the
    // terminal is asked to once the prompt is drawn (draw).
    reader->pasteToMark_ = true;
}

void TerminalReader::deprepTerminal() {
    reader->pasteToMark_ = false;
    if (reader->pasteMarked_) {
        std::fputs("\033[?2004l", reader->outStream_);
        std::fflush(reader->outStream_);
        reader->pasteMarked_ = false;
    }
    rl_deprep_terminal();
}

// --- readline's hooks ---

int TerminalReader::getKey(FILE*) {
    int byte = reader->nextByte();
    // A signal came while readline waited for a key inside a command: Ctrl-G
    // ends that command, and the signal is handled once readline returns.
    return byte < 0 ? 7 : byte;
}

int TerminalReader::inputWaiting() {
    return reader->keys_.empty() ? 0 : 1;
}

void TerminalReader::lineDone(char* line) {
    // No new prompt from readline: the next line is the next ReadLine's.
    rl_callback_handler_remove();
    if (line == nullptr) {
        reader->outcome_ = Outcome::CtrlD;
        return;
    }
    // The line as it was taken, whole, whatever was drawn of it last, then a
    // line end after Enter (Ctrl-D's "^D" comes after it instead).
    reader->draw(reader->prompt_, line, std::strlen(line));
    if (reader->outcome_ == Outcome::Reading) {
        reader->line_ = line;
        reader->outcome_ = Outcome::Line;
        std::fputs("\n", reader->outStream_);
        std::fflush(reader->outStream_);
    }
    std::free(line);
}

int TerminalReader::endOfInputKey(int count, int key) {
    if (rl_end != 0)
        return deleteCharKey(count, key);
    // Ctrl-D on an empty line, even right after another one.
    reader->outcome_ = Outcome::CtrlD;
    rl_done = 1;
    return 0;
}

int TerminalReader::searchKey(int count, int key) {
    if (reader->kind_ == LineKind::Answer)
        return 0;
    return key == 0x12 ? rl_reverse_search_history(count, key) : rl_forward_search_history(count, key);
}

int TerminalReader::ignoreKey(int, int) {
    return 0;
}

int TerminalReader::clearScreenKey(int, int) {
    std::fputs("\033[H\033[2J", reader->outStream_);
    reader->drawn_ = false;
    reader->redraw();
    return 0;
}

// Left, Right, Delete and Backspace take a whole character: the cursor never
// stands inside one, and nothing is left of one that is erased.

int TerminalReader::forwardCharKey(int count, int key) {
    if (count < 0)
        return backwardCharKey(-count, key);
    const std::string_view line(rl_line_buffer, static_cast<std::size_t>(rl_end));
    for (; count > 0 && rl_point < rl_end; --count)
        rl_point = static_cast<int>(utf8::NextClusterBoundary(line, static_cast<std::size_t>(rl_point)));
    return 0;
}

int TerminalReader::backwardCharKey(int count, int key) {
    if (count < 0)
        return forwardCharKey(-count, key);
    const std::string_view line(rl_line_buffer, static_cast<std::size_t>(rl_end));
    for (; count > 0 && rl_point > 0; --count)
        rl_point = static_cast<int>(utf8::PreviousClusterBoundary(line, static_cast<std::size_t>(rl_point)));
    return 0;
}

int TerminalReader::deleteCharKey(int count, int key) {
    if (count < 0)
        return backwardDeleteKey(-count, key);
    const std::string_view line(rl_line_buffer, static_cast<std::size_t>(rl_end));
    auto end = static_cast<std::size_t>(rl_point);
    for (; count > 0 && end < line.size(); --count)
        end = utf8::NextClusterBoundary(line, end);
    if (end == static_cast<std::size_t>(rl_point)) {
        rl_ding();
        return 1;
    }
    rl_delete_text(rl_point, static_cast<int>(end));
    return 0;
}

int TerminalReader::backwardDeleteKey(int count, int key) {
    if (count < 0)
        return deleteCharKey(-count, key);
    const std::string_view line(rl_line_buffer, static_cast<std::size_t>(rl_end));
    auto start = static_cast<std::size_t>(rl_point);
    for (; count > 0 && start > 0; --count)
        start = utf8::PreviousClusterBoundary(line, start);
    if (start == static_cast<std::size_t>(rl_point)) {
        rl_ding();
        return 1;
    }
    const int end = rl_point;
    rl_point = static_cast<int>(start);
    rl_delete_text(static_cast<int>(start), end);
    return 0;
}

int TerminalReader::completeKey(int, int) {
    reader->complete();
    return 0;
}

// --- Completion ---

namespace {

// What Tab offers beside the commands' own words: the open buffers (named
// from the base directory when they are below it) and the names in a
// directory, read against the base directory.
CompletionSources completionSources(TerminalReader::Places places) {
    CompletionSources sources;
    const std::string& baseDir = places.baseDir;
    for (auto& path : places.buffers) {
        bool below = !baseDir.empty() && path.size() > baseDir.size() && path.starts_with(baseDir) &&
                     (baseDir.ends_with('/') || path[baseDir.size()] == '/');
        if (below)
            path.erase(0, baseDir.size() + (baseDir.ends_with('/') ? 0 : 1));
        sources.buffers.push_back(std::move(path));
    }
    sources.listDir = [baseDir](const std::string& dir, std::string_view prefix) {
        const std::string path = path::Resolve(baseDir, dir);
        auto entries = fileio::ListDir(path);
        std::vector<fileio::DirEntry> fitting;
        if (!entries)
            return fitting;
        for (auto& entry : *entries) {
            if (!entry.name.starts_with(prefix))
                continue;
            // Only the names that fit are looked at twice: a link to a
            // directory completes as a directory.
            if (!entry.isDir) {
                auto type = fileio::Stat(path::Join(path, entry.name));
                entry.isDir = type && *type == fileio::FileType::Directory;
            }
            fitting.push_back(std::move(entry));
        }
        return fitting;
    };
    return sources;
}

}  // namespace

void TerminalReader::complete() {
    if (kind_ == LineKind::Answer)
        return;
    std::string line(rl_line_buffer, static_cast<std::size_t>(rl_end));
    const auto cursor = static_cast<std::size_t>(rl_point);

    auto completion = Complete(line, cursor, completionSources(places_()));
    if (!completion.matched) {
        rl_ding();
        return;
    }
    std::string_view typed = std::string_view(line).substr(completion.wordStart, cursor - completion.wordStart);
    if (completion.replacement != typed) {
        rl_begin_undo_group();
        rl_delete_text(static_cast<int>(completion.wordStart), static_cast<int>(cursor));
        rl_point = static_cast<int>(completion.wordStart);
        rl_insert_text(completion.replacement.c_str());
        rl_end_undo_group();
    }
    if (completion.stepOverBlank)
        ++rl_point;
    if (!completion.choices.empty())
        showChoices(completion.choices);
}

void TerminalReader::showChoices(const std::vector<std::string>& choices) {
    // The list goes below the whole line, however many rows it takes.
    drawToEnd();
    if (choices.size() > choicesShownUnasked) {
        std::fputs(fmt::format("\n显示全部 {} 项? (y/n)", choices.size()).c_str(), outStream_);
        std::fflush(outStream_);
        int answer = nextByte();
        if (answer != 'y' && answer != 'Y' && answer != ' ') {
            std::fputs("\n", outStream_);
            drawn_ = false;
            redraw();
            return;
        }
    }
    std::vector<std::string> shown;
    for (const auto& choice : choices)
        shown.push_back(utf8::ShowControls(choice));
    std::fputs(("\n" + FormatChoices(shown, columns())).c_str(), outStream_);
    drawn_ = false;
    redraw();
}
