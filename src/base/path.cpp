/*
 * Lexical path handling on text alone. Clean splits at '/', drops empty and "." elements and folds
 * ".." into the element before it. Join, Resolve and Dir build a text and hand it to Clean, so
 * their results share one form. Anchor alone leaves its result uncleaned, and CurrentDir is the
 * one call that asks the system.
 */
#include "base/path.h"

#include <cerrno>
#include <string>
#include <vector>

#include <unistd.h>

namespace path {

std::string Clean(std::string_view text) {
    if (text.empty())
        return ".";
    const bool rooted = text.front() == '/';
    std::vector<std::string_view> elements;
    std::size_t pos = 0;
    // Running up to size() inclusive reads the element after the last slash: "a/b/" gives "a", "b"
    // and an empty element, which is skipped, and pos ends past the text.
    while (pos <= text.size()) {
        auto next = text.find('/', pos);
        if (next == std::string_view::npos)
            next = text.size();
        auto element = text.substr(pos, next - pos);
        pos = next + 1;
        if (element.empty() || element == ".")
            continue;
        if (element == "..") {
            // A ".." above the start stays in a relative path ("../../a" is kept whole) but is
            // dropped at the root, where "/../a" cleans to "/a".
            if (!elements.empty() && elements.back() != "..")
                elements.pop_back();
            else if (!rooted)
                elements.push_back(element);
            continue;
        }
        elements.push_back(element);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0)
            out.push_back('/');
        out.append(elements[i]);
    }
    // Everything folded away, as in "a/..", leaves nothing and gives ".".
    return out.empty() ? "." : out;
}

bool IsAbs(std::string_view text) {
    return !text.empty() && text.front() == '/';
}

std::string Join(std::string_view left, std::string_view right) {
    if (left.empty() && right.empty())
        return "";
    if (left.empty())
        return Clean(right);
    if (right.empty())
        return Clean(left);
    std::string joined(left);
    joined.push_back('/');
    joined.append(right);
    return Clean(joined);
}

std::string Resolve(std::string_view base, std::string_view text) {
    return IsAbs(text) ? Clean(text) : Join(base, text);
}

std::string Anchor(std::string_view base, std::string_view text) {
    if (text.empty() || IsAbs(text))
        return std::string(text);
    std::string anchored(base);
    anchored.push_back('/');
    anchored.append(text);
    return anchored;
}

Result<std::string> CurrentDir() {
    std::string cwd(256, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        // ERANGE means the buffer is too short: it doubles from 256 bytes until the directory
        // fits, and any other error fails.
        if (errno != ERANGE)
            return FailOs("getwd", ".", errno);
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(cwd.find('\0'));
    return Clean(cwd);
}

std::string Dir(std::string_view text) {
    auto slash = text.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    // The slash is kept so that "/a" gives Clean("/"), the root, rather than the empty text.
    return Clean(text.substr(0, slash + 1));
}

std::string Base(std::string_view text) {
    if (text.empty())
        return ".";
    while (text.size() > 1 && text.back() == '/')
        text.remove_suffix(1);
    if (text == "/")
        return "/";
    auto slash = text.rfind('/');
    return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

}  // namespace path
