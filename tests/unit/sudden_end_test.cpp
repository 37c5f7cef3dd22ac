// An editor that ends without a word (kill -9, as a crash or the out-of-memory
// killer ends it) loses no acknowledged change: the next start turns its
// journals into recovery files, and a start at a terminal names them. Also
// what the journals tell while editors run (two editors on one file),
// recovery files that cannot stand beside their files, and the record that
// names each recovery file once to a session it concerns. Run against the
// built editor.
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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/checksum.h"
#include "store/directory.h"
#include "store/file_read.h"
#include "tests/support/child_process.h"
#include "tests/support/editor_process.h"
#include "tests/support/journal_bytes.h"
#include "tests/support/posix_acl.h"
#include "tests/support/rounds.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/small_disk.h"
#include "tests/support/syncs_told.h"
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

// What a script's start in dir says before its first prompt: only what
// concerns the files it restores.
std::string scriptStart(const ScratchDir& dir, const std::function<void()>& setup = {}) {
    EditorProcess editor(dir.Path(), {.setup = setup});
    if (!editor.Started())
        return "<not started>";
    editor.CloseInput();
    editor.Finish();
    const std::string& said = editor.Output();
    return said.substr(0, said.find("> "));
}

// What the next start at a terminal says before its first prompt: a person
// is there, and hears of every recovery file not named yet.
std::string nextStart(const ScratchDir& dir, const std::function<void()>& setup = {}) {
    return StartAtATerminal(dir.Path(), setup);
}

// Sends commands and, once they are answered, ends the editor with signo:
// told to end (SIGTERM), it writes its recovery files itself, and what it
// said is returned; killed (SIGKILL), what the next start says is.
std::string endWith(int signo, const ScratchDir& dir, const std::string& commands,
                    const std::function<void()>& setup = {}) {
    if (signo == SIGKILL) {
        killAfter(dir, commands, setup);
        return nextStart(dir, setup);
    }
    EditorProcess editor(dir.Path(), {.setup = setup});
    if (!editor.Started())
        return "<not started>";
    editor.Send(commands);
    if (!waitForAnswers(editor, commands))
        return "<not answered> " + editor.Output();
    ::kill(editor.Pid(), signo);
    const int status = editor.Finish();
    if (!WIFSIGNALED(status) || WTERMSIG(status) != signo)
        return "<not ended by the signal> " + editor.Output();
    return editor.Output();
}

std::string found(const std::string& path) {
    return "发现恢复文件: " + path + "\n";
}

// What a start could not recover, put where no start looks again.
std::vector<std::string> setAsideIn(const ScratchDir& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(stateFolder(dir) + "/set-aside", ignored))
        names.push_back(entry.path().string());
    return names;
}

// A text of about megabytes MB, a numbered line after another.
std::string largeText(int megabytes) {
    std::string text;
    for (int i = 0; text.size() < (static_cast<std::size_t>(megabytes) << 20); ++i)
        text += "line " + std::to_string(i) + " of a file of some megabytes\n";
    return text;
}

// How the names of the journals of the file at path start.
std::string journalPrefix(const std::string& path) {
    return fmt::format("{:016x}-", checksum::Of(path));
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

// A save of a large file that has written the file and is cut short before
// the journal goes: the journal knew the text the save was writing, the file
// holds exactly that, and the next start lets the journal go without a word.
TEST(SuddenEnd, ASaveCutShortAfterItsWriteLeavesNoAlarm) {
    ScratchDir dir;
    const std::string file = dir / "big.txt";
    ASSERT_TRUE(WriteFile(file, largeText(9)));
    // Killed as the journal of big.txt is about to be removed.
    const std::string journal = stateFolder(dir) + "/journals/" + journalPrefix(file);
    const std::string commands = "load big.txt\ninsert 1:1 \"first \"\nappend \"last\"\nsave\n";
    EditorProcess editor(dir.Path(), {.setup = [&journal] {
                                          ::setenv("LD_PRELOAD", LINED_FAILING_CALLS, 1);
                                          ::setenv("LINED_KILL_AT", "1", 1);
                                          ::setenv("LINED_KILL_CALLS", "unlink", 1);
                                          ::setenv("LINED_KILL_IN", journal.c_str(), 1);
                                      }});
    ASSERT_TRUE(editor.Started());
    editor.Send(commands);
    const int status = editor.Finish();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << editor.Output();
    ASSERT_TRUE(read(file).starts_with("first line 0 ")) << "the save wrote the file";
    const auto left = journalsIn(dir);
    ASSERT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& name) { return name.ends_with(".journal"); }),
              1);

    EXPECT_EQ(nextStart(dir), "");
    EXPECT_EQ(journalsIn(dir), std::vector<std::string>{});
    EXPECT_EQ(setAsideIn(dir), std::vector<std::string>{});
    EXPECT_FALSE(exists(file + ".save"));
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

            const std::string said = endWith(signo, dir, commands, setup);
            if (signo == SIGKILL) {
                EXPECT_EQ(said, found(stored));
            } else {
                EXPECT_NE(said.find("\n未保存的修改已写入: " + stored + "\n"), std::string::npos) << said;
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
        const std::string said = endWith(signo, dir, commands);
        if (signo == SIGKILL) {
            EXPECT_EQ(said, found(dir / "closed.txt.save") + found(dir / "open/private.txt.save") +
                                found(dir / "shared.txt.save"));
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

// --- When the journal cannot be written, or its text not kept ---

// The state folder's disk fills up while edits are piped in: the warning
// says the newest changes are not protected, and a kill right after it
// loses none of the changes written before it. The next start, with the
// disk still full, names a recovery file of them and keeps the journal,
// since the record cannot be written; once there is room, the start after
// records that same file and lets the journal go.
TEST(SuddenEnd, AFullStateFolderKeepsEveryChangeWrittenBeforeTheWarning) {
    ScratchDir dir;
    SmallDisk disk(StateHomeFor(dir.Path()), std::size_t{4} << 20);
    if (!disk.Mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here";
    ASSERT_TRUE(WriteFile(dir / "a.txt", "base"));
    ASSERT_TRUE(disk.FillLeaving(std::size_t{256} << 10));
    // Each edit some 200 bytes: the disk is full after about a thousand.
    constexpr int kEdits = 2000;
    const std::string filling(180, 'x');
    std::string commands = "load a.txt\n";
    for (int i = 1; i <= kEdits; ++i)
        commands += "append \"edit " + std::to_string(i) + " " + filling + "\"\n";
    std::size_t acknowledged = 0;
    {
        EditorProcess editor(dir.Path());
        ASSERT_TRUE(editor.Started());
        editor.Send(commands);
        ASSERT_TRUE(editor.WaitFor("[journal warning] ")) << editor.Output().substr(0, 200);
        ::kill(editor.Pid(), SIGKILL);
        editor.Finish();
        const std::string& output = editor.Output();
        const auto warning = output.find("[journal warning] ");
        acknowledged = countOf(output.substr(0, warning), "已追加");
        EXPECT_NE(output.find("no space left on device; the newest changes are not protected\n", warning),
                  std::string::npos)
            << output.substr(warning, 300);
    }
    ASSERT_GT(acknowledged, 0u);

    const std::string saved = dir / "a.txt.save";
    EXPECT_EQ(nextStart(dir), found(saved));
    const std::string recovered = read(saved);
    std::string expected = "base";
    std::size_t edits = 0;
    while (expected.size() < recovered.size() && edits < kEdits)
        expected += "\nedit " + std::to_string(++edits) + " " + filling;
    EXPECT_EQ(recovered, expected);
    EXPECT_GE(edits, acknowledged);
    EXPECT_EQ(journalsIn(dir).size(), 1u) << "kept while its recovery file cannot be recorded";

    ASSERT_TRUE(disk.Free());
    EXPECT_EQ(nextStart(dir), found(saved));
    EXPECT_EQ(journalsIn(dir), std::vector<std::string>{});
    EXPECT_FALSE(exists(saved + ".1"));
}

// A path of thirty thousand parts (60 KB): a save fails with the system's
// words, and a kill leaves a journal that the next start makes a recovery
// file in the state folder, where a name fits; so does a journal planted
// with such a path. No start ends on it.
TEST(SuddenEnd, ALongPathNeverEndsTheEditor) {
    std::string deep;
    for (int i = 0; i < 30000; ++i)
        deep += "a/";
    const std::string stored = "/recovered/x.txt.save";
    {
        ScratchDir dir;
        const std::string commands = "init " + deep + "x.txt\nappend \"kept\"\nsave\n";
        killAfter(dir, commands);
        EXPECT_EQ(nextStart(dir), found(stateFolder(dir) + stored));
        EXPECT_EQ(read(stateFolder(dir) + stored), "kept");
        EXPECT_EQ(journalsIn(dir), std::vector<std::string>{});
    }
    {
        ScratchDir dir;
        const std::string journals = stateFolder(dir) + "/journals";
        ASSERT_TRUE(fileio::MakeDirs(journals, 0700));
        ASSERT_TRUE(WriteFile(journals + "/0000000000000000-1.planted-1.journal",
                              JournalOfLines(dir / (deep + "x.txt"), {"planted"}, "text")));
        EXPECT_EQ(nextStart(dir), found(stateFolder(dir) + stored));
        EXPECT_EQ(read(stateFolder(dir) + stored), "planted\ntext");
    }
}

// A journal whose recovery file cannot be written (a plain file stands where
// its file's directory was) is said once, set aside in the state folder, and
// never tried again; so is one that cannot be rebuilt (above).
TEST(SuddenEnd, AJournalThatCannotBeRecoveredIsSaidOnceAndSetAside) {
    ScratchDir dir;
    killAfter(dir, "load blocked/x.txt\nappend \"text\"\n");
    ASSERT_TRUE(WriteFile(dir / "blocked", "in the way"));
    EXPECT_EQ(nextStart(dir), "无法写入恢复文件: mkdir " + (dir / "blocked") + ": not a directory\n");
    EXPECT_EQ(journalsIn(dir), std::vector<std::string>{});
    ASSERT_EQ(setAsideIn(dir).size(), 1u);
    EXPECT_NE(read(setAsideIn(dir).front()).find("text"), std::string::npos);
    EXPECT_EQ(nextStart(dir), "");
}

// A recovery file whose record cannot be made durable (every fdatasync
// fails) is named, and its journal stays: the next start finds both, records
// that file, and lets the journal go, writing no second recovery file.
TEST(SuddenEnd, AJournalStaysUntilItsRecoveryFileIsRecorded) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "a.txt", "a"));
    killAfter(dir, "load a.txt\nappend \"b\"\n");
    const auto failingSyncs = [] {
        ::setenv("LD_PRELOAD", LINED_FAILING_CALLS, 1);
        ::setenv("LINED_FAIL_CALL", "fdatasync:5", 1);
    };
    EXPECT_EQ(nextStart(dir, failingSyncs), found(dir / "a.txt.save"));
    EXPECT_EQ(journalsIn(dir).size(), 1u);
    EXPECT_EQ(nextStart(dir), found(dir / "a.txt.save"));
    EXPECT_EQ(journalsIn(dir), std::vector<std::string>{});
    EXPECT_EQ(read(dir / "a.txt.save"), "a\nb");
    EXPECT_FALSE(exists(dir / "a.txt.save.1"));
}

// --- The group of a recovery file ---

// A recovery file gets its file's group, and where its editor cannot give it
// that group, no access for its own group: an editor run as nobody (group
// nogroup) with a file of nobody and group root, and root with a file of
// nobody and nogroup. Nobody of the editor's group reads what the file
// shuts it out of, whether the editor was told to end or killed.
TEST(SuddenEnd, ARecoveryFileIsNeverOpenToAGroupItsFileShutsOut) {
    constexpr gid_t kNoGroup = 65534;
    constexpr uid_t kMember = 61002;  // of the editor's group only, named nowhere else
    struct Case {
        const char* name;
        bool asNobody;
        gid_t fileGroup;
        gid_t editorGroup;
    };
    const Case cases[] = {
        {"nobody editing a file of group root", true, 0, kNoGroup},
        {"root editing a file of nobody and nogroup", false, kNoGroup, 0},
    };
    const auto asNobody = [] {
        if (!BecomeNobody())
            _exit(125);
    };
    for (const auto& c : cases) {
        for (int signo : {SIGTERM, SIGKILL}) {
            SCOPED_TRACE(std::string(c.name) + (signo == SIGKILL ? ", killed" : ", told to end"));
            ScratchDir dir;
            ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
            const std::string file = dir / "a.txt";
            ASSERT_TRUE(WriteFile(file, "text"));
            ASSERT_EQ(::chown(file.c_str(), kNobody, c.fileGroup), 0);
            ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
            const auto setup = c.asNobody ? std::function<void()>(asNobody) : std::function<void()>();
            const std::string said = endWith(signo, dir, "load a.txt\nappend \"more\"\n", setup);
            if (signo == SIGKILL) {
                EXPECT_EQ(said, found(file + ".save"));
            }
            ASSERT_EQ(read(file + ".save"), "text\nmore");
            EXPECT_FALSE(readsAs(kMember, c.editorGroup, file + ".save"));
            EXPECT_TRUE(readsAs(kNobody, kNoGroup, file + ".save")) << "its owner reads it";
            struct stat info {};
            ASSERT_EQ(::stat((file + ".save").c_str(), &info), 0);
            EXPECT_TRUE(info.st_gid == c.fileGroup || (info.st_mode & 070) == 0) << info.st_gid << " " << info.st_mode;
        }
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
    ASSERT_TRUE(second.WaitFor("已关闭\n> 已加载: " + a + "\n> ")) << second.Output();

    // Killed there: its journal belongs to nobody running.
    second.Send("load b.txt\n");
    ASSERT_TRUE(second.WaitFor("另一个编辑器正在修改此文件: " + b + "\n已加载: " + b + "\n> ")) << second.Output();
    ::kill(first.Pid(), SIGKILL);
    first.Finish();
    second.Send("close\nload b.txt\n");
    ASSERT_TRUE(second.WaitFor("已关闭\n> 已加载: " + b + "\n> ")) << second.Output();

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

// A load that looks whether another editor holds unsaved changes to its
// file takes no lock a start could meet: a start while that look is under
// way (the looking editor stopped just after it took a lock in the state
// folder) still recovers the journal of an editor that is gone.
TEST(SuddenEnd, AStartRecoversAnOrphanWhileAnotherEditorLooksAtIt) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "a.txt", "a"));
    const std::string folder = stateFolder(dir) + "/";
    EditorProcess looking(dir.Path(), {.setup = [&folder] {
                                           ::setenv("LD_PRELOAD", LINED_FAILING_CALLS, 1);
                                           ::setenv("LINED_STOP_AFTER_FLOCK_IN", folder.c_str(), 1);
                                       }});
    ASSERT_TRUE(looking.Started());
    ASSERT_TRUE(looking.WaitFor("> "));
    killAfter(dir, "load a.txt\nappend \"b\"\n");
    looking.Send("load a.txt\n");
    siginfo_t stopped{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(looking.Pid()), &stopped, WSTOPPED | WNOWAIT), 0);
    ASSERT_EQ(stopped.si_code, CLD_STOPPED);

    EXPECT_EQ(nextStart(dir), found(dir / "a.txt.save"));
    EXPECT_EQ(read(dir / "a.txt.save"), "a\nb");
    ::kill(looking.Pid(), SIGCONT);
    looking.CloseInput();
    looking.Finish();
}

// Every modified buffer has its journal whatever the limit on open
// descriptors: a journal holds none between writes. A hundred buffers under
// a limit of 64, then kill -9: every one comes back.
TEST(SuddenEnd, EveryModifiedBufferHasAJournalUnderALowDescriptorLimit) {
    ScratchDir dir;
    constexpr int kBuffers = 100;
    std::string commands;
    std::vector<std::string> files;
    for (int i = 0; i < kBuffers; ++i) {
        commands += "init f" + std::to_string(i) + ".txt\nappend \"text " + std::to_string(i) + "\"\n";
        files.push_back(dir / ("f" + std::to_string(i) + ".txt"));
    }
    killAfter(dir, commands, [] {
        rlimit limit{64, 64};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    std::sort(files.begin(), files.end());
    std::string expected;
    for (const auto& file : files)
        expected += found(file + ".save");
    EXPECT_EQ(nextStart(dir), expected);
    EXPECT_EQ(read(dir / "f42.txt.save"), "text 42");
}

// --- A state folder not the user's alone ---

// What another user could have put into the state folder is never read: a
// folder another user owns, or one others may write to, is not used at all
// (said once at start; the editor runs without journals), and in the user's
// own folder a file of another user is left alone (a record of his is set
// aside, and said). Planted: a journal naming a file of the user's, a record
// naming a recovery file, and a record of a directory whose hidden file a
// sweep would remove.
TEST(SuddenEnd, NothingAnotherUserPutInTheStateFolderIsRead) {
    struct Variant {
        const char* name;
        mode_t mode;
        uid_t folderOwner;
        std::string said;  // at start, after the folder's path
        bool journaled;    // the run's own edits
    };
    const Variant variants[] = {
        {"a folder of another user", 0700, kNobody, ": not owned by you; unsaved changes are not journaled in this run",
         false},
        {"a folder others may write to", 0777, 0, ": writable by others; unsaved changes are not journaled in this run",
         false},
        {"files of another user in the user's folder", 0700, 0, "/recovery-files: not owned by you", true},
    };
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.name);
        ScratchDir dir;
        const std::string folder = stateFolder(dir);
        ASSERT_TRUE(WriteFile(dir / "victim.txt", "mine"));
        ASSERT_TRUE(WriteFile(dir / "named.txt.save", "mine too"));
        ASSERT_TRUE(fileio::MakeDirs(dir / "swept", 0755));
        const std::string hidden = dir / "swept/.lined-4194303-abcdefgh";
        ASSERT_TRUE(WriteFile(hidden, "not a hidden file of the editor's"));
        ASSERT_TRUE(fileio::MakeDirs(folder + "/journals", 0700));
        const std::string journal = folder + "/journals/0000000000000000-1.planted-1.journal";
        ASSERT_TRUE(WriteFile(journal, JournalOfLines(dir / "victim.txt", {"planted"}, "x")));
        ASSERT_TRUE(WriteFile(folder + "/recovery-files", dir / "named.txt.save" + std::string(1, '\0')));
        ASSERT_TRUE(WriteFile(folder + "/hidden-file-dirs", dir / "swept" + std::string(1, '\0')));
        for (const char* planted :
             {"/journals/0000000000000000-1.planted-1.journal", "/recovery-files", "/hidden-file-dirs"})
            ASSERT_EQ(::chown((folder + planted).c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chmod(folder.c_str(), variant.mode), 0);
        ASSERT_EQ(::chown(folder.c_str(), variant.folderOwner, 0), 0);

        EditorProcess editor(dir.Path());
        ASSERT_TRUE(editor.Started());
        const std::string commands = "load victim.txt\nappend \"edited\"\n";
        editor.Send(commands);
        ASSERT_TRUE(waitForAnswers(editor, commands)) << editor.Output();
        ::kill(editor.Pid(), SIGKILL);
        editor.Finish();
        EXPECT_EQ(editor.Output(), "[journal warning] " + folder + variant.said + "\n> 已加载: " + (dir / "victim.txt") +
                                       "\n> 已追加\n> ");
        EXPECT_FALSE(exists(dir / "victim.txt.save"));
        EXPECT_TRUE(exists(journal) || exists(folder + "/set-aside/" + fs::path(journal).filename().string()));
        EXPECT_TRUE(exists(hidden));
        EXPECT_EQ(read(dir / "victim.txt"), "mine");
        // Only the run's own journal: the planted one stays where it was.
        EXPECT_EQ(journalsIn(dir).size(), variant.journaled ? 2u : 1u);
    }
}

// --- The record of recovery files ---

// The lines `lined --recovery` prints, each with the time it gives cut off
// (a recovery file's "写于 ...)" and what follows).
std::vector<std::string> recoveryListing(const ScratchDir& dir) {
    EditorProcess lister(dir.Path(), {.arguments = {"--recovery"}, .input = EditorStream::Closed()});
    if (!lister.Started() || lister.Finish() != 0)
        return {"<failed> " + lister.Output()};
    std::vector<std::string> lines;
    const std::string& out = lister.Output();
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = out.substr(at, end - at);
        lines.push_back(line.substr(0, line.rfind(", 写于 ")));
    }
    return lines;
}

// Every recovery file a run leaves is recorded, whatever became of its file,
// and named once: a script's start names those of the files it restores, a
// start at a terminal every one not named yet. Beside a file of the
// workspace, one not older than its file is named at every start, as ever.
// `lined --recovery` lists them all with their files, named or not.
TEST(SuddenEnd, EveryRecoveryFileTheLastRunLeftIsNamedOnceToASessionItConcerns) {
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

    // The state file restores kept.txt only: deleted.txt is gone, never.txt
    // never was, and the name that is not UTF-8 is not stored as it is.
    EXPECT_EQ(scriptStart(dir), found(dir / "kept.txt.save"));
    // At a terminal the byte that is not UTF-8 is shown, not sent.
    EXPECT_EQ(nextStart(dir), found(dir / "bad\\xFF.txt.save") + found(dir / "deleted.txt.save") +
                                  found(dir / "never.txt.save") + found(dir / "kept.txt.save"));
    EXPECT_EQ(nextStart(dir), found(dir / "kept.txt.save"));
    EXPECT_EQ(scriptStart(dir), found(dir / "kept.txt.save"));
    EXPECT_EQ(read(dir / "never.txt.save"), "3");

    const std::vector<std::string> listed = {
        "恢复文件: " + dir / notUtf8 + ".save (原文件: " + dir / notUtf8,
        "恢复文件: " + dir / "deleted.txt.save (原文件: " + dir / "deleted.txt",
        "恢复文件: " + dir / "kept.txt.save (原文件: " + dir / "kept.txt",
        "恢复文件: " + dir / "never.txt.save (原文件: " + dir / "never.txt",
    };
    EXPECT_EQ(recoveryListing(dir), listed);
    // One the person has removed is no longer listed, nor recorded.
    ASSERT_EQ(::unlink((dir / "deleted.txt.save").c_str()), 0);
    EXPECT_EQ(recoveryListing(dir), std::vector<std::string>({listed[0], listed[2], listed[3]}));
}

// --- The journal's life ---

// What becomes of a journal as the person or the script settles the
// changes: a settled one is gone for good, as soon as the editor has ended,
// and the next start says nothing of it. A script that ends leaves no
// journal, whatever it did not save: that goes, as it always has.
TEST(SuddenEnd, AJournalLastsUntilItsChangesAreSettled) {
    const std::pair<const char*, std::string> endings[] = {
        {"saved", "save\n"},
        {"closed, answered no", "close\nn\n"},
        {"exit, answered no", "exit\nn\n"},
        {"exit, answered yes", "exit\ny\n"},
        {"the input ended at exit's question", "exit\n"},
        {"the input ended at close's question", "close\n"},
        {"the input ended at the prompt", ""},
    };
    for (const auto& [name, commands] : endings) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        ASSERT_TRUE(WriteFile(dir / "a.txt", "a"));
        {
            EditorProcess editor(dir.Path());
            ASSERT_TRUE(editor.Started());
            editor.Send("load a.txt\nappend \"b\"\n" + commands);
            editor.CloseInput();
            ASSERT_EQ(editor.Finish(), 0) << editor.Output();
        }
        EXPECT_EQ(journalsIn(dir), std::vector<std::string>{});
        EXPECT_EQ(nextStart(dir), "");
        EXPECT_FALSE(exists(dir / "a.txt.save"));
    }
}

}  // namespace
