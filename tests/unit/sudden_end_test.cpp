// An editor that ends without a word (kill -9, as a crash or the out-of-memory
// killer ends it) loses no acknowledged change: the next start turns its
// journals into recovery files and names them. Also what the journals tell
// while editors run (two editors on one file), recovery files that cannot
// stand beside their files, and the record that names every recovery file at
// the next start. Run against the built editor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <tuple>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/file_read.h"
#include "tests/support/child_process.h"
#include "tests/support/editor_process.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/rounds.h"
#include "tests/support/write_file.h"
#include "workspace/journal_format.h"

namespace {

namespace fs = std::filesystem;

std::string read(const std::string& path) {
    auto content = fileio::ReadFile(path);
    return content ? *content : "<" + content.error().message + ">";
}

bool exists(const std::string& path) {
    return static_cast<bool>(fileio::Stat(path));
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

std::string stateFolder(const ScratchDir& dir) {
    return StateHomeFor(dir.Path()) + "/lined";
}

std::vector<std::string> journalsIn(const ScratchDir& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(stateFolder(dir) + "/journals", ignored))
        names.push_back(entry.path().string());
    return names;
}

std::size_t countOf(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// Waits until every one of commands (a line each) has been answered and the
// next prompt shown.
bool waitForAnswers(EditorProcess& editor, const std::string& commands) {
    const auto lines = static_cast<std::size_t>(std::count(commands.begin(), commands.end(), '\n'));
    return editor.WaitUntil([lines](const std::string& output) { return countOf(output, "> ") > lines; });
}

// Sends commands, waits until each has been answered, and kills the editor
// with SIGKILL, which nothing in it can see coming.
void killAfter(const ScratchDir& dir, const std::string& commands, const std::function<void()>& setup = {}) {
    EditorProcess editor(dir.Path(), {.setup = setup});
    ASSERT_TRUE(editor.Started());
    editor.Send(commands);
    ASSERT_TRUE(waitForAnswers(editor, commands)) << editor.Output();
    ::kill(editor.Pid(), SIGKILL);
    int status = editor.Finish();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// What a start says before its first prompt.
std::string nextStart(const ScratchDir& dir, const std::function<void()>& setup = {}) {
    EditorProcess editor(dir.Path(), {.setup = setup});
    if (!editor.Started())
        return "<not started>";
    editor.CloseInput();
    editor.Finish();
    const std::string& said = editor.Output();
    return said.substr(0, said.find("> "));
}

std::string found(const std::string& path) {
    return "发现恢复文件: " + path + "\n";
}

// --- kill -9 after acknowledged edits ---

struct Killed {
    const char* name;
    std::string before;  // a.txt before the editor starts (none when empty)
    std::string commands;
    std::string recovered;  // a.txt.save after the next start
    std::function<void(const std::string& file)> afterTheKill;
};

TEST(SuddenEnd, AcknowledgedEditsOutliveAKill) {
    const auto nothing = [](const std::string&) {};
    const Killed cases[] = {
        {"a small file", "one\ntwo\n",
         "load a.txt\nappend \"three\"\ninsert 1:1 \"0 \"\ndelete 2:1 1\nreplace 3:1 1 \"T\"\nundo\nundo\nredo\n",
         "0 one\nwo\nthree", nothing},
        {"a buffer never saved", "", "load a.txt\nappend \"fresh\"\nappend \"text\"\ninsert 2:1 \"more \"\n",
         "fresh\nmore text", nothing},
        {"a file deleted after the kill", "one\ntwo\n", "load a.txt\nappend \"three\"\n", "one\ntwo\nthree",
         [](const std::string& file) { ASSERT_EQ(::unlink(file.c_str()), 0); }},
        {"a file changed after the kill", "one\ntwo\n", "load a.txt\nreplace 1:1 3 \"ONE\"\n", "ONE\ntwo",
         [](const std::string& file) { ASSERT_TRUE(WriteFile(file, "another program's text\n")); }},
        {"an undo past a save", "one\n", "load a.txt\nappend \"two\"\nsave\nundo\nappend \"2\"\n", "one\n2",
         nothing},
        {"a buffer made by init", "", "init a.txt with-log\nappend \"entry\"\n", "# log\nentry", nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string file = dir / "a.txt";
        if (!c.before.empty()) {
            ASSERT_TRUE(WriteFile(file, c.before));
        }
        killAfter(dir, c.commands);
        c.afterTheKill(file);
        const std::string left = exists(file) ? read(file) : "";

        EXPECT_EQ(nextStart(dir), found(file + ".save"));
        EXPECT_EQ(read(file + ".save"), c.recovered);
        EXPECT_EQ(exists(file) ? read(file) : "", left) << "the file itself is never touched";
        EXPECT_EQ(journalsIn(dir), std::vector<std::string>{});
    }
}

// A file beyond the size whose bytes a journal copies into itself: the
// journal names a copy of them in the state folder, so the edits come back
// whatever became of the file after the kill (rewritten, cut short, gone),
// and the journal and its copy go once the recovery file is written.
TEST(SuddenEnd, ALargeFileComesBackWhateverBecameOfIt) {
    std::string big;
    for (int i = 0; big.size() < (std::size_t{40} << 20); ++i)
        big += "line " + std::to_string(i) + " of a file of forty megabytes\n";
    const std::string commands = "load big.txt\ninsert 1:1 \"first \"\nappend \"last\"\n";
    const std::string expected = "first " + big + "last";
    const std::pair<const char*, std::function<void(const std::string&)>> afterTheKill[] = {
        {"rewritten", [](const std::string& file) { ASSERT_TRUE(WriteFile(file, "replaced")); }},
        {"cut short", [](const std::string& file) { ASSERT_EQ(::truncate(file.c_str(), 1000), 0); }},
        {"deleted", [](const std::string& file) { ASSERT_EQ(::unlink(file.c_str()), 0); }},
    };
    for (const auto& [name, change] : afterTheKill) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        const std::string file = dir / "big.txt";
        ASSERT_TRUE(WriteFile(file, big));
        killAfter(dir, commands);
        change(file);

        EXPECT_EQ(nextStart(dir), found(file + ".save"));
        EXPECT_TRUE(read(file + ".save") == expected) << "recovered " << read(file + ".save").size() << " bytes";
        EXPECT_EQ(journalsIn(dir), std::vector<std::string>{});
    }
}

// Edits piped in a burst, the editor killed at a different moment each round:
// every acknowledged edit comes back, in order, and nothing after it is torn
// (an edit made but not yet acknowledged may come back too, whole).
TEST(SuddenEnd, AKillDuringABurstOfEditsKeepsEveryAcknowledgedOne) {
    constexpr int kEdits = 2000;
    std::string commands = "load a.txt\n";
    for (int i = 1; i <= kEdits; ++i)
        commands += "append \"edit " + std::to_string(i) + "\"\n";
    const int rounds = RaceRounds(20, 5);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ScratchDir dir;
        ASSERT_TRUE(WriteFile(dir / "a.txt", "base"));
        const std::size_t killAt = 1 + static_cast<std::size_t>(round) * (kEdits - 1) / rounds;
        std::size_t acknowledged = 0;
        {
            EditorProcess editor(dir.Path());
            ASSERT_TRUE(editor.Started());
            editor.Send(commands);
            ASSERT_TRUE(editor.WaitUntil([&](const std::string& output) { return countOf(output, "已追加") >= killAt; }))
                << editor.Output();
            ::kill(editor.Pid(), SIGKILL);
            acknowledged = countOf(editor.Output(), "已追加");
            editor.Finish();
        }
        ASSERT_EQ(nextStart(dir), found(dir / "a.txt.save"));
        const std::string saved = read(dir / "a.txt.save");
        std::string expected = "base";
        std::size_t edits = 0;
        while (expected.size() < saved.size() && edits < kEdits)
            expected += "\nedit " + std::to_string(++edits);
        EXPECT_EQ(saved, expected);
        EXPECT_GE(edits, acknowledged);
    }
}

// A journal whose end was cut short or garbled (a power cut in the middle of
// a write): the changes before the damage come back, and the start says so
// as for any other journal.
TEST(SuddenEnd, ATornJournalTailIsDropped) {
    // The journal's bytes up to the end of its last record, "three", and
    // what is made of them: they are laid down again as its whole content.
    struct Damage {
        const char* name;
        std::function<std::string(std::string records)> make;
        std::string recovered;
    };
    const Damage damages[] = {
        {"the last record cut short", [](std::string records) { return records.substr(0, records.size() - 3); },
         "a\none\ntwo"},
        {"a byte of the last record changed",
         [](std::string records) {
             records[records.size() - 12] ^= 1;
             return records;
         },
         "a\none\ntwo"},
        {"no zeros after the last record", [](std::string records) { return records; }, "a\none\ntwo\nthree"},
    };
    const std::string last = journal::ChangeRecord({.kind = Change::Kind::Append, .text = "three"});
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        ScratchDir dir;
        ASSERT_TRUE(WriteFile(dir / "a.txt", "a"));
        killAfter(dir, "load a.txt\nappend \"one\"\nappend \"two\"\nappend \"three\"\n");
        auto journals = journalsIn(dir);
        ASSERT_EQ(journals.size(), 1u);
        const std::string bytes = read(journals.front());
        const auto at = bytes.rfind(last);
        ASSERT_NE(at, std::string::npos);
        ASSERT_TRUE(WriteFile(journals.front(), damage.make(bytes.substr(0, at + last.size()))));

        EXPECT_EQ(nextStart(dir), found(dir / "a.txt.save"));
        EXPECT_EQ(read(dir / "a.txt.save"), damage.recovered);
    }
}

// --- Reaching the disk ---

// Where the library preloaded into the editor (tests/support/failing_calls)
// tells of every fdatasync: a FIFO, read as the test waits for one.
class SyncsTold {
public:
    explicit SyncsTold(const std::string& fifo) : fifo_(fifo) {
        if (::mkfifo(fifo.c_str(), 0600) == 0)
            fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~SyncsTold() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // The editor's environment: the library, and where it tells.
    std::function<void()> Setup() const {
        return [fifo = fifo_] {
            ::setenv("LD_PRELOAD", LINED_FAILING_CALLS, 1);
            ::setenv("LINED_TELL_SYNCS", fifo.c_str(), 1);
        };
    }

    // Waits until a synced file's path starts with prefix.
    bool WaitForSyncIn(const std::string& prefix) {
        auto deadline = std::chrono::steady_clock::now() + EditorProcess::kPatience;
        for (;;) {
            for (auto end = told_.find('\n'); end != std::string::npos; end = told_.find('\n')) {
                const bool match = told_.starts_with(prefix);
                told_.erase(0, end + 1);
                if (match)
                    return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd wait{fd_, POLLIN, 0};
            if (fd_ < 0 || left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[4096];
            auto got = ::read(fd_, chunk, sizeof chunk);
            if (got > 0)
                told_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    std::string fifo_;
    int fd_ = -1;
    std::string told_;
};

// Each change is with the kernel before it is acknowledged, and reaches the
// disk soon after with no further command: while the editor waits at its
// prompt, and while a long command holds it up (a listing into a pipe that
// nobody reads).
TEST(SuddenEnd, AJournalReachesTheDiskWithoutAnotherCommand) {
    std::string lines;
    for (int i = 0; i < 30000; ++i)
        lines += "line " + std::to_string(i) + "\n";
    for (bool heldUp : {false, true}) {
        SCOPED_TRACE(heldUp ? "held up by a long command" : "waiting at the prompt");
        ScratchDir dir;
        ASSERT_TRUE(WriteFile(dir / "a.txt", lines));
        SyncsTold syncs(dir / "syncs");
        EditorProcess editor(dir.Path(), {.setup = syncs.Setup()});
        ASSERT_TRUE(editor.Started());
        if (heldUp) {
            ASSERT_TRUE(editor.ShrinkOutputPipe());
            editor.Send("load a.txt\nappend \"more\"\nshow\n");
            ASSERT_TRUE(editor.WaitFor("1: line 0\n"));  // then nothing more is read
            ASSERT_TRUE(editor.WaitForUnreadOutput());
        } else {
            editor.Send("load a.txt\nappend \"more\"\n");
            ASSERT_TRUE(editor.WaitFor("已追加\n> ")) << editor.Output();
        }
        EXPECT_TRUE(syncs.WaitForSyncIn(stateFolder(dir) + "/journals/"));
    }
}

// --- Where a recovery file cannot stand beside its file ---

// A file whose NAME.save would be too long for the file system, and a file in
// a directory the editor's user may not write: the recovery file goes to the
// state folder, named after the file, whether the editor was told to end or
// killed; only its owner may read it there.
TEST(SuddenEnd, ARecoveryFileWithNoRoomBesideItsFileGoesToTheStateFolder) {
    struct Place {
        const char* name;
        std::string file;    // in the scratch directory
        std::string stored;  // its name in the state folder's recovered/
        bool asNobody;
    };
    const std::string longName = std::string(247, 'n') + ".txt";  // 251 bytes
    const Place places[] = {
        {"a name of 251 bytes", longName, std::string(245, 'n') + ".save", false},
        {"a directory the user may not write", "locked/a.txt", "a.txt.save", true},
    };
    const auto asNobody = [] {
        if (!BecomeNobody())
            _exit(125);
    };
    for (const auto& place : places) {
        for (int signo : {SIGTERM, SIGKILL}) {
            SCOPED_TRACE(std::string(place.name) + (signo == SIGKILL ? ", killed" : ", told to end"));
            ScratchDir dir;
            ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0755), 0);
            const std::string file = dir / place.file;
            ASSERT_TRUE(WriteFile(file, "text"));
            ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
            const auto setup = place.asNobody ? std::function<void()>(asNobody) : std::function<void()>();
            const std::string stored = stateFolder(dir) + "/recovered/" + place.stored;
            const std::string commands = "load " + place.file + "\nappend \"more\"\n";

            if (signo == SIGKILL) {
                killAfter(dir, commands, setup);
                EXPECT_EQ(nextStart(dir, setup), found(stored));
            } else {
                EditorProcess editor(dir.Path(), {.setup = setup});
                ASSERT_TRUE(editor.Started());
                editor.Send(commands);
                ASSERT_TRUE(waitForAnswers(editor, commands)) << editor.Output();
                ::kill(editor.Pid(), SIGTERM);
                int status = editor.Finish();
                ASSERT_TRUE(WIFSIGNALED(status)) << editor.Output();
                EXPECT_NE(editor.Output().find("\n未保存的修改已写入: " + stored + "\n"), std::string::npos)
                    << editor.Output();
                EXPECT_EQ(journalsIn(dir), std::vector<std::string>{});
            }
            EXPECT_EQ(read(stored), "text\nmore");
            EXPECT_EQ(modeOf(stored), 0600u);
            struct stat info {};
            ASSERT_EQ(::stat(stored.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, place.asNobody ? kNobody : ::geteuid());
            EXPECT_EQ(read(file), "text");
        }
    }
}

// A POSIX ACL as the system.posix_acl_access (or _default) attribute holds
// it: a version, then (tag, permissions, id) entries sorted by tag and id.
std::string aclOf(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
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

constexpr std::uint16_t kOwner = 0x01, kUser = 0x02, kGroup = 0x04, kMask = 0x10, kOthers = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;

// Whether nobody may read the file at path.
bool nobodyReads(const std::string& path) {
    return InChild([&] {
               if (!BecomeNobody())
                   return std::string("cannot become nobody");
               int fd = ::open(path.c_str(), O_RDONLY);
               if (fd < 0)
                   return std::string("no");
               ::close(fd);
               return std::string();
           }) == "";
}

// Whether a user of uid, whose only group is gid, may read the file at path.
bool readsAs(uid_t uid, gid_t gid, const std::string& path) {
    return InChild([&] {
               if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                   return std::string("cannot change user");
               int fd = ::open(path.c_str(), O_RDONLY);
               if (fd < 0)
                   return std::string("no");
               ::close(fd);
               return std::string();
           }) == "";
}

// A recovery file takes its file's ACL, and never one that lets in more than
// the file does: not an ACL its directory hands down to every new file, and
// not the mode alone, whose group bits stand for the ACL's mask and would let
// in a group the ACL shuts out. So it is for the recovery files of an editor
// told to end and for those a start makes from the journals of a killed one.
TEST(SuddenEnd, ARecoveryFileLetsInNobodyItsFileKeepsOut) {
    // In the group of the files (and of their recovery files, made by the
    // same user), named nowhere in their ACLs.
    constexpr uid_t kMember = 61001;
    for (int signo : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signo == SIGKILL ? "killed, recovered at the next start" : "told to end");
        ScratchDir dir;
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
        ASSERT_TRUE(WriteFile(dir / "shared.txt", "shared"));
        ASSERT_EQ(::chmod((dir / "shared.txt").c_str(), 0640), 0);
        const std::string fileAcl = aclOf({{kOwner, 6, kNoId}, {kUser, 4, kNobody}, {kGroup, 4, kNoId},
                                           {kMask, 4, kNoId}, {kOthers, 0, kNoId}});
        if (::setxattr((dir / "shared.txt").c_str(), "system.posix_acl_access", fileAcl.data(), fileAcl.size(), 0) !=
            0)
            GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
        // Mode 0640 by its mask, yet its own group may not read it.
        ASSERT_TRUE(WriteFile(dir / "closed.txt", "closed"));
        const std::string closedAcl = aclOf({{kOwner, 6, kNoId}, {kUser, 4, kNobody}, {kGroup, 0, kNoId},
                                             {kMask, 4, kNoId}, {kOthers, 0, kNoId}});
        ASSERT_EQ(
            ::setxattr((dir / "closed.txt").c_str(), "system.posix_acl_access", closedAcl.data(), closedAcl.size(), 0),
            0);
        ASSERT_EQ(modeOf(dir / "closed.txt"), 0640u);
        ASSERT_EQ(::mkdir((dir / "open").c_str(), 0755), 0);
        ASSERT_TRUE(WriteFile(dir / "open/private.txt", "private"));
        ASSERT_EQ(::chmod((dir / "open/private.txt").c_str(), 0660), 0);
        const std::string handedDown = aclOf({{kOwner, 7, kNoId}, {kUser, 6, kNobody}, {kGroup, 5, kNoId},
                                              {kMask, 7, kNoId}, {kOthers, 5, kNoId}});
        ASSERT_EQ(
            ::setxattr((dir / "open").c_str(), "system.posix_acl_default", handedDown.data(), handedDown.size(), 0), 0);
        ASSERT_TRUE(nobodyReads(dir / "shared.txt"));
        ASSERT_FALSE(nobodyReads(dir / "open/private.txt"));
        ASSERT_TRUE(nobodyReads(dir / "closed.txt"));
        ASSERT_TRUE(readsAs(kMember, ::getegid(), dir / "shared.txt"));
        ASSERT_FALSE(readsAs(kMember, ::getegid(), dir / "closed.txt"));

        const std::string commands = "load shared.txt\nappend \"more\"\nload open/private.txt\nappend \"more\"\n"
                                     "load closed.txt\nappend \"more\"\n";
        if (signo == SIGKILL) {
            killAfter(dir, commands);
            EXPECT_EQ(nextStart(dir), found(dir / "closed.txt.save") + found(dir / "open/private.txt.save") +
                                          found(dir / "shared.txt.save"));
        } else {
            EditorProcess editor(dir.Path());
            ASSERT_TRUE(editor.Started());
            editor.Send(commands);
            ASSERT_TRUE(waitForAnswers(editor, commands)) << editor.Output();
            ::kill(editor.Pid(), SIGTERM);
            editor.Finish();
        }

        ASSERT_EQ(read(dir / "shared.txt.save"), "shared\nmore");
        std::string copied(fileAcl.size() + 64, '\0');
        auto size =
            ::getxattr((dir / "shared.txt.save").c_str(), "system.posix_acl_access", copied.data(), copied.size());
        ASSERT_GT(size, 0);
        copied.resize(static_cast<std::size_t>(size));
        EXPECT_EQ(copied, fileAcl);
        EXPECT_TRUE(nobodyReads(dir / "shared.txt.save"));

        ASSERT_EQ(read(dir / "open/private.txt.save"), "private\nmore");
        EXPECT_FALSE(nobodyReads(dir / "open/private.txt.save"));

        ASSERT_EQ(read(dir / "closed.txt.save"), "closed\nmore");
        EXPECT_EQ(modeOf(dir / "closed.txt.save"), 0640u);
        EXPECT_TRUE(nobodyReads(dir / "closed.txt.save"));
        EXPECT_FALSE(readsAs(kMember, ::getegid(), dir / "closed.txt.save"));
    }
}

// --- Two editors ---

TEST(SuddenEnd, ALoadHearsOfUnsavedChangesInAnotherEditor) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "a.txt", "shared"));
    ASSERT_TRUE(WriteFile(dir / "b.txt", "other"));
    EditorProcess first(dir.Path());
    EditorProcess second(dir.Path());
    ASSERT_TRUE(first.Started() && second.Started());
    first.Send("load a.txt\nload b.txt\nappend \"unsaved\"\nedit a.txt\nappend \"unsaved\"\n");
    ASSERT_TRUE(first.WaitFor("已切换活动文件\n> 已追加\n> ")) << first.Output();

    const std::string a = dir / "a.txt";
    const std::string b = dir / "b.txt";
    second.Send("load a.txt\n");
    ASSERT_TRUE(second.WaitFor("> 另一个编辑器正在修改此文件: " + a + "\n已加载: " + a + "\n> ")) << second.Output();

    // Saved there: nothing unsaved is left to hear of.
    first.Send("save\n");
    ASSERT_TRUE(first.WaitFor("已保存当前文件\n> "));
    second.Send("close\nload a.txt\n");
    ASSERT_TRUE(second.WaitFor("> 已关闭\n> 已加载: " + a + "\n> ")) << second.Output();

    // Killed there: its journal belongs to nobody running.
    second.Send("load b.txt\n");
    ASSERT_TRUE(second.WaitFor("> 另一个编辑器正在修改此文件: " + b + "\n已加载: " + b + "\n> ")) << second.Output();
    ::kill(first.Pid(), SIGKILL);
    first.Finish();
    second.Send("close\nload b.txt\n");
    ASSERT_TRUE(second.WaitFor("> 已关闭\n> 已加载: " + b + "\n> ")) << second.Output();

    // A start while another editor runs leaves that editor's journals alone.
    EditorProcess third(dir.Path());
    ASSERT_TRUE(third.Started());
    third.Send("load a.txt\nappend \"third\"\n");
    ASSERT_TRUE(third.WaitFor("已追加\n> "));
    EXPECT_EQ(nextStart(dir), found(b + ".save"));
    EXPECT_FALSE(exists(a + ".save"));
    second.CloseInput();
    second.Finish();
    third.CloseInput();
    third.Finish();
}

// --- The record of recovery files ---

// Every recovery file a run leaves is named at the next start, whatever
// became of its file; after that, as ever, only one beside a file of the
// workspace that is not older than its file.
TEST(SuddenEnd, TheNextStartNamesEveryRecoveryFileTheLastRunLeft) {
    ScratchDir dir;
    const std::string notUtf8 = "bad\xff.txt";
    ASSERT_TRUE(WriteFile(dir / "kept.txt", "kept"));
    ASSERT_TRUE(WriteFile(dir / "deleted.txt", "deleted"));
    ASSERT_TRUE(WriteFile(dir / notUtf8, "bad"));
    EditorProcess editor(dir.Path());
    ASSERT_TRUE(editor.Started());
    const std::string commands = "load kept.txt\nappend \"1\"\nload deleted.txt\nappend \"2\"\nload never.txt\n"
                                 "append \"3\"\nload " + notUtf8 + "\nappend \"4\"\n";
    editor.Send(commands);
    ASSERT_TRUE(waitForAnswers(editor, commands)) << editor.Output();
    ::kill(editor.Pid(), SIGTERM);
    editor.Finish();
    ASSERT_EQ(::unlink((dir / "deleted.txt").c_str()), 0);

    EXPECT_EQ(nextStart(dir), found(dir / notUtf8 + ".save") + found(dir / "deleted.txt.save") +
                                  found(dir / "kept.txt.save") + found(dir / "never.txt.save"));
    EXPECT_EQ(nextStart(dir), found(dir / "kept.txt.save"));
    EXPECT_EQ(read(dir / "never.txt.save"), "3");
}

// --- The journal's life ---

// What becomes of a journal as the person settles the changes, or does not:
// a settled one is gone for good, and the next start says nothing of it.
TEST(SuddenEnd, AJournalLastsUntilItsChangesAreSettled) {
    struct Ending {
        const char* name;
        std::string commands;
        bool recovered;
    };
    const Ending endings[] = {
        {"saved", "save\n", false},
        {"closed, answered no", "close\nn\n", false},
        {"exit, answered no", "exit\nn\n", false},
        {"exit, answered yes", "exit\ny\n", false},
        {"the input ended at the question", "exit\n", true},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        ScratchDir dir;
        ASSERT_TRUE(WriteFile(dir / "a.txt", "a"));
        {
            EditorProcess editor(dir.Path());
            ASSERT_TRUE(editor.Started());
            editor.Send("load a.txt\nappend \"b\"\n" + ending.commands);
            editor.CloseInput();
            ASSERT_EQ(editor.Finish(), 0) << editor.Output();
        }
        EXPECT_EQ(nextStart(dir), ending.recovered ? found(dir / "a.txt.save") : "");
        EXPECT_EQ(exists(dir / "a.txt.save"), ending.recovered);
        EXPECT_EQ(journalsIn(dir), std::vector<std::string>{});
    }
}

}  // namespace
