// One text as the file writers take content: in pieces, here a single one.
#pragma once

#include <string>
#include <string_view>

#include "store/file_content.h"

inline fileio::Content Text(std::string_view text) {
    return [text = std::string(text)](const fileio::Sink& write) { write(text); };
}
