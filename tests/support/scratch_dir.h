// A fresh directory for one test (or one fuzz target's run), removed with
// everything in it afterwards, so that no two tests ever share a file name;
// and beside it the state home of the editors started in it (StateHomeFor)
// and the home of those started at a terminal (HomeFor).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/path.h"

// The XDG_STATE_HOME of the editors a test starts in dir: beside it, never
// in it (its listing stays the test's own), and never the real home's, so that
// tests share no journals with each other or with the person running them.
// Every editor started in one directory shares it, as editors started by one
// user do.
inline std::string StateHomeFor(const std::string& dir) {
    return dir + ".state";
}

// The HOME of an editor started at a terminal in dir: beside it, as the state
// home is (tests/support/editor_process.h lays down what it holds).
inline std::string HomeFor(const std::string& dir) {
    return dir + ".home";
}

class ScratchDir {
public:
    // Its path is the one the system reports from inside it (links in the
    // temporary directory's path resolved), so that it matches the paths the
    // editor prints, which start from its working directory.
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lined-test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        std::error_code failed;
        auto resolved = std::filesystem::canonical(pattern, failed);
        path_ = failed ? pattern : resolved.string();
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
            std::filesystem::remove_all(StateHomeFor(path_), ignored);
            std::filesystem::remove_all(HomeFor(path_), ignored);
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Empty when no directory could be made.
    const std::string& Path() const { return path_; }
    // The names of the entries in it, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string operator/(std::string_view name) const { return path::Join(path_, name); }

private:
    std::string path_;
};
