#include "workspace/state_folder.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/directory.h"
#include "base/path.h"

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

// A directory of the folder made here or found: it must belong to the
// effective user, and nobody else may reach into it.
Status ownDirectory(const std::string& dir) {
    TRY(fileio::MakeDirs(dir, 0700));
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0)
        return FailOs("stat", dir, errno);
    if (info.st_uid != ::geteuid())
        return Fail(fmt::format("{}: not owned by you", dir));
    if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return FailOs("chmod", dir, errno);
    return {};
}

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

Result<std::string> StateFolder::Find(std::string_view sub) const {
    TRY(path_);
    return sub.empty() ? *path_ : path::Join(*path_, sub);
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
