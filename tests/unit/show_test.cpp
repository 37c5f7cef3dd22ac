// `show` through the built editor, for what a short transcript cannot hold:
// output of several megabytes, which the editor writes in large pieces, and a
// line long enough to be held in pieces once it is edited.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/wait.h>

#include "tests/support/editor_process.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

namespace {

// Every line of a file of about 2.5 MB comes out numbered, in order, with
// nothing lost or doubled where the output is cut into pieces; among them a
// line of 12 KB that an insertion in its middle has cut into pieces.
TEST(Show, PrintsMegabytesAndAnEditedLongLineWhole) {
    ScratchDir dir;
    std::vector<std::string> lines;
    for (int i = 0; i < 40000; ++i)
        lines.push_back(fmt::format("line {:05} {}", i, std::string(static_cast<std::size_t>(i % 97), 'a' + i % 26)));
    std::string longLine;
    while (longLine.size() < 12 * 1024)
        longLine += "中文 and some text ";
    const std::size_t longAt = 20000;  // line 20001
    lines[longAt] = longLine;
    std::string content;
    for (const auto& line : lines)
        content += line + "\n";
    ASSERT_TRUE(WriteFile(dir / "big.txt", content));

    // Column 2001 of the long line: its units are single bytes except 中 and 文.
    auto col = 2001;
    std::size_t byteOffset = 0;
    for (int unit = 1; unit < col; ++unit)
        byteOffset += static_cast<unsigned char>(longLine[byteOffset]) >= 0x80 ? 3 : 1;
    lines[longAt].insert(byteOffset, "<inserted>");

    EditorProcess editor(dir.Path());
    ASSERT_TRUE(editor.Started());
    editor.Send(fmt::format("load big.txt\ninsert {}:{} \"<inserted>\"\nshow\nshow {}\nsave\nexit\n", longAt + 1, col,
                            longAt + 1));
    editor.CloseInput();
    int status = editor.Finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::string shown;
    for (std::size_t i = 0; i < lines.size(); ++i)
        shown += fmt::format("{}: {}\n", i + 1, lines[i]);
    const std::string want = "> 已加载: " + (dir / "big.txt") + "\n> 已插入\n> " + shown +
                             fmt::format("> {}: {}\n", longAt + 1, lines[longAt]) +
                             "> 已保存当前文件\n> 已退出并保存工作区状态\n";
    ASSERT_GT(shown.size(), 2u << 20);
    const auto& out = editor.Output();
    ASSERT_EQ(out.size(), want.size());
    EXPECT_TRUE(out == want) << "first difference at byte "
                             << std::mismatch(out.begin(), out.end(), want.begin()).first - out.begin();

    std::string saved;
    for (const auto& line : lines)
        saved += line + "\n";
    saved.pop_back();
    EXPECT_TRUE(ReadBack(dir / "big.txt") == saved);
}

}  // namespace
