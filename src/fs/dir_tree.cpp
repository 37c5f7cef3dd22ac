#include "fs/dir_tree.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <fmt/format.h>

#include "store/file_read.h"
#include "base/path.h"
#include "base/utf8.h"

namespace {

constexpr std::string_view kMiddleConnector = "├── ";
constexpr std::string_view kLastConnector = "└── ";
constexpr std::string_view kMiddleContinuation = "│   ";
constexpr std::string_view kLastContinuation = "    ";

// Starts a new line in out: every line but the first follows an LF.
void startLine(std::string& out) {
    if (!out.empty())
        out.push_back('\n');
}

// Appends the lines of every entry of one directory, the last one drawn as last.
void formatEntries(const std::vector<fileio::DirEntry>& entries, const std::string& parent,
                   std::string& prefix, std::string& out, const StopCheck& checkStop) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!checkStop())
            return;  // Tree gives up
        detail::formatEntry(entries[i], parent, prefix, i + 1 == entries.size(), out, checkStop);
    }
}

}  // namespace

Result<std::string> Tree(std::string_view baseDir, std::string_view path, const StopCheck& checkStop) {
    const std::string abs = path::Resolve(baseDir, path);
    TRY_ASSIGN(const auto type, fileio::Stat(abs));
    if (type != fileio::FileType::Directory)
        return Fail(fmt::format("{} 不是目录", path.empty() ? baseDir : path));
    TRY_ASSIGN(const auto entries, detail::readEntries(abs));

    std::string out;
    std::string prefix;
    formatEntries(entries, abs, prefix, out, checkStop);
    TRY(checkStop());
    return out;
}

namespace detail {

void formatEntry(const fileio::DirEntry& entry, const std::string& parent, std::string& prefix,
                 bool last, std::string& out, const StopCheck& checkStop) {
    startLine(out);
    out.append(prefix);
    out.append(last ? kLastConnector : kMiddleConnector);
    out.append(entry.name);
    // Links are never directories here, so the walk cannot loop.
    if (!entry.isDir)
        return;

    const std::size_t outerLength = prefix.size();
    prefix.append(last ? kLastContinuation : kMiddleContinuation);
    std::string dir = path::Join(parent, entry.name);
    if (auto children = readEntries(dir); !children) {
        // An unreadable directory is shown, not fatal; its error line always
        // uses the middle connector, even as the only line below it.
        startLine(out);
        out.append(prefix);
        out.append(kMiddleConnector);
        out.append("<error: ");
        out.append(children.error().message);
        out.push_back('>');
    } else {
        formatEntries(*children, dir, prefix, out, checkStop);
    }
    prefix.resize(outerLength);
}

Result<std::vector<fileio::DirEntry>> readEntries(const std::string& path) {
    TRY_ASSIGN(auto listed, fileio::ListDir(path));

    // Lower-case every name once rather than in each comparison.
    struct Keyed {
        std::string key;
        fileio::DirEntry entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(listed.size());
    for (auto& entry : listed)
        keyed.push_back({utf8::Lower(entry.name), std::move(entry)});
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.entry.isDir != b.entry.isDir)
            return a.entry.isDir;
        if (a.key != b.key)
            return a.key < b.key;
        return a.entry.name < b.entry.name;  // names equal once lower-cased: by their own bytes
    });
    std::vector<fileio::DirEntry> entries;
    entries.reserve(keyed.size());
    for (auto& k : keyed)
        entries.push_back(std::move(k.entry));
    return entries;
}

}  // namespace detail
