// What a terminal shows of the bytes written to it: rows of character cells
// and a cursor, as xterm keeps them. The part of a terminal that line editing
// uses is modelled: text with wide characters and combining marks, carriage
// return, line feed, backspace, tabs, cursor movement and erasing; colours,
// modes and titles are read and ignored. A character's width is the C
// library's (wcwidth in a UTF-8 locale), not the editor's own reckoning, so
// that a wrong width in the editor shows as a screen that differs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <locale.h>

#include <utf8proc.h>

class TerminalScreen {
public:
    TerminalScreen(int rows, int cols) : rows_(rows), cols_(cols), cells_(rows, Row(cols)) {}

    // Takes what the editor wrote next; a character or an escape sequence
    // may be split between two calls.
    void Feed(std::string_view bytes) {
        for (unsigned char byte : bytes)
            feedByte(byte);
    }

    // The window is now rows x cols, as a terminal resized does it: rows are
    // dropped at the top, columns cut at the right, nothing moves.
    void Resize(int rows, int cols) {
        while (rows < rows_) {
            cells_.erase(cells_.begin());
            --rows_;
        }
        while (rows > rows_) {
            cells_.emplace_back(cols_);
            ++rows_;
        }
        for (auto& row : cells_)
            row.resize(static_cast<std::size_t>(cols));
        cols_ = cols;
        x_ = std::min(x_, cols_);
        y_ = std::min(y_, rows_ - 1);
    }

    int Rows() const { return rows_; }
    int Columns() const { return cols_; }
    int CursorRow() const { return y_; }
    // The cursor's column; the width of the window right after a character
    // drawn in the last column (the next one then starts the next row).
    int CursorColumn() const { return x_; }

    // What row y shows, as a person would copy it: each character with the
    // marks joined to it (composed where Unicode composes them), no blanks at
    // the end. A row outside the window shows nothing.
    std::string Text(int y) const {
        if (y < 0 || y >= rows_)
            return {};
        std::string text;
        for (const Cell& cell : cells_[static_cast<std::size_t>(y)])
            if (!cell.stub)
                text += cell.text.empty() ? std::string(" ") : cell.text;
        text.erase(text.find_last_not_of(' ') + 1);
        return Composed(text);
    }
    // The row the cursor is on.
    std::string CursorText() const { return Text(y_); }

    // Every row and the cursor, for a failure message.
    std::string Picture() const {
        std::string picture;
        for (int y = 0; y < rows_; ++y)
            picture += (y < 10 ? " " : "") + std::to_string(y) + "|" + Text(y) + "|\n";
        return picture + "cursor at row " + std::to_string(y_) + ", column " + std::to_string(x_) + "\n";
    }

    // text with its marks composed (NFC), as the rows are.
    static std::string Composed(std::string_view text) {
        utf8proc_uint8_t* composed = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(std::string(text).c_str()));
        if (composed == nullptr)
            return std::string(text);
        std::string result(reinterpret_cast<const char*>(composed));
        std::free(composed);
        return result;
    }

    // The columns text takes on a terminal: each character's width, by the C
    // library in a UTF-8 locale.
    static int Width(std::string_view text) {
        int columns = 0;
        std::size_t at = 0;
        while (at < text.size()) {
            auto [codePoint, length] = decode(text, at);
            columns += std::max(widthOf(codePoint), 0);
            at += length;
        }
        return columns;
    }

private:
    struct Cell {
        std::string text;   // empty: blank
        bool stub = false;  // the second column of a wide character
    };
    using Row = std::vector<Cell>;

    enum class State { Ground, Escape, EscapeSkipOne, Csi, Osc, OscEscape };

    static int widthOf(char32_t codePoint) {
        static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        locale_t before = ::uselocale(utf8 != static_cast<locale_t>(0) ? utf8 : LC_GLOBAL_LOCALE);
        int width = ::wcwidth(static_cast<wchar_t>(codePoint));
        ::uselocale(before);
        return width;
    }

    // The code point at text[at] and its length in bytes; U+FFFD and one byte
    // for what is not UTF-8.
    static std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
        utf8proc_int32_t codePoint = 0;
        auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                       static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
        if (length <= 0)
            return {U'\uFFFD', 1};
        return {static_cast<char32_t>(codePoint), static_cast<std::size_t>(length)};
    }

    void feedByte(unsigned char byte) {
        switch (state_) {
        case State::Ground:
            if (!pending_.empty() || byte >= 0x80) {
                takeUtf8(byte);
                return;
            }
            if (byte == 0x1b) {
                state_ = State::Escape;
                return;
            }
            if (byte < 0x20 || byte == 0x7f) {
                control(byte);
                return;
            }
            draw(byte);
            return;
        case State::Escape:
            escape(byte);
            return;
        case State::EscapeSkipOne:
            state_ = State::Ground;
            return;
        case State::Csi:
            if (byte >= 0x40 && byte <= 0x7e) {
                state_ = State::Ground;
                csi(static_cast<char>(byte));
            } else {
                sequence_.push_back(static_cast<char>(byte));
            }
            return;
        case State::Osc:
            if (byte == 0x07)
                state_ = State::Ground;
            else if (byte == 0x1b)
                state_ = State::OscEscape;
            return;
        case State::OscEscape:
            state_ = byte == '\\' ? State::Ground : State::Osc;
            return;
        }
    }

    // Gathers the bytes of one UTF-8 character and draws it; what is not
    // UTF-8 shows as U+FFFD.
    void takeUtf8(unsigned char byte) {
        if (!pending_.empty() && (byte & 0xc0) != 0x80) {
            pending_.clear();
            draw(U'\uFFFD');
            feedByte(byte);
            return;
        }
        pending_.push_back(static_cast<char>(byte));
        const auto lead = static_cast<unsigned char>(pending_[0]);
        const std::size_t needed = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
        if (pending_.size() < needed && lead >= 0xc0)
            return;
        auto [codePoint, length] = decode(pending_, 0);
        pending_.clear();
        draw(length == needed ? codePoint : U'\uFFFD');
    }

    void control(unsigned char byte) {
        switch (byte) {
        case '\r':
            x_ = 0;
            break;
        case '\n':
        case '\v':
        case '\f':
            lineFeed();
            break;
        case '\b':
            back(1);
            break;
        case '\t':
            x_ = std::min(std::max(x_, 0) / 8 * 8 + 8, cols_ - 1);
            break;
        default:
            break;  // the bell and the rest show nothing
        }
    }

    void escape(unsigned char byte) {
        state_ = State::Ground;
        switch (byte) {
        case '[':
            state_ = State::Csi;
            sequence_.clear();
            break;
        case ']':
            state_ = State::Osc;
            break;
        case '(':
        case ')':
        case '*':
        case '+':
        case '#':
            state_ = State::EscapeSkipOne;
            break;
        case '7':
            saved_ = {x_, y_};
            break;
        case '8':
            std::tie(x_, y_) = saved_;
            break;
        case 'D':
            lineFeed();
            break;
        case 'E':
            x_ = 0;
            lineFeed();
            break;
        case 'M':
            if (y_ == 0) {
                cells_.pop_back();
                cells_.insert(cells_.begin(), Row(static_cast<std::size_t>(cols_)));
            } else {
                --y_;
            }
            break;
        case 'c':
            cells_.assign(static_cast<std::size_t>(rows_), Row(static_cast<std::size_t>(cols_)));
            x_ = y_ = 0;
            break;
        default:
            break;  // keypad modes and the like
        }
    }

    void csi(char final) {
        std::vector<int> numbers{0};
        bool isPrivate = false;
        for (char c : sequence_) {
            if (c >= '0' && c <= '9')
                numbers.back() = numbers.back() * 10 + (c - '0');
            else if (c == ';')
                numbers.push_back(0);
            else
                isPrivate = true;  // a marker (? > =) or an intermediate byte
        }
        if (isPrivate)
            return;  // modes: bracketed paste, the cursor's look and such
        const int first = numbers[0];
        const int count = std::max(first, 1);
        switch (final) {
        case 'A':
            y_ = std::max(y_ - count, 0);
            break;
        case 'B':
        case 'e':
            y_ = std::min(y_ + count, rows_ - 1);
            break;
        case 'C':
        case 'a':
            x_ = std::min(x_ + count, cols_ - 1);
            break;
        case 'D':
            back(count);
            break;
        case 'E':
            y_ = std::min(y_ + count, rows_ - 1);
            x_ = 0;
            break;
        case 'F':
            y_ = std::max(y_ - count, 0);
            x_ = 0;
            break;
        case 'G':
        case '`':
            x_ = std::clamp(count - 1, 0, cols_ - 1);
            break;
        case 'd':
            y_ = std::clamp(count - 1, 0, rows_ - 1);
            break;
        case 'H':
        case 'f':
            y_ = std::clamp(count - 1, 0, rows_ - 1);
            x_ = std::clamp(std::max(numbers.size() > 1 ? numbers[1] : 0, 1) - 1, 0, cols_ - 1);
            break;
        case 'J':
            eraseInDisplay(first);
            break;
        case 'K':
            eraseInLine(first);
            break;
        case 'X':
            for (int x = x_; x < std::min(x_ + count, cols_); ++x)
                blank(y_, x);
            break;
        case 'P': {
            Row& row = cells_[static_cast<std::size_t>(y_)];
            if (x_ < cols_) {
                auto from = row.begin() + x_;
                row.erase(from, from + std::min(count, cols_ - x_));
                row.resize(static_cast<std::size_t>(cols_));
            }
            break;
        }
        case '@': {
            Row& row = cells_[static_cast<std::size_t>(y_)];
            if (x_ < cols_) {
                row.insert(row.begin() + x_, static_cast<std::size_t>(std::min(count, cols_ - x_)), Cell{});
                row.resize(static_cast<std::size_t>(cols_));
            }
            break;
        }
        default:
            break;  // colours, scrolling regions, reports: nothing shown
        }
    }

    void back(int count) {
        if (x_ == cols_)
            --x_;
        x_ = std::max(x_ - count, 0);
    }

    void lineFeed() {
        if (y_ < rows_ - 1) {
            ++y_;
            return;
        }
        cells_.erase(cells_.begin());
        cells_.emplace_back(static_cast<std::size_t>(cols_));
    }

    void eraseInLine(int how) {
        const int from = how == 0 ? x_ : 0;
        const int to = how == 1 ? std::min(x_ + 1, cols_) : cols_;
        for (int x = from; x < to; ++x)
            blank(y_, x);
    }

    void eraseInDisplay(int how) {
        const int from = how == 0 ? y_ + 1 : 0;
        const int to = how == 1 ? y_ : rows_;
        for (int y = from; y < to; ++y)
            cells_[static_cast<std::size_t>(y)].assign(static_cast<std::size_t>(cols_), Cell{});
        if (how == 0 || how == 1)
            eraseInLine(how);
    }

    // Clears the cell at x of row y, and the other half of a wide character
    // that it is a half of.
    void blank(int y, int x) {
        Row& row = cells_[static_cast<std::size_t>(y)];
        auto at = static_cast<std::size_t>(x);
        if (row[at].stub && at > 0)
            row[at - 1] = Cell{};
        else if (at + 1 < row.size() && row[at + 1].stub)
            row[at + 1] = Cell{};
        row[at] = Cell{};
    }

    void draw(char32_t codePoint) {
        const int width = widthOf(codePoint);
        if (width == 0) {
            join(codePoint);
            return;
        }
        const int columns = width == 2 ? 2 : 1;  // a control's picture: one column
        // After the last column, and for a wide character that does not fit
        // in it, the next row.
        if (x_ == cols_ || (columns == 2 && x_ == cols_ - 1)) {
            x_ = 0;
            lineFeed();
        }
        blank(y_, x_);
        if (columns == 2 && x_ + 1 < cols_)
            blank(y_, x_ + 1);
        Row& row = cells_[static_cast<std::size_t>(y_)];
        row[static_cast<std::size_t>(x_)].text = encode(codePoint);
        if (columns == 2 && x_ + 1 < cols_)
            row[static_cast<std::size_t>(x_ + 1)].stub = true;
        x_ = std::min(x_ + columns, cols_);
    }

    // A character of no width joins the one before the cursor; at the start
    // of a row there is none (tmux drops it there).
    void join(char32_t codePoint) {
        if (x_ == 0)
            return;
        Row& row = cells_[static_cast<std::size_t>(y_)];
        auto at = static_cast<std::size_t>(x_ - 1);
        if (row[at].stub && at > 0)
            --at;
        if (row[at].text.empty())
            row[at].text = " ";
        row[at].text += encode(codePoint);
    }

    static std::string encode(char32_t codePoint) {
        utf8proc_uint8_t bytes[4];
        auto length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(codePoint), bytes);
        return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    }

    int rows_;
    int cols_;
    std::vector<Row> cells_;
    int x_ = 0;
    int y_ = 0;
    std::pair<int, int> saved_{0, 0};
    State state_ = State::Ground;
    std::string sequence_;
    std::string pending_;
};
