#include "store/state_folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/directory.h"
#include "store/hidden_file.h"
#include "base/path.h"
#include "store/system_calls.h"

namespace {

// The home directory of the effective user in the password database.
Result<std::string> homeFromPasswords() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        int failed = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
        if (failed == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (failed != 0)
            return FailOs("getpwuid", fmt::format("user {}", ::geteuid()), failed);
        break;
    }
    if (found == nullptr || found->pw_dir == nullptr || !path::IsAbs(found->pw_dir))
        return Fail(fmt::format("no home directory for user {}", ::geteuid()));
    return std::string(found->pw_dir);
}

// Whether what stands at path (when anything does) may be trusted: it
// belongs to the effective user, and as a directory nobody else may write
// to it. Links are followed: a state folder may live elsewhere.
Status trusted(const std::string& path) {
    auto found = sys::Stat(path);
    if (!found && found.error().code == ENOENT)
        return {};
    TRY(found);
    const struct stat& info = *found;
    if (info.st_uid != ::geteuid())
        return Fail(fmt::format("{}: not owned by you", path));
    if (S_ISDIR(info.st_mode) && (info.st_mode & 022) != 0)
        return Fail(fmt::format("{}: writable by others", path));
    return {};
}

// A directory of the folder made here or found: it must belong to the
// effective user, and nobody else may reach into it.
Status ownDirectory(const std::string& dir) {
    TRY(fileio::MakeDirs(dir, 0700));
    TRY(trusted(dir));
    TRY_ASSIGN(const auto info, sys::Stat(dir));
    if ((info.st_mode & 077) != 0)
        return sys::ChmodPath(dir, 0700);
    return {};
}

// What a start could not recover, kept where no start looks again.
constexpr std::string_view kSetAsideFolder = "set-aside";

}  // namespace

StateFolder StateFolder::Locate() {
    // A relative XDG_STATE_HOME is ignored, as the XDG base directory rules
    // ask of every program that reads it.
    const char* stateHome = std::getenv("XDG_STATE_HOME");
    if (stateHome != nullptr && path::IsAbs(stateHome))
        return StateFolder(path::Join(stateHome, "lined"));
    const char* home = std::getenv("HOME");
    Result<std::string> homeDir = home != nullptr && path::IsAbs(home) ? Result<std::string>(home) : homeFromPasswords();
    if (!homeDir)
        return StateFolder(Fail(homeDir.error()));
    return StateFolder(path::Join(*homeDir, ".local/state/lined"));
}

StateFolder::StateFolder(Result<std::string> path) : path_(std::move(path)) {}

Status StateFolder::Check() const {
    TRY(path_);
    return trusted(*path_);
}

Result<std::string> StateFolder::Find(std::string_view sub) const {
    TRY(Check());
    if (sub.empty())
        return *path_;
    std::string found = path::Join(*path_, sub);
    TRY(trusted(found));
    return found;
}

StateFolder::Files StateFolder::FilesIn(std::string_view sub, std::string_view suffix) const {
    Files files;
    auto dir = Find(sub);
    if (!dir)
        return files;
    auto entries = fileio::ListDir(*dir);
    if (!entries)
        return files;
    for (auto& entry : *entries)
        if (!entry.isDir && entry.name.ends_with(suffix))
            files.names.push_back(std::move(entry.name));
    std::sort(files.names.begin(), files.names.end());
    files.dir = std::move(*dir);
    return files;
}

Result<std::string> StateFolder::Make(std::string_view sub) const {
    TRY(path_);
    TRY(ownDirectory(*path_));
    if (sub.empty())
        return *path_;
    std::string made = path::Join(*path_, sub);
    TRY(ownDirectory(made));
    return made;
}

Result<std::string> StateFolder::FileFor(std::string_view name) const {
    TRY(Make());
    return Find(name);
}

Result<std::string> StateFolder::SetAside(const std::string& path) const {
    TRY_ASSIGN(auto dir, Make(kSetAsideFolder));
    const std::string name = path::Base(path);
    std::string to;
    const int failed = fileio::TryNames(
        [&](int number) { return path::Join(dir, number == 0 ? name : fmt::format("{}.{}", name, number)); }, 101,
        [&path](const std::string& at) {
            // Never over something set aside before: each stays until the person looks.
            int moved = sys::CodeOf(sys::Rename(path, at, RENAME_NOREPLACE));
            // A file system that cannot rename so: a second name, then the first one goes.
            if (moved == EINVAL && (moved = sys::CodeOf(sys::Link(path, at))) == 0)
                (void)sys::Remove(path);
            return moved;
        },
        to);
    if (failed != 0)
        return FailOs("rename", path, failed);
    return to;
}
