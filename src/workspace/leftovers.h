// The one way a start takes what editors that are gone left in a folder of
// the state folder (journals, the copies of saves cut short) and makes
// recovery files of it.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "store/directory.h"
#include "base/path.h"
#include "workspace/recovery.h"
#include "store/state_folder.h"

// Every entry of the folder sub whose name ends with suffix is offered to
// take (the folder and the entry's name; it locks and reads what an editor
// gone left, or gives nothing), in the order of their names, as every start
// takes them: two starts waiting for each other's leftovers never wait in a
// circle. What was taken comes back in the order of the files it belongs
// to. Memory that runs out costs one leftover, which stays for the next
// start. Leftover has a name (its path) and contents with the path of its
// file.
template <class Leftover>
std::vector<Leftover> TakeLeftoversIn(
    const StateFolder& folder, std::string_view sub, std::string_view suffix,
    const std::function<std::optional<Leftover>(const std::string& dir, const std::string& name)>& take) {
    std::vector<Leftover> taken;
    const auto files = folder.FilesIn(sub, suffix);
    for (const auto& name : files.names) {
        (void)RanOutOfMemory([&] {
            if (auto one = take(files.dir, name))
                taken.push_back(std::move(*one));
        });
    }
    std::sort(taken.begin(), taken.end(), [](const Leftover& a, const Leftover& b) {
        return a.contents.path != b.contents.path ? a.contents.path < b.contents.path : a.name < b.name;
    });
    return taken;
}

// Each leftover taken is given to recover (a line to say, or nothing), in
// turn; then its text is let go. Memory that runs out costs one leftover,
// which is set aside, said once ("无法写入恢复文件: 内存不足").
template <class Leftover>
std::vector<StartUpLine> RecoverLeftovers(const StateFolder& folder, std::vector<Leftover>& taken,
                                          const std::function<std::optional<StartUpLine>(Leftover&)>& recover) {
    std::vector<StartUpLine> lines;
    for (auto& one : taken) {
        const bool ranOut = RanOutOfMemory([&] {
            if (auto line = recover(one))
                lines.push_back(std::move(*line));
        });
        if (ranOut)
            (void)RanOutOfMemory([&] {
                (void)folder.SetAside(one.name);
                lines.push_back({fmt::format("无法写入恢复文件: {}", OutOfMemoryError().message), {}, one.contents.path});
            });
        one.contents = {};  // its text is no longer needed
    }
    return lines;
}

// The two in one: what editors gone left in sub, taken and recovered.
template <class Leftover>
std::vector<StartUpLine> RecoverLeftoversIn(
    const StateFolder& folder, std::string_view sub, std::string_view suffix,
    const std::function<std::optional<Leftover>(const std::string& dir, const std::string& name)>& take,
    const std::function<std::optional<StartUpLine>(Leftover&)>& recover) {
    auto taken = TakeLeftoversIn<Leftover>(folder, sub, suffix, take);
    return RecoverLeftovers(folder, taken, recover);
}
