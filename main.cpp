// lined: a line-oriented console text editor. Takes the base directory, builds
// the console over standard input and output and the rest of the editor over
// them (cli/session.h), and runs the command loop.
#include <fmt/format.h>
#include <unistd.h>

#include "base/path.h"
#include "base/signals.h"
#include "cli/console.h"
#include "cli/session.h"

int main() {
    signals::Install(::isatty(STDIN_FILENO) == 1);

    Console console(STDIN_FILENO, STDOUT_FILENO);
    auto wd = path::Abs("");
    if (!wd) {
        console.Println(fmt::format("无法获取工作目录: {}", wd.error().message));
        return 0;
    }

    Session session(console, *wd, STDOUT_FILENO);
    session.Run();
    return 0;
}
