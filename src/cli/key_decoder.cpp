#include "cli/key_decoder.h"

#include "base/utf8.h"

namespace {

constexpr unsigned char esc = 0x1B;
// No key this reader knows has a longer sequence: beyond this, what is held
// of one stops growing, and the sequence is dropped whole when it ends.
constexpr std::size_t longestHeld = 32;
// ESC twice: Alt with a key that sends ESC itself.
constexpr std::string_view altPrefix = "\033\033";
// What a terminal sends around pasted text once it is asked to (bracketed paste).
constexpr std::string_view pasteStart = "\033[200~";
constexpr std::string_view pasteEnd = "\033[201~";

// The sequences that BoundKeys gives. Every other escape sequence a terminal
// sends (PageUp, Insert, the function keys, Up with Shift, ...) is read whole
// and dropped.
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
    // With Shift, Alt, Ctrl or Meta (xterm's modifier parameter 2 to 16):
    // Left and Right move by character with Shift alone, by word otherwise;
    // Home, End and Delete do what they do without.
    for (int modifier = 2; modifier <= 16; ++modifier) {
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
    // rxvt and PuTTY send Alt with a key as ESC before the key's own
    // sequence: with Left and Right (plain, Shift or Ctrl) it moves by word,
    // with Home, End and Delete it does what they do without, and with Up or
    // Down it does nothing, as xterm's Alt-Up does here.
    const std::size_t plainKeys = keys.size();
    for (std::size_t i = 0; i < plainKeys; ++i) {
        const std::string command = keys[i].command;
        if (command == "previous-history" || command == "next-history")
            continue;
        const char* withAlt = command == "forward-char"    ? "forward-word"
                              : command == "backward-char" ? "backward-word"
                                                           : keys[i].command;
        keys.push_back({"\033" + keys[i].keys, withAlt});
    }
    return keys;
}

bool isBound(std::string_view sequence) {
    for (const auto& key : BoundKeys())
        if (key.keys == sequence)
            return true;
    return false;
}

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

}  // namespace

const std::vector<KeyBinding>& BoundKeys() {
    static const std::vector<KeyBinding> keys = terminalKeys();
    return keys;
}

void KeyDecoder::Feed(std::string_view bytes, std::string& keys) {
    for (char byte : bytes)
        feedByte(static_cast<unsigned char>(byte), keys);
}

void KeyDecoder::feedByte(unsigned char byte, std::string& keys) {
    if (pasting_) {
        pastedByte(byte, keys);
        return;
    }
    if (partial_.empty()) {
        if (byte == esc)
            partial_.push_back(static_cast<char>(esc));
        else
            keys.push_back(static_cast<char>(byte));
        return;
    }
    if (partial_.size() == 1)
        afterEscape(byte, keys);
    else if (partial_ == altPrefix)
        afterAltEscape(byte, keys);
    else if (static_cast<unsigned char>(partial_[1]) >= 0x80)
        inAltCharacter(byte, keys);
    else
        inSequence(byte, keys);
}

// The byte after ESC: a sequence's introducer, the key that Alt was held
// with, or a second ESC.
void KeyDecoder::afterEscape(unsigned char byte, std::string& keys) {
    partial_.push_back(static_cast<char>(byte));
    if (byte == esc || byte == '[' || byte == 'O')
        return;
    if (byte < 0x80)  // Alt with a key: the line editor's Alt keys
        finish(keys, true);
    else if (utf8::SequenceLength(byte) == 1)  // Alt with a byte that starts no character
        finish(keys, false);
}

// After ESC ESC: Alt with a key whose own sequence follows (rxvt's and
// PuTTY's Alt-Left is ESC ESC [ D), or an Escape alone, which does nothing,
// before whatever comes next.
void KeyDecoder::afterAltEscape(unsigned char byte, std::string& keys) {
    if (byte == esc)
        return;
    if (byte == '[' || byte == 'O') {
        partial_.push_back(static_cast<char>(byte));
        return;
    }
    partial_.pop_back();
    afterEscape(byte, keys);
}

// Alt with a character beyond ASCII has nothing to do, and none of its bytes
// may reach the line. A byte that cannot go on with the character is a key of
// its own.
void KeyDecoder::inAltCharacter(unsigned char byte, std::string& keys) {
    if (!isContinuation(byte)) {
        partial_.clear();
        feedByte(byte, keys);
        return;
    }
    partial_.push_back(static_cast<char>(byte));
    if (partial_.size() - 1 == utf8::SequenceLength(static_cast<unsigned char>(partial_[1])))
        finish(keys, false);
}

// CSI (ESC [) or SS3 (ESC O), after ESC when Alt was held with the key:
// parameter and intermediate bytes, then a final byte.
void KeyDecoder::inSequence(unsigned char byte, std::string& keys) {
    const std::size_t intro = partial_[1] == static_cast<char>(esc) ? 2 : 1;
    const bool csi = partial_[intro] == '[';
    // The Linux console's F1 to F5 are CSI, [ and a letter.
    if (csi && partial_.size() == intro + 1 && byte == '[') {
        partial_.push_back('[');
        return;
    }
    // rxvt ends its keys with Shift in $, which is no final byte elsewhere.
    const bool rxvtShift =
        csi && byte == '$' && partial_.find_first_not_of("0123456789", intro + 1) == std::string::npos;
    if (byte >= 0x20 && byte <= 0x3F && !rxvtShift) {
        if (partial_.size() < longestHeld)
            partial_.push_back(static_cast<char>(byte));
        return;
    }
    if ((byte >= 0x40 && byte <= 0x7E) || rxvtShift) {
        partial_.push_back(static_cast<char>(byte));
        if (partial_ == pasteStart) {
            partial_.clear();
            pasting_ = true;
            return;
        }
        finish(keys, isBound(partial_));
        return;
    }
    // Not a sequence after all (a control character, ESC, a byte beyond
    // ASCII): what was held is dropped, and the byte taken afresh.
    partial_.clear();
    feedByte(byte, keys);
}

// --- Pasted text ---

// Inside a paste only its end is looked for: every other byte is text. A
// line end is Enter, so that a pasted block runs line by line as typed; a
// CR LF is one line end. Any other control character, a tab included, goes
// after the line editor's quoted insert (Ctrl-V), so that it lands in the
// line as it is and no key acts.
void KeyDecoder::pastedByte(unsigned char byte, std::string& keys) {
    if (partial_.empty() && byte != esc) {
        pastedText(byte, keys);
        return;
    }
    partial_.push_back(static_cast<char>(byte));
    if (partial_ == pasteEnd) {
        partial_.clear();
        pasting_ = false;
        lastPastedCR_ = false;
        return;
    }
    if (pasteEnd.starts_with(partial_))
        return;
    // Not the end after all: the ESC held is text, and what came after it is
    // looked at again, since it may begin the end.
    std::string held = std::move(partial_);
    partial_.clear();
    pastedText(esc, keys);
    for (std::size_t i = 1; i < held.size(); ++i)
        pastedByte(static_cast<unsigned char>(held[i]), keys);
}

void KeyDecoder::pastedText(unsigned char byte, std::string& keys) {
    const bool afterCR = lastPastedCR_;
    lastPastedCR_ = byte == '\r';
    if (byte == '\r' || (byte == '\n' && !afterCR)) {
        keys.push_back('\r');
        return;
    }
    if (byte == '\n')
        return;
    if (byte < 0x20 || byte == 0x7F)
        keys.push_back(quotedInsert);
    keys.push_back(static_cast<char>(byte));
}

void KeyDecoder::finish(std::string& keys, bool pass) {
    if (pass)
        keys += partial_;
    partial_.clear();
}
