// UTF-8 text helpers: code-point units, grapheme clusters, columns,
// lower-casing, white space, and text as a terminal may be given it.
//
// A byte that is not part of a valid UTF-8 sequence is one unit of its own, so
// every text, valid or not, is a sequence of units and every count below is
// defined for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utf8 {

struct Unit {
    char32_t codePoint;  // the decoded code point; the byte's value when !valid
    std::size_t length;  // bytes taken, 1 to 4
    bool valid;
};

// The unit that starts at byteOffset, which must be inside text.
Unit DecodeAt(std::string_view text, std::size_t byteOffset);

// The bytes of the sequence that a byte starts, for text that arrives a byte
// at a time: 2 to 4 after a lead byte, 1 for ASCII and for a byte that can
// start no sequence (a continuation byte, 0xC0, 0xC1, 0xF5 to 0xFF). A valid
// unit that starts with the byte is that long; an invalid one may be shorter.
std::size_t SequenceLength(unsigned char lead);

// The length of text less a sequence its end cuts short (a lead byte and
// fewer continuation bytes than it starts): text cut there, and the rest
// given with what follows, decode and show as the whole would have.
std::size_t WholeUnitsLength(std::string_view text);

// The number of units (code points, each invalid byte counting as one).
std::int64_t CodePointCount(std::string_view text);

// The byte offset where column col starts: col 1 is the first unit, col
// count+1 the end of the text. Empty for any other column.
std::optional<std::size_t> ByteOffsetOfColumn(std::string_view text, std::int64_t col);

// Appends the UTF-8 encoding of a code point.
void AppendCodePoint(std::string& out, char32_t codePoint);

// The columns the text takes on a terminal: 2 for a wide (CJK) character, 0
// for a combining mark, 1 for anything else, an invalid byte included.
std::size_t DisplayWidth(std::string_view text);

// Unicode simple lower-case mapping of every code point; invalid bytes stay as they are.
std::string Lower(std::string_view text);

// Whether the code point is white space: tab, LF, VT, FF, CR, blank, U+0085,
// U+00A0 and every space, line or paragraph separator.
bool IsSpace(char32_t codePoint);

// The text without the white space at both ends.
std::string_view TrimSpace(std::string_view text);

// Grapheme clusters: what a person sees as one character and edits whole (a
// letter with its combining marks, emoji joined by ZWJ, a flag's two
// regional indicators, a Hangul syllable written as jamo), by Unicode's
// rules for extended grapheme clusters. An invalid byte is a cluster of its
// own. Clusters are found from the start of the text.

// Where the cluster that starts at byteOffset ends; byteOffset must be a
// cluster's start inside the text.
std::size_t ClusterEnd(std::string_view text, std::size_t byteOffset);
// The first cluster boundary after byteOffset: the text's size at the end.
std::size_t NextClusterBoundary(std::string_view text, std::size_t byteOffset);
// The last cluster boundary before byteOffset: 0 at the start.
std::size_t PreviousClusterBoundary(std::string_view text, std::size_t byteOffset);

// The columns a terminal gives a cluster written as it is: its code points'
// columns (DisplayWidth), and two at least for a character followed by
// VS16, which asks for it to be drawn as an emoji, two columns wide in
// newer terminals.
std::size_t ClusterWidth(std::string_view cluster);

// The text as a terminal may safely be given it: the C0 control characters
// other than tab and LF, and DEL, in caret notation (ESC as "^[", CR as "^M",
// DEL as "^?"), the C1 code points U+0080 to U+009F as "<U+0085>", and each
// byte that is not part of valid UTF-8 as "\x9B", for some terminals take a
// lone byte 0x9B for CSI. Every valid character beyond ASCII is left as it is.
std::string ShowControls(std::string_view text);
// Whether ShowControls would give the text back unchanged.
bool ShowsAsItIs(std::string_view text);

}  // namespace utf8
