#include "cli/terminal_reader.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
// readline's headers use FILE without including stdio.h themselves.
#include <readline/history.h>
#include <readline/readline.h>

#include "base/directory.h"
#include "base/file_read.h"
#include "base/path.h"
#include "base/signals.h"
#include "base/utf8.h"
#include "cli/completion.h"
#include "cli/user_output.h"

namespace {

TerminalReader* reader = nullptr;  // the one reader readline's hooks reach

constexpr char esc = '\033';

// The escape sequences terminals send for keys that have a job here, and the
// readline command each one runs. Every other escape sequence a terminal sends
// (PageUp, Insert, the function keys, Up with Shift, ...) is read whole and
// dropped, so that no part of it lands in the line.
struct KeyBinding {
    std::string keys;
    const char* command;
};

std::vector<KeyBinding> terminalKeys() {
    std::vector<KeyBinding> keys;
    // The arrows, Home and End, in the two forms terminals use (CSI and SS3).
    for (std::string intro : {"\033[", "\033O"}) {
        keys.push_back({intro + "A", "previous-history"});
        keys.push_back({intro + "B", "next-history"});
        keys.push_back({intro + "C", "forward-char"});
        keys.push_back({intro + "D", "backward-char"});
        keys.push_back({intro + "H", "beginning-of-line"});
        keys.push_back({intro + "F", "end-of-line"});
    }
    // Home, End and Delete as the VT220, rxvt and the Linux console send them.
    for (std::string code : {"1", "7"})
        keys.push_back({"\033[" + code + "~", "beginning-of-line"});
    for (std::string code : {"4", "8"})
        keys.push_back({"\033[" + code + "~", "end-of-line"});
    keys.push_back({"\033[3~", "delete-char"});
    // With Shift, Alt or Ctrl (xterm's modifier parameter 2 to 8): Left and
    // Right move by character with Shift alone, by word otherwise; Home, End
    // and Delete do what they do without.
    for (int modifier = 2; modifier <= 8; ++modifier) {
        std::string mod = ";" + std::to_string(modifier);
        bool byWord = modifier != 2;
        keys.push_back({"\033[1" + mod + "C", byWord ? "forward-word" : "forward-char"});
        keys.push_back({"\033[1" + mod + "D", byWord ? "backward-word" : "backward-char"});
        keys.push_back({"\033[1" + mod + "H", "beginning-of-line"});
        keys.push_back({"\033[1" + mod + "F", "end-of-line"});
        for (std::string code : {"1", "7"})
            keys.push_back({"\033[" + code + mod + "~", "beginning-of-line"});
        for (std::string code : {"4", "8"})
            keys.push_back({"\033[" + code + mod + "~", "end-of-line"});
        keys.push_back({"\033[3" + mod + "~", "delete-char"});
    }
    // rxvt's modified keys: Shift with the arrows, Ctrl with the arrows, and
    // Home, End and Delete with Shift ($) or Ctrl (^).
    keys.push_back({"\033[c", "forward-char"});
    keys.push_back({"\033[d", "backward-char"});
    keys.push_back({"\033Oc", "forward-word"});
    keys.push_back({"\033Od", "backward-word"});
    for (std::string final : {"$", "^", "@"}) {
        keys.push_back({"\033[7" + final, "beginning-of-line"});
        keys.push_back({"\033[8" + final, "end-of-line"});
        keys.push_back({"\033[3" + final, "delete-char"});
    }
    return keys;
}

const std::vector<KeyBinding>& boundKeys() {
    static const std::vector<KeyBinding> keys = terminalKeys();
    return keys;
}

bool isBound(std::string_view sequence) {
    for (const auto& key : boundKeys())
        if (key.keys == sequence)
            return true;
    return false;
}

// The bytes of a UTF-8 sequence that starts with lead; 1 for anything else.
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 1;
}

// Splits the bytes from the terminal into keys: an escape sequence is held
// until it is complete, then passed on when it is bound and dropped when it
// is not. Everything else passes as it comes.
class KeyDecoder {
public:
    // Takes one byte; what is ready for readline goes to keys.
    void Feed(unsigned char byte, std::string& keys) {
        if (partial_.empty()) {
            if (byte == esc)
                partial_.push_back(esc);
            else
                keys.push_back(static_cast<char>(byte));
            return;
        }
        partial_.push_back(static_cast<char>(byte));
        const auto second = static_cast<unsigned char>(partial_[1]);
        if (partial_.size() == 2) {
            if (byte == '[' || byte == 'O')
                return;
            if (byte == esc) {  // Escape alone does nothing; the second one starts a key
                partial_.resize(1);
                return;
            }
            if (byte < 0x80)  // Alt with a key: readline's meta bindings
                finish(keys, true);
            else if (sequenceLength(byte) == 1)
                finish(keys, false);
            return;
        }
        if (second >= 0x80) {
            // Alt with a character beyond ASCII: nothing to do, and none of its
            // bytes may reach the line.
            if (partial_.size() - 1 == sequenceLength(second) || (byte & 0xC0) != 0x80)
                finish(keys, false);
            return;
        }
        if (second == 'O') {  // SS3 and one byte
            finish(keys, isBound(partial_));
            return;
        }
        // CSI: parameter and intermediate bytes, then a final byte. The Linux
        // console's F1 to F5 are CSI [ and a letter.
        if (partial_.size() == 3 && byte == '[')
            return;
        if (partial_.size() == 4 && partial_[2] == '[') {
            finish(keys, false);
            return;
        }
        // rxvt ends its keys with Shift in $, which is no final byte elsewhere.
        bool rxvtShift = byte == '$' && partial_.find_first_not_of("0123456789", 2) == partial_.size() - 1;
        if (byte >= 0x20 && byte <= 0x3F && partial_.size() < 32 && !rxvtShift)
            return;
        if (rxvtShift) {
            finish(keys, isBound(partial_));
            return;
        }
        if (byte >= 0x40 && byte <= 0x7E) {
            finish(keys, isBound(partial_));
            return;
        }
        // Not a sequence after all: dropped, and the byte taken afresh.
        partial_.clear();
        Feed(byte, keys);
    }

    void Clear() { partial_.clear(); }

private:
    void finish(std::string& keys, bool pass) {
        if (pass)
            keys += partial_;
        partial_.clear();
    }

    std::string partial_;
};

KeyDecoder decoder;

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

std::unique_ptr<TerminalReader> TerminalReader::Open(int inFd, int outFd, PlacesSource places) {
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
    std::unique_ptr<TerminalReader> made(new TerminalReader(inFd, outFd, std::move(places)));
    if (made->inStream_ == nullptr || made->outStream_ == nullptr)
        return nullptr;
    return made;
}

TerminalReader::TerminalReader(int inFd, int outFd, PlacesSource places)
    : in_(inFd), out_(outFd), places_(std::move(places)) {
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
    // readline's own completion (Alt-?, Alt-/, ...) has nothing to offer:
    // Tab completes as the commands want it.
    rl_attempted_completion_function = [](const char*, int, int) -> char** {
        rl_attempted_completion_over = 1;
        return nullptr;
    };
    rl_completion_entry_function = [](const char*, int) -> char* { return nullptr; };
    rl_initialize();

    // A multi-line paste runs line by line, as typed.
    rl_variable_bind("enable-bracketed-paste", "off");
    rl_variable_bind("editing-mode", "emacs");
    rl_add_defun("lined-complete", &TerminalReader::completeKey, -1);
    rl_add_defun("lined-end-of-input", &TerminalReader::endOfInputKey, -1);
    rl_add_defun("lined-ignore", &TerminalReader::ignoreKey, -1);
    Keymap keymap = emacs_standard_keymap;
    for (const auto& key : boundKeys())
        rl_bind_keyseq_in_map(key.keys.c_str(), rl_named_function(key.command), keymap);
    rl_bind_key_in_map('\t', &TerminalReader::completeKey, keymap);
    rl_bind_key_in_map(0x12, &TerminalReader::searchKey, keymap);  // Ctrl-R
    rl_bind_key_in_map(0x13, &TerminalReader::searchKey, keymap);  // Ctrl-S
    rl_bind_key_in_map(4, &TerminalReader::endOfInputKey, keymap);  // Ctrl-D
    // Keys that would leave the editor's keys: reading an init file (Ctrl-X
    // Ctrl-R) and vi's keys (Alt-Ctrl-J, Alt-Enter).
    rl_bind_keyseq_in_map("\030\022", &TerminalReader::ignoreKey, keymap);
    rl_bind_keyseq_in_map("\033\n", &TerminalReader::ignoreKey, keymap);
    rl_bind_keyseq_in_map("\033\r", &TerminalReader::ignoreKey, keymap);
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
        return std::unexpected(TerminatedError());
    // A Ctrl-C typed while a command ran was meant for that command, which has
    // finished: it does not drop the line about to be typed.
    outcome_ = Outcome::Reading;
    takeSignals();
    if (outcome_ == Outcome::Terminated)
        return std::unexpected(TerminatedError());

    kind_ = kind;
    line_.clear();
    std::optional<HistoryHidden> noHistory;
    if (kind == LineKind::Answer)
        noHistory.emplace();
    else
        using_history();
    signals::CatchTerminalSignals(true);
    editing_ = true;
    std::string shown(prompt);
    // The window may have changed its size while a command ran.
    rl_reset_screen_size();
    // The terminal in readline's mode before the prompt shows, so that keys
    // typed once it is seen are never echoed by the terminal itself.
    rl_callback_handler_install(shown.c_str(), &TerminalReader::lineDone);
    while (outcome_ == Outcome::Reading) {
        pollfd waitFor[2] = {{in_, POLLIN, 0}, {signals::WakeFd(), POLLIN, 0}};
        int ready = ::poll(waitFor, waitFor[1].fd >= 0 ? 2 : 1, keys_.empty() ? -1 : 0);
        if (signals::Terminating() || (ready > 0 && waitFor[1].revents != 0)) {
            takeSignals();
            if (outcome_ == Outcome::Reading && kind == LineKind::Command && !editing_) {
                // Ctrl-C dropped the line: a fresh one after a fresh prompt.
                editing_ = true;
                rl_callback_handler_install(shown.c_str(), &TerminalReader::lineDone);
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
    editing_ = false;
    rl_callback_sigcleanup();
    rl_callback_handler_remove();  // the terminal as it was
    signals::CatchTerminalSignals(false);

    switch (outcome_) {
    case Outcome::Line:
        if (kind == LineKind::Command && !utf8::TrimSpace(line_).empty())
            add_history(line_.c_str());
        return std::move(line_);
    case Outcome::CtrlD:
        WriteToUser(out_, "^D\n");
        if (kind == LineKind::Answer)
            return std::unexpected(TerminatedError());
        return std::unexpected(EndOfInputError());
    case Outcome::Interrupted:
        return std::unexpected(CancelledError());
    case Outcome::Terminated:
    case Outcome::Gone:
    case Outcome::Reading:
        break;
    }
    WriteToUser(out_, "\n");
    return std::unexpected(TerminatedError());
}

// --- Reading the terminal ---

void TerminalReader::readTerminal() {
    unsigned char bytes[256];
    auto got = ::read(in_, bytes, sizeof bytes);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (got <= 0) {
        gone_ = true;
        return;
    }
    for (ssize_t i = 0; i < got; ++i)
        decoder.Feed(bytes[i], keys_);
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
            decoder.Clear();
            if (!editing_)
                break;
            // A search or a key sequence under way ends; the line shows to
            // its end with ^C after it, then it is dropped.
            rl_callback_sigcleanup();
            rl_point = rl_end;
            rl_redisplay();
            std::fputs("^C\n", outStream_);
            std::fflush(outStream_);
            rl_free_line_state();
            rl_callback_handler_remove();
            editing_ = false;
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
    if (!editing_) {
        signals::Stop();
        return;
    }
    rl_deprep_terminal();
    WriteToUser(out_, "\n");
    signals::Stop();
    rl_prep_terminal(1);
    rl_forced_update_display();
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
    if (reader->outcome_ == Outcome::Reading) {
        reader->line_ = line;
        reader->outcome_ = Outcome::Line;
    }
    std::free(line);
}

int TerminalReader::endOfInputKey(int count, int key) {
    if (rl_end != 0)
        return rl_delete(count, key);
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

int TerminalReader::completeKey(int, int) {
    reader->complete();
    return 0;
}

// --- Completion ---

void TerminalReader::complete() {
    if (kind_ == LineKind::Answer)
        return;
    std::string line(rl_line_buffer, static_cast<std::size_t>(rl_end));
    const auto cursor = static_cast<std::size_t>(rl_point);

    CompletionSources sources;
    auto [baseDir, buffers] = places_();
    for (auto& path : buffers) {
        bool below = !baseDir.empty() && path.size() > baseDir.size() && path.starts_with(baseDir) &&
                     (baseDir.ends_with('/') || path[baseDir.size()] == '/');
        if (below)
            path.erase(0, baseDir.size() + (baseDir.ends_with('/') ? 0 : 1));
        sources.buffers.push_back(std::move(path));
    }
    sources.listDir = [&baseDir](const std::string& dir, std::string_view prefix) {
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

    auto completion = Complete(line, cursor, sources);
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
    if (completion.choices.empty())
        return;

    // The list goes below the whole line, however many rows it takes.
    const int point = rl_point;
    rl_point = rl_end;
    rl_redisplay();
    rl_point = point;
    if (completion.choices.size() > choicesShownUnasked) {
        std::fputs(fmt::format("\n显示全部 {} 项? (y/n)", completion.choices.size()).c_str(), outStream_);
        std::fflush(outStream_);
        int answer = nextByte();
        if (answer != 'y' && answer != 'Y' && answer != ' ') {
            std::fputs("\n", outStream_);
            rl_forced_update_display();
            return;
        }
    }
    int rows = 0;
    int columns = 0;
    rl_get_screen_size(&rows, &columns);
    std::vector<std::string> shown;
    for (const auto& choice : completion.choices)
        shown.push_back(utf8::ShowControls(choice));
    std::fputs(("\n" + FormatChoices(shown, static_cast<std::size_t>(columns > 0 ? columns : 80))).c_str(),
               outStream_);
    rl_forced_update_display();
}
