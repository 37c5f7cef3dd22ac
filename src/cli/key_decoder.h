// The bytes a terminal sends, split into the keys the line editor is given.
// An escape sequence is held until it is whole, then passed on when its key
// has a job here and dropped when it has none, so that no part of an unknown
// key lands in the line. Plain code over bytes: the terminal reader feeds it
// what it reads, and tests feed it byte streams.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// An escape sequence a terminal sends for a key with a job here, and the line
// editor's command that the key runs (a GNU readline command name).
struct KeyBinding {
    std::string keys;
    const char* command;
};

// Every escape sequence that has a job here, in the forms that xterm, the
// VT220, rxvt and the Linux console send. The terminal reader binds each one.
const std::vector<KeyBinding>& BoundKeys();

// The line editor's quoted insert (Ctrl-V): the key after it goes into the
// line as it is. Pasted control characters are given to the line editor
// after it, so the terminal reader keeps it bound.
constexpr char quotedInsert = 0x16;

class KeyDecoder {
public:
    // Takes the bytes as they were read, in pieces of any size, and appends
    // to keys what is ready for the line editor: every byte outside an escape
    // sequence as it came, a bound sequence whole, and Alt with an ASCII key
    // (ESC and the key) for the line editor's own Alt keys. A sequence cut
    // between two reads is held until its end comes. ESC alone is held too: it
    // does nothing, and a third ESC, or a key that is not a sequence after
    // two, starts a key afresh.
    // Text that the terminal marks as pasted (bracketed paste) is text:
    // a line end in it is Enter, and every other control character, a tab
    // included, comes after quotedInsert, so that no key acts.
    void Feed(std::string_view bytes, std::string& keys);

    // Forgets a sequence begun and not ended, and a paste under way: Ctrl-C
    // drops what was typed.
    void Clear() {
        partial_.clear();
        pasting_ = false;
        lastPastedCR_ = false;
    }

private:
    void feedByte(unsigned char byte, std::string& keys);
    void afterEscape(unsigned char byte, std::string& keys);
    void afterAltEscape(unsigned char byte, std::string& keys);
    void inAltCharacter(unsigned char byte, std::string& keys);
    void inSequence(unsigned char byte, std::string& keys);
    void pastedByte(unsigned char byte, std::string& keys);
    void pastedText(unsigned char byte, std::string& keys);
    // The sequence held is over: passed on when pass is true, dropped otherwise.
    void finish(std::string& keys, bool pass);

    // ESC and what has come after it, while a key is unfinished; inside a
    // paste, what may be the start of its end.
    std::string partial_;
    bool pasting_ = false;
    bool lastPastedCR_ = false;  // a CR LF pasted is one line end
};
