// A small file system of its own (tmpfs) mounted at a directory for one
// test, so that it can be filled as a full disk is, and space given back;
// unmounted afterwards. Mounting needs root, as the tests run in CI;
// Mounted() says whether it could be made.
#pragma once

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "store/file_handle.h"

class SmallDisk {
public:
    SmallDisk(std::string dir, std::size_t bytes) : dir_(std::move(dir)) {
        std::error_code ignored;
        std::filesystem::create_directories(dir_, ignored);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Mounted() const { return mounted_; }

    // Fills it with a file of its own until no byte is left, then gives back
    // about left bytes of it; false when the file could not be made.
    bool FillLeaving(std::size_t left) {
        fileio::UniqueFd filler(::open(fillerPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!filler.IsOpen())
            return false;
        const std::string block(1 << 16, 'f');
        off_t size = 0;
        for (ssize_t wrote; (wrote = ::write(filler.Get(), block.data(), block.size())) > 0;)
            size += wrote;
        if (errno != ENOSPC)
            return false;
        return ::ftruncate(filler.Get(), size > static_cast<off_t>(left) ? size - static_cast<off_t>(left) : 0) == 0;
    }

    // Gives back all the space FillLeaving took.
    bool Free() { return ::unlink(fillerPath().c_str()) == 0; }

private:
    std::string fillerPath() const { return dir_ + "/filler"; }

    std::string dir_;
    bool mounted_ = false;
};
