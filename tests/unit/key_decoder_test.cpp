#include "cli/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// What a fresh decoder hands the line editor for the bytes, read in one piece.
std::string decode(std::string_view bytes) {
    KeyDecoder decoder;
    std::string keys;
    decoder.Feed(bytes, keys);
    return keys;
}

// The line editor's command that a sequence is bound to; empty when none.
std::string commandOf(std::string_view sequence) {
    for (const auto& key : BoundKeys())
        if (key.keys == sequence)
            return key.command;
    return "";
}

// What terminals send for keys with a job here, and the command each runs.
struct BoundCase {
    const char* key;
    std::string bytes;
    const char* command;
};
const BoundCase boundCases[] = {
    {"Up", "\033[A", "previous-history"},
    {"Down (SS3)", "\033OB", "next-history"},
    {"Right", "\033[C", "forward-char"},
    {"Left (SS3)", "\033OD", "backward-char"},
    {"Home", "\033[H", "beginning-of-line"},
    {"Home (SS3)", "\033OH", "beginning-of-line"},
    {"Home (VT220)", "\033[1~", "beginning-of-line"},
    {"Home (rxvt)", "\033[7~", "beginning-of-line"},
    {"End", "\033[F", "end-of-line"},
    {"End (VT220)", "\033[4~", "end-of-line"},
    {"End (rxvt)", "\033[8~", "end-of-line"},
    {"Delete", "\033[3~", "delete-char"},
    {"Shift-Right", "\033[1;2C", "forward-char"},
    {"Shift-Left", "\033[1;2D", "backward-char"},
    {"Alt-Left", "\033[1;3D", "backward-word"},
    {"Ctrl-Right", "\033[1;5C", "forward-word"},
    {"Ctrl-Alt-Shift-Left", "\033[1;8D", "backward-word"},
    {"Ctrl-Home", "\033[1;5H", "beginning-of-line"},
    {"Shift-End (VT220)", "\033[4;2~", "end-of-line"},
    {"Ctrl-Delete", "\033[3;5~", "delete-char"},
    {"rxvt Shift-Right", "\033[c", "forward-char"},
    {"rxvt Shift-Left", "\033[d", "backward-char"},
    {"rxvt Ctrl-Right", "\033Oc", "forward-word"},
    {"rxvt Ctrl-Left", "\033Od", "backward-word"},
    {"rxvt Shift-Home", "\033[7$", "beginning-of-line"},
    {"rxvt Ctrl-End", "\033[8^", "end-of-line"},
    {"rxvt Ctrl-Shift-Delete", "\033[3@", "delete-char"},
    // Alt as rxvt and PuTTY send it, ESC before the key's own sequence:
    // Left and Right move by word.
    {"rxvt Alt-Right", "\033\033[C", "forward-word"},
    {"rxvt Alt-Left", "\033\033[D", "backward-word"},
    {"rxvt Alt-Left (SS3)", "\033\033OD", "backward-word"},
    {"rxvt Alt-Shift-Right", "\033\033[c", "forward-word"},
    {"rxvt Alt-Ctrl-Left", "\033\033Od", "backward-word"},
    {"rxvt Alt-Home", "\033\033[7~", "beginning-of-line"},
    {"rxvt Alt-Delete", "\033\033[3~", "delete-char"},
    // xterm's Meta (parameters 9 to 16).
    {"Meta-Left", "\033[1;9D", "backward-word"},
    {"Meta-Ctrl-Right", "\033[1;13C", "forward-word"},
    {"Meta-End", "\033[1;9F", "end-of-line"},
};

// Byte streams and what the line editor is given for each.
struct StreamCase {
    const char* what;
    std::string bytes;
    std::string keys;
};
const StreamCase streamCases[] = {
    // Text and control keys pass as they come.
    {"text and Enter", "load a.txt\r", "load a.txt\r"},
    {"wide characters, an emoji, a combining mark", "中文😀e\u0301", "中文😀e\u0301"},
    {"control keys", "\x01\x03\x04\t\x12\x7f", "\x01\x03\x04\t\x12\x7f"},
    {"invalid bytes", "a\xFF\xC3(\x80", "a\xFF\xC3(\x80"},
    // Alt with an ASCII key is the line editor's: ESC and the key.
    {"Alt-b", "\033b", "\033b"},
    {"Alt-Backspace", "\033\x7f", "\033\x7f"},
    {"Alt-Enter", "\033\r", "\033\r"},
    {"Alt-[ before text", "\033[中", "中"},
    // Alt with a character beyond ASCII does nothing.
    {"Alt-e acute", "\033\u00e9x", "x"},
    {"Alt-中", "\033中x", "x"},
    {"Alt with an emoji", "\033😀x", "x"},
    {"Alt with a continuation byte", "\033\x80x", "x"},
    {"Alt with an invalid byte", "\033\xFFx", "x"},
    {"Alt with a character cut short by a letter", "\033\xE4\xB8x", "x"},
    {"Alt with a character cut short by a key", "\033\xC3\033[D", "\033[D"},
    // Escape alone does nothing: held, and a second one starts a key afresh.
    {"a lone Escape", "\033", ""},
    {"Escape, then Alt-b", "\033\033b", "\033b"},
    {"Escape twice, then Alt-b", "\033\033\033b", "\033b"},
    {"Escape twice, then Left with Alt", "\033\033\033\033[D", "\033\033[D"},
    // Alt before a sequence with no job with Alt does nothing: Up and Down,
    // and keys without a job anyway.
    {"rxvt Alt-Up", "\033\033[Ax", "x"},
    {"rxvt Alt-Down (SS3)", "\033\033OBx", "x"},
    {"rxvt Alt-PageUp", "\033\033[5~x", "x"},
    {"rxvt Alt with the Linux console's F1", "\033\033[[Ax", "x"},
    {"a control key after Alt's ESC and introducer", "\033\033[\x01", "\x01"},
    // Keys without a job are dropped whole, and what follows them stays.
    {"PageUp", "\033[5~x", "x"},
    {"Insert", "\033[2~x", "x"},
    {"F1 (SS3)", "\033OPx", "x"},
    {"F5", "\033[15~x", "x"},
    {"Ctrl-F5", "\033[15;5~x", "x"},
    {"Shift-Up", "\033[1;2Ax", "x"},
    {"Shift-Tab", "\033[Zx", "x"},
    {"keypad Enter in application mode", "\033OMx", "x"},
    {"Linux console F1", "\033[[Ax", "x"},
    {"focus in", "\033[Ix", "x"},
    {"a mouse report", "\033[<0;12;5Mx", "x"},
    {"a sequence longer than any key", "\033[" + std::string(40, '1') + "~x", "x"},
    // A sequence broken off: what was held is dropped, what broke it is taken afresh.
    {"a control key inside a sequence", "\033[1;\x01", "\x01"},
    {"Escape inside a sequence", "\033[1;5\033[C", "\033[C"},
    // Pasted text (bracketed by ESC [200~ and ESC [201~) is text: a line end
    // is Enter, any other control character comes after Ctrl-V, the line
    // editor's quoted insert, so that it lands in the line and no key acts.
    {"a pasted tab", "\033[200~t1\tt2\033[201~", "t1\x16\tt2"},
    {"keys in a paste", "\033[200~\033[D\x01\x7f\x03x\033[201~", "\x16\033[D\x16\x01\x16\x7f\x16\x03x"},
    {"a pasted block of lines", "\033[200~l1\nl2\r\nl3\rl4\n\n\033[201~", "l1\rl2\rl3\rl4\r\r"},
    {"a paste that looks like its end and is not",
     "\033[200~\033[201\033\033[201x\033[201~", "\x16\033[201\x16\033\x16\033[201x"},
    {"text beyond ASCII and invalid bytes pasted", "\033[200~中\u0301\xFF\033[201~", "中\u0301\xFF"},
    {"keys after a paste", "\033[200~x\033[201~\033[D\t\033\033[C", "x\033[D\t\033\033[C"},
    {"a CR pasted, then LF typed", "\033[200~a\r\033[201~\n", "a\r\n"},
    {"an empty paste", "\033[200~\033[201~x", "x"},
    {"Escape after SS3's introducer", "\033O\033[C", "\033[C"},
    {"Escape after the Linux console's introducer", "\033[[\033[C", "\033[C"},
};

TEST(KeyDecoder, PassesTheKeysWithAJobWhole) {
    for (const auto& c : boundCases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(commandOf(c.bytes), c.command);
        EXPECT_EQ(decode(c.bytes + "x"), c.bytes + "x");
    }
    // Every sequence the line editor binds gets through to it.
    for (const auto& key : BoundKeys())
        EXPECT_EQ(decode(key.keys + "x"), key.keys + "x") << key.command;
}

TEST(KeyDecoder, GivesEachStreamItsKeysAndTextAndDropsTheRest) {
    for (const auto& c : streamCases)
        EXPECT_EQ(decode(c.bytes), c.keys) << c.what;
}

// A read may end anywhere: inside a character, an escape sequence or right
// after ESC. Cut in two at every point, a stream gives what it gives whole.
TEST(KeyDecoder, GivesTheSameWhereverTheReadsAreCut) {
    std::vector<std::pair<std::string, std::string>> streams;
    for (const auto& c : streamCases)
        streams.emplace_back(c.bytes, c.keys);
    for (const auto& c : boundCases)
        streams.emplace_back(c.bytes + "x", c.bytes + "x");
    for (const auto& [bytes, expected] : streams) {
        for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
            KeyDecoder decoder;
            std::string keys;
            decoder.Feed(bytes.substr(0, cut), keys);
            decoder.Feed(bytes.substr(cut), keys);
            EXPECT_EQ(keys, expected) << testing::PrintToString(bytes) << " cut after " << cut;
        }
    }
}

// Ctrl-C drops what was typed: the part of a sequence held so far goes, and
// so does a paste under way; what comes after it is taken as keys.
TEST(KeyDecoder, ClearForgetsASequenceBegun) {
    for (std::string begun :
         {"\033", "\033[1;", "\033O", "\033\xE4\xB8", "\033\033", "\033\033[", "\033[200~", "\033[200~\033[20"}) {
        KeyDecoder decoder;
        std::string keys;
        decoder.Feed(begun, keys);
        decoder.Clear();
        decoder.Feed("\t5C", keys);
        EXPECT_EQ(keys, "\t5C") << testing::PrintToString(begun);
    }
}

}  // namespace
