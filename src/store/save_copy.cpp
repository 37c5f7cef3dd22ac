#include "store/save_copy.h"

#include <cerrno>

#include <fmt/format.h>

#include <unistd.h>

#include "store/file_handle.h"
#include "base/path.h"
#include "store/system_calls.h"

namespace fileio {

namespace {

// What a copy starts with, then the file's path and a NUL byte, then the text.
constexpr std::string_view kMagic = "lined save copy 1\n";

// Gives the copy a name no other copy has; 0 or the errno of the last try.
// EEXIST: a copy of an editor gone long ago that had this process's number.
int nameCopy(HiddenFile& file, const std::string& dir, std::string& name) {
    static unsigned made = 0;
    return TryNames([&dir](int) { return path::Join(dir, fmt::format("{}-{}{}", ::getpid(), ++made, kSaveCopySuffix)); },
                    101, [&file](const std::string& at) { return file.LinkAs(at); }, name);
}

}  // namespace

Result<SaveCopy> SaveCopy::Make(const std::string& dir, const std::string& shownPath, const Content& content,
                                GatheringWriter& writer) {
    SaveCopy copy;
    copy.file_ = std::make_unique<HiddenFile>();
    HiddenFile& file = *copy.file_;
    if (int failed = file.Create(dir); failed != 0)
        return FailOs("open", dir, failed);
    std::string header(kMagic);
    header += shownPath;
    header.push_back('\0');
    TRY(sys::WriteAll(file.Fd(), header, dir));
    if (int failed = writer.Write(file.Fd(), content, dir); failed != 0)
        return FailOs("write", dir, failed);
    TRY(sys::Fsync(file.Fd(), dir));
    if (int failed = nameCopy(file, dir, copy.name_); failed != 0)
        return FailOs("link", dir, failed);
    if (int failed = SyncDir(dir); failed != 0) {
        (void)sys::Remove(copy.name_);
        copy.name_.clear();
        return FailOs("sync", dir, failed);
    }
    return copy;
}

SaveCopy::~SaveCopy() {
    // Removed before its lock goes: a start never sees it unlocked meanwhile.
    if (!name_.empty())
        (void)sys::Remove(name_);
}

std::optional<SaveCopyContents> ReadSaveCopy(std::string bytes) {
    if (!bytes.starts_with(kMagic))
        return std::nullopt;
    const auto end = bytes.find('\0', kMagic.size());
    if (end == std::string::npos)
        return std::nullopt;
    SaveCopyContents contents;
    contents.path = bytes.substr(kMagic.size(), end - kMagic.size());
    bytes.erase(0, end + 1);
    contents.text = std::move(bytes);
    return contents;
}

}  // namespace fileio
