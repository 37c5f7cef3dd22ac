/*
 * Reads and appends the command history file kept in the state folder. Load splits the file on
 * line ends, drops empty lines and keeps only the newest kept lines. Add appends one line with its
 * line end, leaving the trimming to the file helper.
 */
#include "cli/history.h"

#include "store/file_read.h"
#include "store/locked_file.h"

namespace {

constexpr std::string_view fileName = "history";

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

CommandHistory::CommandHistory(StateFolder folder) : folder_(std::move(folder)) {}

bool CommandHistory::Keeps(std::string_view line, std::string_view previous) {
    if (line.empty() || isBlank(line.front()) || line == previous)
        return false;
    // A CR or LF inside the line would split it into several entries when the file is loaded.
    if (line.find_first_of("\r\n") != std::string_view::npos)
        return false;
    return line.find_first_not_of(" \t") != std::string_view::npos;
}

std::vector<std::string> CommandHistory::Load() const {
    std::vector<std::string> lines;
    auto path = folder_.Find(fileName);
    if (!path)
        return lines;
    auto content = fileio::ReadFile(*path);
    // An unreadable file gives an empty history rather than a failure.
    if (!content)
        return lines;
    std::string_view rest = *content;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty())
            lines.emplace_back(line);
        // A last line without '\n' ends the loop by taking the rest.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    // For example, 1005 lines in the file leave the newest 1000, because the first 5 are erased.
    if (lines.size() > kept)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kept));
    return lines;
}

Status CommandHistory::Add(std::string_view line) const {
    TRY_ASSIGN(auto file, folder_.FileFor(fileName));
    std::string entry(line);
    entry.push_back('\n');
    return fileio::AppendKeepingLastLines(file, entry, kept, 0600);
}
