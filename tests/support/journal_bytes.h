// Journals byte by byte, as a test plants them or looks at them: the payload
// of a base of lines, a whole journal, and what a journal file rebuilds.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/file_read.h"
#include "workspace/journal_format.h"

// The payload of a base of lines: their count, then each one's length and bytes.
inline std::string LinesPayload(const std::vector<std::string>& lines) {
    std::string payload;
    journal::PutU64(payload, lines.size());
    for (const auto& line : lines) {
        journal::PutU64(payload, line.size());
        payload += line;
    }
    return payload;
}

// A journal of the file at path whose text starts as lines and then has
// appended appended to it, as an editor gone would have left it.
inline std::string JournalOfLines(const std::string& path, const std::vector<std::string>& lines,
                                  std::string_view appended) {
    return journal::Header() + journal::Record(journal::Kind::Path, path) +
           journal::Record(journal::Kind::Lines, LinesPayload(lines)) +
           journal::ChangeRecord({.kind = Change::Kind::Append, .text = appended});
}

// The buffer the journal file at name rebuilds, a torn last record dropped:
// what a start would make of it now; or why it cannot.
inline Result<std::unique_ptr<TextEditor>> RebuildJournalAt(const std::string& name) {
    TRY_ASSIGN(auto bytes, fileio::ReadFile(name));
    TRY_ASSIGN(auto contents, journal::Read(bytes));
    return journal::Rebuild(contents);
}
