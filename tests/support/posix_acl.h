// POSIX ACLs as the system keeps them, in the extended attribute
// system.posix_acl_access (of a file) or system.posix_acl_default (of a
// directory, handed down to the files made in it).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <tuple>

// The attribute's value: a version, then (tag, permissions, id) entries
// sorted by tag and id.
inline std::string aclOf(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
    std::string acl;
    auto put = [&acl](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            acl.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    put(2, 4);
    for (auto [tag, permissions, id] : entries) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    }
    return acl;
}

// The tags of the entries, and the id of those that name nobody in particular.
constexpr std::uint16_t kOwner = 0x01, kUser = 0x02, kGroup = 0x04, kMask = 0x10, kOthers = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;
