// lined: a line-oriented console text editor. Takes the base directory, builds
// the console over standard input and output and the rest of the editor over
// them (cli/session.h), and runs the command loop.
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <unistd.h>

#include "base/path.h"
#include "base/signals.h"
#include "base/utf8.h"
#include "cli/console.h"
#include "cli/recovery_listing.h"
#include "cli/session.h"
#include "store/state_folder.h"

namespace {

// The editor takes its commands at its prompt, not as arguments: --help,
// --version and --recovery are answered, anything else is refused before
// anything starts.
int answerArguments(int argc, char** argv, const StateFolder& folder) {
    std::string_view arg = argv[1];
    if (argc == 2 && arg == "--help") {
        fmt::print("用法: lined\n"
                   "      lined --recovery\n"
                   "在当前目录启动行编辑器。命令在提示符 \"> \" 处逐行输入,\n"
                   "例如 load <file>、show、save、exit。说明见 man lined。\n"
                   "--recovery 列出恢复文件和运行中的编辑器未保存的修改, 不启动编辑器。\n");
        return 0;
    }
    const bool toTerminal = ::isatty(STDOUT_FILENO) == 1;
    if (argc == 2 && arg == "--recovery") {
        // Where this start runs out of memory, it says so and ends: what it
        // could not list stays for the next.
        const bool ranOut = RanOutOfMemory([&] {
            std::string listing;
            for (const auto& line : RecoveryListing(folder))
                listing += (toTerminal ? utf8::ShowControls(line) : line) + "\n";
            fmt::print("{}", listing);
        });
        if (ranOut) {
            fmt::print(stderr, "lined: {}\n", OutOfMemoryError().message);
            return 1;
        }
        return 0;
    }
    if (argc == 2 && arg == "--version") {
        fmt::print("lined {}\n", LINED_VERSION);
        return 0;
    }
    // An argument is the caller's own text, yet at a terminal it is shown as
    // every other output is: it cannot drive the terminal.
    const std::string shown = ::isatty(STDERR_FILENO) == 1 ? utf8::ShowControls(arg) : std::string(arg);
    fmt::print(stderr, "lined: 不接受参数: {} (文件请在提示符处用 load 打开; 见 lined --help)\n", shown);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Where the editor keeps its own files, found once for the whole run.
    const StateFolder folder = StateFolder::Locate();
    if (argc > 1)
        return answerArguments(argc, argv, folder);
    // Whether the editor runs at a terminal is decided here, once.
    const Terminals terminals{.input = ::isatty(STDIN_FILENO) == 1, .output = ::isatty(STDOUT_FILENO) == 1};
    signals::Install(terminals.input);

    Console console(STDIN_FILENO, STDOUT_FILENO, terminals, folder);
    auto wd = path::CurrentDir();
    if (!wd) {
        console.Println(fmt::format("无法获取工作目录: {}", wd.error().message));
        return 0;
    }

    Session session(console, *wd, folder);
    session.Run();
    return 0;
}
