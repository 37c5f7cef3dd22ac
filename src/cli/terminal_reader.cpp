#include "cli/terminal_reader.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>

#include <fcntl.h>
#include <histedit.h>
#include <poll.h>
#include <unistd.h>

#include "base/file_io.h"
#include "base/path.h"
#include "base/signals.h"
#include "base/utf8.h"
#include "cli/completion.h"

namespace {

constexpr wchar_t ctrlE = 0x05;  // ed-move-to-end

std::wstring toWide(std::string_view text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto unit = utf8::DecodeAt(text, i);
        wide.push_back(unit.valid ? static_cast<wchar_t>(unit.codePoint) : L'\uFFFD');
        i += unit.length;
    }
    return wide;
}

std::string toUtf8(const wchar_t* begin, const wchar_t* end) {
    std::string text;
    text.reserve(static_cast<std::size_t>(end - begin));
    for (const wchar_t* c = begin; c != end; ++c)
        utf8::AppendCodePoint(text, static_cast<char32_t>(*c));
    return text;
}

// The bytes of a UTF-8 sequence that starts with lead; 0 for a byte that cannot start one.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

TerminalReader* readerOf(EditLine* el) {
    void* data = nullptr;
    el_wget(el, EL_CLIENTDATA, &data);
    return static_cast<TerminalReader*>(data);
}

// Keys beyond libedit's emacs defaults, as terminals send them: Home, End and
// Delete in their usual forms, Ctrl and Alt with the arrows for word moves,
// Ctrl-W and Ctrl-U as shells have them, and Ctrl-R for searching the history.
constexpr const wchar_t* keyBindings[][2] = {
    {L"\033[H", L"ed-move-to-beg"},      {L"\033[F", L"ed-move-to-end"},
    {L"\033OH", L"ed-move-to-beg"},      {L"\033OF", L"ed-move-to-end"},
    {L"\033[1~", L"ed-move-to-beg"},     {L"\033[4~", L"ed-move-to-end"},
    {L"\033[7~", L"ed-move-to-beg"},     {L"\033[8~", L"ed-move-to-end"},
    {L"\033[3~", L"ed-delete-next-char"},
    {L"\033[1;5C", L"em-next-word"},     {L"\033[1;5D", L"ed-prev-word"},
    {L"\033[1;3C", L"em-next-word"},     {L"\033[1;3D", L"ed-prev-word"},
    {L"^W", L"ed-delete-prev-word"},     {L"^U", L"vi-kill-line-prev"},
    {L"^R", L"em-inc-search-prev"},      {L"^I", L"lined-complete"},
};

}  // namespace

std::unique_ptr<TerminalReader> TerminalReader::Open(int inFd, int outFd, BufferPaths bufferPaths) {
    // libedit reads the character type when it starts: UTF-8, set here and
    // nowhere else, so that no variable of the environment decides it.
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
        return nullptr;
    std::unique_ptr<TerminalReader> reader(new TerminalReader(inFd, outFd, std::move(bufferPaths)));
    if (reader->el_ == nullptr)
        return nullptr;
    return reader;
}

TerminalReader::TerminalReader(int inFd, int outFd, BufferPaths bufferPaths)
    : in_(inFd), out_(outFd), bufferPaths_(std::move(bufferPaths)) {
    if (auto base = path::Abs(""))
        baseDir_ = *base;
    // libedit writes through a stdio stream of its own, over a copy of the
    // descriptors, so that closing it leaves standard input and output open.
    FILE* in = ::fdopen(::fcntl(inFd, F_DUPFD_CLOEXEC, 3), "r");
    FILE* out = ::fdopen(::fcntl(outFd, F_DUPFD_CLOEXEC, 3), "w");
    if (in == nullptr || out == nullptr) {
        if (in != nullptr)
            std::fclose(in);
        if (out != nullptr)
            std::fclose(out);
        return;
    }
    el_ = el_init("lined", in, out, out);
    if (el_ == nullptr)
        return;
    // No el_source: the editor reads no configuration file, ~/.editrc included.
    // No EL_SIGNAL: the editor's own handlers (base/signals.h) stay in place.
    el_wset(el_, EL_CLIENTDATA, static_cast<void*>(this));
    el_wset(el_, EL_EDITOR, L"emacs");
    el_wset(el_, EL_SIGNAL, 0);
    el_wset(el_, EL_PROMPT, &TerminalReader::prompt);
    el_wset(el_, EL_GETCFN, &TerminalReader::getChar);
    el_wset(el_, EL_ADDFN, L"lined-complete", L"Complete the word before the cursor",
            &TerminalReader::complete);
    for (const auto& [keys, function] : keyBindings)
        el_wset(el_, EL_BIND, keys, function, nullptr);

    history_ = history_winit();
    HistEventW event;
    history_w(history_, &event, H_SETSIZE, INT_MAX);
    el_wset(el_, EL_HIST, history_w, history_);
}

TerminalReader::~TerminalReader() {
    if (el_ == nullptr)
        return;
    FILE* in = nullptr;
    FILE* out = nullptr;
    el_get(el_, EL_GETFP, 0, &in);
    el_get(el_, EL_GETFP, 1, &out);
    el_end(el_);
    history_wend(history_);
    std::fclose(in);
    std::fclose(out);
}

Result<std::string> TerminalReader::ReadLine(std::string_view prompt, LineKind kind) {
    // The terminal is gone: nothing more can be read, and nobody would answer.
    if (gone_)
        return std::unexpected(TerminatedError());
    // A Ctrl-C typed while a command ran was meant for that command, which has
    // finished: it does not drop the line about to be typed.
    if (!takeSignals())
        return std::unexpected(TerminatedError());
    prompt_ = toWide(prompt);
    signals::CatchTerminalSignals(true);
    for (;;) {
        interrupted_ = false;
        injected_.clear();
        int count = 0;
        editing_ = true;
        // The terminal in libedit's mode before the prompt shows, so that keys
        // typed once it is seen are never echoed by the terminal itself.
        el_set(el_, EL_PREP_TERM, 1);
        const wchar_t* line = el_wgets(el_, &count);
        editing_ = false;
        if (interrupted_ && kind == LineKind::Command)
            continue;  // the line is dropped; ask again
        signals::CatchTerminalSignals(false);
        if (terminated_) {
            // el_wgets has put the terminal back as it found it.
            fileio::WriteAll(out_, "\n");
            return std::unexpected(TerminatedError());
        }
        if (interrupted_)
            return std::unexpected(CancelledError());  // Ctrl-C at a question
        if (gone_)
            return std::unexpected(TerminatedError());
        if (line == nullptr || count <= 0) {
            // Ctrl-D on an empty line. The terminal is still there: after the
            // exit procedure it asks, it goes on answering. At a question it
            // means no answer will come, and the editor ends keeping the text.
            fileio::WriteAll(out_, "\n");  // after the ^D that libedit shows
            if (kind == LineKind::Answer)
                return std::unexpected(TerminatedError());
            return std::unexpected(EndOfInputError());
        }
        const wchar_t* end = line + count;
        while (end != line && (end[-1] == L'\n' || end[-1] == L'\r'))
            --end;
        std::string text = toUtf8(line, end);
        if (kind == LineKind::Command && !utf8::TrimSpace(text).empty()) {
            HistEventW event;
            std::wstring entry(line, end);
            history_w(history_, &event, H_ENTER, entry.c_str());
        }
        return text;
    }
}

// --- libedit's hooks ---

wchar_t* TerminalReader::prompt(EditLine* el) {
    return readerOf(el)->prompt_.data();
}

int TerminalReader::getChar(EditLine* el, wchar_t* ch) {
    return readerOf(el)->nextChar(ch);
}

unsigned char TerminalReader::complete(EditLine* el, int) {
    return readerOf(el)->completeWord();
}

int TerminalReader::nextChar(wchar_t* ch) {
    if (!injected_.empty()) {
        *ch = injected_.front();
        injected_.erase(0, 1);
        return 1;
    }
    pollfd waitFor[2] = {{in_, POLLIN, 0}, {signals::WakeFd(), POLLIN, 0}};
    for (;;) {
        if (signals::Terminating() || (waitFor[1].revents != 0 && !takeSignals())) {
            terminated_ = true;
            errno = EINTR;
            return -1;
        }
        if (interrupted_) {
            // Ctrl-C: show the line to its end with ^C after it, then let
            // libedit finish it as if Enter was pressed; ReadLine drops it.
            injected_ = std::wstring(1, ctrlE) + L"^C\n";
            return nextChar(ch);
        }
        waitFor[0].revents = waitFor[1].revents = 0;
        int ready = ::poll(waitFor, waitFor[1].fd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno != EINTR) {
            gone_ = true;
            return -1;
        }
        if (ready <= 0 || waitFor[1].revents != 0 || waitFor[0].revents == 0)
            continue;

        unsigned char byte = 0;
        auto got = ::read(in_, &byte, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0) {
            // In the line editor's mode Ctrl-D is a key like any other: a read
            // that ends or fails means the terminal has hung up or gone.
            gone_ = true;
            return got == 0 ? 0 : -1;
        }
        if (!pendingBytes_.empty() && (byte & 0xC0) != 0x80) {
            // A sequence cut short: it stands for one unknown character, and
            // this byte starts the next one.
            pendingBytes_.clear();
            injected_.push_back(static_cast<wchar_t>(byte));
            *ch = L'\uFFFD';
            return 1;
        }
        pendingBytes_.push_back(static_cast<char>(byte));
        std::size_t needed = sequenceLength(static_cast<unsigned char>(pendingBytes_.front()));
        if (needed == 0) {
            pendingBytes_.clear();
            *ch = L'\uFFFD';
            return 1;
        }
        if (pendingBytes_.size() < needed)
            continue;
        auto unit = utf8::DecodeAt(pendingBytes_, 0);
        pendingBytes_.clear();
        *ch = unit.valid ? static_cast<wchar_t>(unit.codePoint) : L'\uFFFD';
        return 1;
    }
}

bool TerminalReader::takeSignals() {
    while (auto caught = signals::Take()) {
        switch (caught->meaning) {
        case signals::Meaning::Terminate:
            return false;
        case signals::Meaning::Interrupt:
            interrupted_ = el_ != nullptr;
            break;
        case signals::Meaning::Suspend:
            suspend();
            break;
        case signals::Meaning::Resize:
            el_resize(el_);
            break;
        }
    }
    return true;
}

void TerminalReader::suspend() {
    if (!editing_) {
        signals::Stop();
        return;
    }
    el_set(el_, EL_PREP_TERM, 0);
    fileio::WriteAll(out_, "\n");
    signals::Stop();
    el_set(el_, EL_PREP_TERM, 1);
    el_set(el_, EL_REFRESH);
}

// --- Completion ---

unsigned char TerminalReader::completeWord() {
    const LineInfoW* info = el_wline(el_);
    std::string before = toUtf8(info->buffer, info->cursor);
    std::string line = before + toUtf8(info->cursor, info->lastchar);

    CompletionSources sources;
    for (auto& path : bufferPaths_()) {
        bool below = !baseDir_.empty() && path.size() > baseDir_.size() && path.starts_with(baseDir_) &&
                     (baseDir_.ends_with('/') || path[baseDir_.size()] == '/');
        if (below)
            path.erase(0, baseDir_.size() + (baseDir_.ends_with('/') ? 0 : 1));
        sources.buffers.push_back(std::move(path));
    }
    sources.listDir = [](const std::string& dir, std::string_view prefix) {
        std::string path = dir.empty() ? std::string(".") : dir;
        auto entries = fileio::ListDir(path);
        std::vector<fileio::DirEntry> fitting;
        if (!entries)
            return fitting;
        for (auto& entry : *entries) {
            if (!entry.name.starts_with(prefix))
                continue;
            // Only the names that fit are looked at twice: a link to a
            // directory completes as a directory.
            if (!entry.isDir) {
                auto type = fileio::Stat(path::Join(path, entry.name));
                entry.isDir = type && *type == fileio::FileType::Directory;
            }
            fitting.push_back(std::move(entry));
        }
        return fitting;
    };

    auto completion = Complete(line, before.size(), sources);
    if (!completion.matched)
        return CC_REFRESH_BEEP;
    std::string_view typed = std::string_view(before).substr(completion.wordStart);
    if (completion.replacement != typed) {
        el_wdeletestr(el_, static_cast<int>(utf8::CodePointCount(typed)));
        el_winsertstr(el_, toWide(completion.replacement).c_str());
    }
    if (completion.choices.empty())
        return CC_REFRESH;
    int columns = 80;
    el_get(el_, EL_GETTC, "co", &columns);
    FILE* out = nullptr;
    el_get(el_, EL_GETFP, 1, &out);
    std::fflush(out);
    fileio::WriteAll(out_, "\n" + FormatChoices(completion.choices, static_cast<std::size_t>(columns)));
    return CC_REDISPLAY;
}
