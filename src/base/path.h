// Lexical path handling: cleaning, joining and making absolute, without ever
// touching the file system or following a link.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace path {

// The shortest equivalent text: no "." elements, ".." resolved against the
// element before it, no doubled separators, no trailing separator except the
// root itself. The empty text cleans to ".".
std::string Clean(std::string_view text);

bool IsAbs(std::string_view text);

// The two texts joined with one separator and cleaned; an empty side is left out.
std::string Join(std::string_view left, std::string_view right);

// The text made absolute against base, an absolute directory, then cleaned: the
// one way every relative path is read, against the editor's base directory. An
// absolute text is only cleaned; the empty text stands for base itself.
std::string Resolve(std::string_view base, std::string_view text);

// The text as it stands, a relative one put after base and a separator but
// nothing cleaned: what the system itself would find at the text were base
// the current directory ("nodir/../a.txt" fails when nodir is missing). The
// empty text stays empty.
std::string Anchor(std::string_view base, std::string_view text);

// The process's current directory, which the editor takes as its base
// directory when it starts.
Result<std::string> CurrentDir();

// Everything but the last element, cleaned ("." when there is no directory part).
std::string Dir(std::string_view text);

// The last element, trailing separators ignored ("." for the empty text, "/" for the root).
std::string Base(std::string_view text);

}  // namespace path
