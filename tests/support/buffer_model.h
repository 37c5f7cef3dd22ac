// A plain model of a text buffer, for the buffer's fuzz target and its random
// unit tests: a vector of lines, two stacks of whole snapshots, and columns
// found by cutting a line into units by the Unicode standard's table of
// well-formed sequences (wellformed::Units), not by the editor's own helpers.
// Each edit returns the message the buffer must fail with, or "" on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tests/support/utf8_units.h"

class BufferModel {
public:
    using Lines = std::vector<std::string>;

    Lines lines;
    bool modified = false;

    // Cuts text at LF, a CR right before an LF belonging to the line end.
    static Lines Pieces(std::string_view text) {
        Lines out(1);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') {
                if (!out.back().empty() && out.back().back() == '\r')
                    out.back().pop_back();
                out.emplace_back();
            } else {
                out.back().push_back(text[i]);
            }
        }
        return out;
    }

    static std::int64_t UnitCount(std::string_view line) { return static_cast<std::int64_t>(wellformed::Units(line).size()); }

    void Append(std::string_view text) {
        auto before = lines;
        for (auto& piece : Pieces(text))
            lines.push_back(piece);
        record(std::move(before));
    }

    std::string Insert(std::int64_t line, std::int64_t col, std::string_view text) {
        if (auto failed = checkPosition(line, col, true); !failed.empty())
            return failed;
        auto before = lines;
        if (lines.empty())
            lines.emplace_back();
        auto idx = static_cast<std::size_t>(line - 1);
        auto at = offsetOf(lines[idx], col);
        splice(idx, at, at, text);
        record(std::move(before));
        return "";
    }

    // Delete (no text) and replace: the span is tested against the line as it
    // is, and the new text goes where the removed units were.
    std::string Remove(std::int64_t line, std::int64_t col, std::int64_t length,
                       std::optional<std::string_view> text) {
        if (auto failed = checkPosition(line, col, false); !failed.empty())
            return failed;
        if (length < 1)
            return "删除长度必须大于0";
        auto idx = static_cast<std::size_t>(line - 1);
        if (length > UnitCount(lines[idx]) - col + 1)
            return "删除长度超出行尾";
        auto before = lines;
        auto from = offsetOf(lines[idx], col);
        auto to = offsetOf(lines[idx], col + length);
        splice(idx, from, to, text.value_or(""));
        record(std::move(before));
        return "";
    }

    std::string Undo() { return move(undo_, redo_, "没有可撤销的操作"); }
    std::string Redo() { return move(redo_, undo_, "没有可重做的操作"); }

    // The lines start..end, or the message.
    std::pair<Lines, std::string> Show(std::int64_t start, std::int64_t end) const {
        auto count = static_cast<std::int64_t>(lines.size());
        if (count == 0)
            return {};
        if (start < 1 || start > count)
            return {{}, fmt::format("起始行越界: {}", start)};
        if (end == 0)
            end = count;
        if (end < start || end > count)
            return {{}, fmt::format("结束行越界: {}", end)};
        return {Lines(lines.begin() + (start - 1), lines.begin() + end), ""};
    }

    // The text as saved: an LF between lines.
    std::string Text() const {
        std::string text;
        for (std::size_t i = 0; i < lines.size(); ++i)
            text += (i ? "\n" : "") + lines[i];
        return text;
    }

private:
    // The byte offset where column col starts; col must be in 1 .. units + 1.
    static std::size_t offsetOf(std::string_view line, std::int64_t col) {
        std::size_t offset = 0;
        auto units = wellformed::Units(line);
        for (std::int64_t i = 0; i < col - 1; ++i)
            offset += units[static_cast<std::size_t>(i)].size();
        return offset;
    }

    std::string checkPosition(std::int64_t line, std::int64_t col, bool lineEnd) const {
        if (lines.empty())
            return lineEnd && line == 1 && col == 1 ? "" : "空文件只能在1:1位置插入";
        if (line < 1 || line > static_cast<std::int64_t>(lines.size()))
            return fmt::format("行号越界: {}", line);
        auto count = UnitCount(lines[static_cast<std::size_t>(line - 1)]);
        if (col < 1 || col > count + (lineEnd ? 1 : 0))
            return fmt::format("列号越界: {}", col);
        return "";
    }

    // Text put in at a byte span of a line, cut into lines.
    void splice(std::size_t lineIdx, std::size_t from, std::size_t to, std::string_view text) {
        std::string left = lines[lineIdx].substr(0, from), right = lines[lineIdx].substr(to);
        auto added = Pieces(text);
        added.front().insert(0, left);
        added.back() += right;
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(lineIdx));
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lineIdx), added.begin(), added.end());
    }

    void record(Lines before) {
        undo_.push_back(std::move(before));
        redo_.clear();
        modified = true;
    }

    // The stacks are strict, so the top of from is the state the step returns
    // to, and the lines as they are go on top of to.
    std::string move(std::vector<Lines>& from, std::vector<Lines>& to, const char* emptyMessage) {
        if (from.empty())
            return emptyMessage;
        to.push_back(std::move(lines));
        lines = std::move(from.back());
        from.pop_back();
        modified = true;
        return "";
    }

    std::vector<Lines> undo_, redo_;  // whole snapshots: the states before, and after, each step
};
