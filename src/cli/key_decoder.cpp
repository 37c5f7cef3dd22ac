#include "cli/key_decoder.h"

#include "base/utf8.h"

namespace {

constexpr unsigned char esc = 0x1B;
// No key this reader knows has a longer sequence: beyond this, what is held
// of one stops growing, and the sequence is dropped whole when it ends.
constexpr std::size_t longestHeld = 32;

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
    if (partial_.empty()) {
        if (byte == esc)
            partial_.push_back(static_cast<char>(esc));
        else
            keys.push_back(static_cast<char>(byte));
        return;
    }
    if (partial_.size() == 1)
        afterEscape(byte, keys);
    else if (static_cast<unsigned char>(partial_[1]) >= 0x80)
        inAltCharacter(byte, keys);
    else
        inSequence(byte, keys);
}

// The byte after ESC: a sequence's introducer, or the key that Alt was held with.
void KeyDecoder::afterEscape(unsigned char byte, std::string& keys) {
    if (byte == esc)  // Escape alone does nothing; the second one starts a key
        return;
    partial_.push_back(static_cast<char>(byte));
    if (byte == '[' || byte == 'O')
        return;
    if (byte < 0x80)  // Alt with a key: the line editor's Alt keys
        finish(keys, true);
    else if (utf8::SequenceLength(byte) == 1)  // Alt with a byte that starts no character
        finish(keys, false);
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

// CSI (ESC [) or SS3 (ESC O): parameter and intermediate bytes, then a final byte.
void KeyDecoder::inSequence(unsigned char byte, std::string& keys) {
    const bool csi = partial_[1] == '[';
    // The Linux console's F1 to F5 are CSI, [ and a letter.
    if (csi && partial_.size() == 2 && byte == '[') {
        partial_.push_back('[');
        return;
    }
    // rxvt ends its keys with Shift in $, which is no final byte elsewhere.
    const bool rxvtShift = csi && byte == '$' && partial_.find_first_not_of("0123456789", 2) == std::string::npos;
    if (byte >= 0x20 && byte <= 0x3F && !rxvtShift) {
        if (partial_.size() < longestHeld)
            partial_.push_back(static_cast<char>(byte));
        return;
    }
    if ((byte >= 0x40 && byte <= 0x7E) || rxvtShift) {
        partial_.push_back(static_cast<char>(byte));
        finish(keys, isBound(partial_));
        return;
    }
    // Not a sequence after all (a control character, ESC, a byte beyond
    // ASCII): what was held is dropped, and the byte taken afresh.
    partial_.clear();
    feedByte(byte, keys);
}

void KeyDecoder::finish(std::string& keys, bool pass) {
    if (pass)
        keys += partial_;
    partial_.clear();
}
