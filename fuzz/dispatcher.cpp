// The whole command shell: random scripts through the console, the dispatcher,
// the workspace, the command log and the state file, in a scratch directory.
//
// The input is one script, or two separated by a NUL byte: the second runs in
// a new editor that restores the workspace the first one stored, as the next
// start would. Each input starts from the same few files in an emptied scratch
// directory, which is the process's current directory while it runs (libFuzzer
// gets its own back, for the paths it was given). Inputs that hold a '/'
// or ".." could name a path outside it and are refused, so nothing outside is
// ever read or written, but for the editor's state folder (its journals),
// which is a scratch folder of its own beside it, emptied for every input. Beyond the sanitizers' checks, the state file left
// behind must read back and name only paths in the scratch directory. (The
// output is not checked: a script can print any text, an error's look included.)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/file_read.h"
#include "base/output.h"
#include "check.h"
#include "cli/console.h"
#include "cli/session.h"
#include "events/bus.h"
#include "workspace/workspace.h"
#include "workspace/state.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

namespace {

namespace fs = std::filesystem;

// Made at the start, and removed with everything in it when the fuzzer ends.
std::optional<ScratchDir> scratch;
std::string scratchDir;
std::string stateHome;
int scratchDirFd = -1;
int startDirFd = -1;
int inputFd = -1;
int outputFd = -1;

void writeFile(const std::string& name, std::string_view text) {
    auto written = WriteFile(scratchDir + "/" + name, text);
    FUZZ_CHECK(written.has_value(), "fixture ", name, ": ", written ? "" : written.error().message);
}

// The same starting files for every input: two texts (one that starts its own
// log, one with CR LF line ends and a character of several bytes) and a
// directory with a file in it.
void resetScratchDir() {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(scratchDir, ignored))
        fs::remove_all(entry.path(), ignored);
    fs::remove_all(stateHome, ignored);
    writeFile("a.txt", "alpha\r\n中文 text\r\nlast");
    writeFile("b.txt", "# log\nbeta");
    fs::create_directory(scratchDir + "/d", ignored);
    writeFile("d/c.txt", "gamma\n");
}

void rewind(int fd) {
    FUZZ_CHECK(::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0, "rewind");
}

// Every command that succeeds publishes an event once it is done: the
// workspace must keep its invariants after each of them (a failed command
// changes nothing, and the state after the last is checked too).
class InvariantChecker : public Listener {
public:
    explicit InvariantChecker(const Workspace& ws) : ws_(ws) {}

    void Handle(Event event) override { check(ws_, event.Raw); }

    static void check(const Workspace& ws, std::string_view after) {
        auto checked = ws.CheckInvariants();
        FUZZ_CHECK(checked, "after ", fuzzcheck::Quote(after), ": ", checked ? "" : checked.error().message);
    }

private:
    const Workspace& ws_;
};

// One run of the editor as main builds it, reading script to its end.
void runSession(std::string_view script) {
    rewind(inputFd);
    rewind(outputFd);
    fileio::WriteAll(inputFd, script);
    ::lseek(inputFd, 0, SEEK_SET);

    const StateFolder folder = StateFolder::Locate();
    Console console(inputFd, outputFd, Terminals{}, folder);
    Session session(console, scratchDir, folder);
    const Workspace& ws = session.Buffers();
    InvariantChecker::check(ws, "restore");
    InvariantChecker checker(ws);
    session.Subscribe(checker);
    session.Run();
    InvariantChecker::check(ws, script);
}

bool inScratchDir(const std::string& path) {
    return path.starts_with(scratchDir + "/");
}

void checkStoredState(std::string_view script) {
    auto text = fileio::ReadFile(scratchDir + "/.editor_workspace");
    if (!text)
        return;
    auto state = DecodeState(*text);
    FUZZ_CHECK(state.has_value(), "stored state does not read back: ", fuzzcheck::Quote(*text), " after ",
               fuzzcheck::Quote(script));
    for (const auto& editor : state->Editors)
        FUZZ_CHECK(inScratchDir(editor.Path), "stored path ", editor.Path);
    FUZZ_CHECK(state->Active.empty() || inScratchDir(state->Active), "stored active ", state->Active);
    for (const auto& path : state->Logging)
        FUZZ_CHECK(inScratchDir(path), "stored log path ", path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch.emplace();
    if (scratch->Path().empty())
        std::abort();
    scratchDir = scratch->Path();
    // The editor's state (StateFolder::Locate) beside the scratch directory,
    // never in the home of whoever runs the fuzzer; ScratchDir removes it.
    stateHome = StateHomeFor(scratchDir);
    ::setenv("XDG_STATE_HOME", stateHome.c_str(), 1);
    scratchDirFd = ::open(scratchDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    startDirFd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scratchDirFd < 0 || startDirFd < 0)
        std::abort();
    inputFd = ::memfd_create("script", 0);
    outputFd = ::memfd_create("output", 0);
    if (inputFd < 0 || outputFd < 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.find('/') != std::string_view::npos || input.find("..") != std::string_view::npos)
        return -1;

    FUZZ_CHECK(::fchdir(scratchDirFd) == 0, "cannot enter the scratch directory");
    resetScratchDir();
    auto nul = input.find('\0');
    auto first = input.substr(0, nul);
    runSession(first);
    checkStoredState(first);
    if (nul != std::string_view::npos) {
        auto second = input.substr(nul + 1);
        runSession(second);
        checkStoredState(second);
    }
    FUZZ_CHECK(::fchdir(startDirFd) == 0, "cannot return to the start directory");
    return 0;
}
