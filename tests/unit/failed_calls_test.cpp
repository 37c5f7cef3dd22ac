// What the editor's file jobs make of a system call that fails: every call
// each job makes is failed in turn, inside this process
// (tests/support/call_faults.h), and the job must fail in words or do its
// work whole; a file it writes holds what it held or what it was to hold,
// never anything else, and nothing half made is left beside it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>

#include "store/file_read.h"
#include "store/file_save.h"
#include "store/locked_file.h"
#include "store/save_copy.h"
#include "cli/history.h"
#include "events/bus.h"
#include "logging/manager.h"
#include "tests/support/call_faults.h"
#include "tests/support/journal_bytes.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/warnings_to.h"
#include "tests/support/write_file.h"
#include "workspace/journal.h"
#include "workspace/recovery.h"
#include "workspace/state.h"
#include "workspace/workspace.h"

namespace {

namespace fs = std::filesystem;

std::string contentOf(const std::string& path) {
    return fileio::ReadFile(path).value_or("<missing>");
}

// What a failed call is, in a test's message.
std::string told(const CallFaults::Seen& call) {
    return std::string(sys::NameOf(call.call)) + " " + call.path;
}

// A workspace over dir whose buffers have journals in the state folder
// state, the journals' warnings kept.
struct JournaledWorkspace {
    JournaledWorkspace(const std::string& dir, const std::string& state)
        : journals{StateFolder(state), [this](std::string_view line) { warnings.emplace_back(line); }},
          keeper{dir},
          ws{dir, &bus, keeper, logger, nullptr, NeverStop, &journals} {}
    std::vector<std::string> warnings;
    Journals journals;
    Bus bus;
    Manager logger{WarningsTo(STDOUT_FILENO)};
    StateKeeper keeper;
    Workspace ws;
};

// --- The files several editors write under a lock ---

struct LockedCase {
    const char* name;
    std::string before;  // what the file holds first
    std::function<Status(const std::string& path)> write;
    std::string after;  // what it holds once written
};

// Each writer of the files that editors share (the workspace state, the
// command logs, the history, the records): a failure of any call on the
// file itself fails the write, never hidden behind a success (a history
// line dropped, a hard link written through), and the file holds what it
// held or what it was to hold.
TEST(FailedCalls, AFileWrittenUnderALockIsWrittenWholeOrFailsInWords) {
    const std::vector<LockedCase> cases = {
        {"rewrite", "old\n", [](const std::string& path) { return fileio::RewriteFile(path, "new content\n"); },
         "new content\n"},
        {"append", "old\n", [](const std::string& path) { return fileio::AppendFile(path, "more\n"); },
         "old\nmore\n"},
        {"append to disk", "old\n",
         [](const std::string& path) {
             return fileio::AppendFile(path, "more\n", 0644, fileio::Durability::Disk);
         },
         "old\nmore\n"},
        {"append keeping the last lines", "1\n2\n",
         [](const std::string& path) { return fileio::AppendKeepingLastLines(path, "3\n", 3, 0600); }, "1\n2\n3\n"},
        {"append dropping the first lines", "1\n2\n3\n",
         [](const std::string& path) { return fileio::AppendKeepingLastLines(path, "4\n", 3, 0600); }, "2\n3\n4\n"},
        {"take", "taken\n",
         [](const std::string& path) -> Status {
             TRY_ASSIGN(auto taken, fileio::TakeFile(path));
             if (taken != "taken\n")
                 return Fail("took " + taken);
             return {};
         },
         ""},
        {"update", "old\n",
         [](const std::string& path) {
             return fileio::UpdateFile(path, 0600, [](std::string_view content) -> Result<std::optional<std::string>> {
                 return std::string(content) + "changed\n";
             });
         },
         "old\nchanged\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string path = dir / "shared";
        const long calls = FailEachStep(
            [&] {
                fs::remove_all(dir.Path());
                fs::create_directory(dir.Path());
                ASSERT_TRUE(WriteFile(path, c.before));
            },
            [&] { return c.write(path); },
            [&](const Status& written, const CallFaults::Seen& failed) {
                SCOPED_TRACE(told(failed));
                if (failed.path == path)
                    EXPECT_FALSE(written) << "a failed call on the file itself passed for success";
                const std::string now = contentOf(path);
                if (written) {
                    EXPECT_EQ(now, c.after);
                } else {
                    // Written in place, and then its sync failed: the new
                    // content is there, not known to be on disk, and said so.
                    EXPECT_TRUE(now == c.before || now == c.after) << now;
                    EXPECT_NE(written.error().message.find(dir.Path()), std::string::npos) << written.error().message;
                }
                EXPECT_EQ(dir.Names(), std::vector<std::string>{"shared"});
            });
        EXPECT_GT(calls, 0);
    }
}

// The history goes through the same writer: a line it could not keep is
// said, never dropped with success.
TEST(FailedCalls, AHistoryLineThatCannotBeKeptIsSaid) {
    ScratchDir dir;
    const std::string state = StateHomeFor(dir.Path()) + "/lined";
    CommandHistory history{StateFolder(state)};
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(history.Add(fmt::format("line {}", i)));
    const std::string file = state + "/history";
    const std::string before = contentOf(file);
    for (sys::Call call : {sys::Call::Seek, sys::Call::Stat, sys::Call::Write, sys::Call::Truncate, sys::Call::Sync}) {
        SCOPED_TRACE(sys::NameOf(call));
        ASSERT_TRUE(WriteFile(file, before));
        Status added;
        {
            CallFaults faults;
            faults.Fail(call, EIO, file);
            added = history.Add("one more");
        }
        EXPECT_FALSE(added);
        const std::string now = contentOf(file);
        EXPECT_TRUE(now == before || now == before.substr(before.find('\n') + 1) + "one more\n")
            << "neither what it held nor the newest thousand lines";
    }
}

// A file with a second name is never written through, even when looking at
// it fails: the look fails the write.
TEST(FailedCalls, AHardLinkIsRefusedOrTheWriteFails) {
    ScratchDir dir;
    const std::string path = dir / "shared";
    ASSERT_TRUE(WriteFile(dir / "someone's", "theirs\n"));
    fs::create_hard_link(dir / "someone's", path);
    for (int failing : {0, 1, 2}) {
        SCOPED_TRACE(failing);
        CallFaults faults;
        if (failing > 0)
            faults.Fail(sys::Call::Stat, EIO, path, failing, true);
        auto appended = fileio::AppendFile(path, "mine\n");
        ASSERT_FALSE(appended);
        EXPECT_EQ(contentOf(dir / "someone's"), "theirs\n");
    }
}

// --- Saves and the files that must be new ---

// A save by replacement, or in place: the file holds the old text or the
// new, a failure is said in words, and no hidden file is left beside it.
TEST(FailedCalls, ASaveLeavesTheOldTextOrTheNewAndNothingBeside) {
    struct Case {
        const char* name;
        bool secondName;  // a hard link makes the save write in place
        bool withCopy;    // an in-place save keeps a copy of its text first
    };
    for (const Case c : {Case{"by replacement", false, false}, Case{"in place", true, false},
                         Case{"in place with a copy", true, true}}) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        ScratchDir copies;
        const std::string path = dir / "a.txt";
        fileio::SaveHelp help;
        if (c.withCopy)
            help.copyFolder = [&copies]() -> Result<std::string> { return copies.Path(); };
        FailEachStep(
            [&] {
                for (const auto& folder : {dir.Path(), copies.Path()}) {
                    fs::remove_all(folder);
                    fs::create_directory(folder);
                }
                ASSERT_TRUE(WriteFile(path, "old text\n"));
                if (c.secondName)
                    fs::create_hard_link(path, dir / "other name");
            },
            [&] { return fileio::ReplaceFile(path, fileio::WholeOf("the new text\n"), 0644, help); },
            [&](const Result<fileio::FileIdentity>& saved, const CallFaults::Seen& failed) {
                SCOPED_TRACE(told(failed));
                const std::string now = contentOf(path);
                if (saved) {
                    EXPECT_EQ(now, "the new text\n");
                } else {
                    // A step after the text took its place (the sync of the
                    // directory, say) fails the save with the new text there.
                    EXPECT_TRUE(now == "old text\n" || now == "the new text\n") << now;
                    EXPECT_FALSE(saved.error().message.empty());
                }
                std::vector<std::string> names = {"a.txt"};
                if (c.secondName)
                    names.push_back("other name");
                auto there = dir.Names();
                // A hidden name that could not be removed is the sweep's.
                if (failed.call == sys::Call::Remove)
                    std::erase_if(there, [](const std::string& name) { return name.starts_with(".lined-"); });
                EXPECT_EQ(there, names);
                // A copy whose removal failed is the next start's, which
                // finds its text in the file and removes it.
                if (failed.call != sys::Call::Remove)
                    EXPECT_EQ(copies.Names(), std::vector<std::string>{});
            });
    }
}

// The copy of an in-place save: made whole and named, or not at all; it
// goes with the save.
TEST(FailedCalls, ASaveCopyIsMadeWholeOrNotAtAll) {
    ScratchDir dir;
    struct Made {
        Result<fileio::SaveCopy> copy;
        std::vector<std::string> named;  // what stood in dir once it was made
    };
    FailEachStep(
        [&] {
            fs::remove_all(dir.Path());
            fs::create_directory(dir.Path());
        },
        [&] {
            fileio::GatheringWriter writer;
            auto copy = fileio::SaveCopy::Make(dir.Path(), "/x/a.txt", fileio::WholeOf("text"), writer);
            return std::make_shared<Made>(Made{std::move(copy), dir.Names()});
        },
        [&](const std::shared_ptr<Made>& made, const CallFaults::Seen& failed) {
            SCOPED_TRACE(told(failed));
            if (!made->copy) {
                EXPECT_NE(made->copy.error().message.find(dir.Path()), std::string::npos)
                    << made->copy.error().message;
                EXPECT_EQ(made->named, std::vector<std::string>{});
            } else {
                ASSERT_EQ(made->named.size(), 1U);
                auto contents = fileio::ReadSaveCopy(contentOf(dir / made->named[0]));
                ASSERT_TRUE(contents);
                EXPECT_EQ(contents->path, "/x/a.txt");
                EXPECT_EQ(contents->text, "text");
            }
            const bool removalFailed = failed.call == sys::Call::Remove;
            made->copy = Fail("gone");
            // A copy whose removal failed is the next start's, which finds
            // its text in the file and removes it.
            if (!removalFailed)
                EXPECT_EQ(dir.Names(), std::vector<std::string>{});
        });
}

// A recovery file never lets in anyone its file keeps out: where the ACL
// that its directory hands down cannot be dropped, only its owner may read
// it; a save that cannot drop it writes in place.
TEST(FailedCalls, AnAclThatCannotBeDroppedKeepsOthersOut) {
    ScratchDir dir;
    const std::string file = dir / "a.txt";
    ASSERT_TRUE(WriteFile(file, "text"));
    ::chmod(file.c_str(), 0644);
    {
        CallFaults faults;
        faults.Fail(sys::Call::SetAttributes, EIO, file);
        auto made = fileio::CreateFirstFreeFile([&](int n) { return fmt::format("{}.save.{}", file, n); }, 3,
                                                fileio::WholeOf("recovered"), 0644, file);
        ASSERT_TRUE(made) << made.error().message;
        struct stat info {};
        ASSERT_EQ(::stat(made->c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600U);
    }
    {
        CallFaults faults;
        faults.Fail(sys::Call::SetAttributes, EIO, file);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        ASSERT_TRUE(fileio::ReplaceFile(file, fileio::WholeOf("saved")));
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "written in place, its own attributes kept";
        EXPECT_EQ(contentOf(file), "saved");
    }
}

// --- What a start makes of what editors gone left ---

// A recovery file is spared only for a file that holds exactly its text:
// the same length is not the same text.
TEST(FailedCalls, AFileHoldsATextOnlyByteForByte) {
    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "a.txt", "abc\n"));
    fs::create_directory(dir / "d");
    const struct {
        std::string path;
        std::string text;
        bool holds;
    } cases[] = {
        {dir / "a.txt", "abc\n", true},
        {dir / "a.txt", "abd\n", false},  // the same length
        {dir / "a.txt", "abc", false},
        {dir / "a.txt", "", false},
        {dir / "missing", "", false},
        {dir / "d", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileHolds(c.path, c.text), c.holds) << c.path << " " << c.text;
    CallFaults faults;
    faults.Fail(sys::Call::Read, EIO);
    EXPECT_FALSE(FileHolds(dir / "a.txt", "abc\n")) << "a file that cannot be read holds nothing known";
}

// --- Journals ---

// A journals folder that cannot be opened is said, naming it; the change
// after it starts a journal once it can.
TEST(FailedCalls, AJournalsFolderThatCannotBeOpenedIsNamed) {
    ScratchDir dir;
    const std::string state = StateHomeFor(dir.Path()) + "/lined";
    JournaledWorkspace scene(dir.Path(), state);
    const auto& warnings = scene.warnings;
    const Journals& journals = scene.journals;
    ASSERT_TRUE(WriteFile(dir / "a.txt", "a"));
    TextEditor& editor = **scene.ws.Load("a.txt");
    {
        CallFaults faults;
        faults.Fail(sys::Call::Open, EACCES, state + "/journals", 1, true);
        editor.Append("one");
    }
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0], fmt::format("[journal warning] open {}/journals: permission denied; the newest changes "
                                       "are not protected",
                                       state));
    EXPECT_EQ(journals.JournalOf(editor.Path()), "");
    editor.Append("two");
    ASSERT_NE(journals.JournalOf(editor.Path()), "");
    auto rebuilt = RebuildJournalAt(journals.JournalOf(editor.Path()));
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    EXPECT_EQ((*rebuilt)->Text(), "a\none\ntwo");
}

// Each call of a buffer's first journaled change failed in turn: the change
// is journaled whole, or said not to be, and no journal stands half made.
TEST(FailedCalls, AJournalIsStartedWholeOrSaidNotToBe) {
    ScratchDir dir;
    const std::string state = StateHomeFor(dir.Path()) + "/lined";
    auto journalsLeft = [&] {
        std::vector<std::string> found;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(state + "/journals", ignored))
            if (entry.path().string().ends_with(".journal"))
                found.push_back(entry.path().string());
        return found;
    };
    std::unique_ptr<JournaledWorkspace> scene;
    FailEachStep(
        [&] {
            scene.reset();
            fs::remove_all(state);
            ASSERT_TRUE(WriteFile(dir / "a.txt", "a"));
            scene = std::make_unique<JournaledWorkspace>(dir.Path(), state);
            ASSERT_TRUE(scene->ws.Load("a.txt"));
        },
        [&] {
            (*scene->ws.ActiveEditor())->Append("one");
            // The journal stays, as a killed editor would leave it.
            auto warnings = scene->warnings;
            scene.reset();
            return warnings;
        },
        [&](const std::vector<std::string>& warnings, const CallFaults::Seen& failed) {
            SCOPED_TRACE(told(failed));
            const auto left = journalsLeft();
            if (left.empty()) {
                ASSERT_EQ(warnings.size(), 1U);
                EXPECT_TRUE(warnings[0].starts_with("[journal warning] ")) << warnings[0];
                return;
            }
            ASSERT_EQ(left.size(), 1U);
            auto rebuilt = RebuildJournalAt(left[0]);
            ASSERT_TRUE(rebuilt) << rebuilt.error().message;
            EXPECT_EQ((*rebuilt)->Text(), "a\none");
        });
}

}  // namespace

namespace {

// A journal (or a save's copy) goes only once the record of the recovery
// file made of it is on disk: its sync comes first, and a record that
// cannot be synced keeps the journal for the next start.
TEST(FailedCalls, ALeftoverGoesOnlyOnceItsRecordIsOnDisk) {
    ScratchDir dir;
    const std::string state = StateHomeFor(dir.Path()) + "/lined";
    const StateFolder folder(state);
    const std::string file = dir / "a.txt";
    for (const bool syncFails : {false, true}) {
        SCOPED_TRACE(syncFails ? "the record's sync fails" : "all goes well");
        const std::string source = *folder.Make("journals") + "/left.journal";
        ASSERT_TRUE(WriteFile(source, "journal"));
        fs::remove(file + ".save");
        StartUpLine line;
        std::vector<CallFaults::Seen> calls;
        {
            CallFaults faults;
            if (syncFails)
                faults.Fail(sys::Call::Sync, EIO, state + "/recovery-files");
            line = RecoverText(folder, source, file, "unsaved text");
            calls = faults.Calls();
        }
        EXPECT_EQ(line.recoveryFile, file + ".save");
        EXPECT_EQ(contentOf(file + ".save"), "unsaved text");
        EXPECT_EQ(line.recorded, !syncFails);
        EXPECT_EQ(fs::exists(source), syncFails);
        if (syncFails)
            continue;
        auto at = [&](sys::Call call, const std::string& path) {
            return std::find_if(calls.begin(), calls.end(),
                                [&](const auto& one) { return one.call == call && one.path == path; }) -
                   calls.begin();
        };
        const auto removed = at(sys::Call::Remove, source);
        EXPECT_LT(at(sys::Call::Sync, state + "/recovery-files"), removed);
        EXPECT_LT(at(sys::Call::Sync, state), removed) << "the record's new name on disk too";
    }
}

}  // namespace

namespace {

// A start that meets the journal of an editor gone, each of its calls
// failed in turn: the unsaved text is never lost. The journal stays for the
// next start (or is set aside, said), or a recovery file holds the text and
// the record names it. An edit that keeps the file's length is an edit
// all the same.
TEST(FailedCalls, AStartThatFailsLosesNoJournaledText) {
    struct Case {
        const char* name;
        std::function<void(TextEditor&)> edit;
        std::string text;  // what the journal holds, of the file "abc"
    };
    const Case cases[] = {
        {"a line added", [](TextEditor& editor) { editor.Append("one"); }, "abc\none"},
        {"the same length", [](TextEditor& editor) { (void)editor.Replace(1, 2, 1, "x"); }, "axc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const std::string state = StateHomeFor(dir.Path()) + "/lined";
        auto filesIn = [](const std::string& folder, std::string_view ending) {
            std::vector<std::string> found;
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(folder, ignored))
                if (entry.path().string().ends_with(ending))
                    found.push_back(entry.path().string());
            return found;
        };
        int recovered = 0;
        FailEachStep(
            [&] {
                fs::remove_all(state);
                for (const auto& name : dir.Names())
                    fs::remove_all(dir / name);
                ASSERT_TRUE(WriteFile(dir / "a.txt", "abc"));
                // An editor that changed a.txt and ended without a word.
                JournaledWorkspace editor(dir.Path(), state);
                c.edit(**editor.ws.Load("a.txt"));
                ASSERT_EQ(editor.warnings, std::vector<std::string>{});
            },
            [&] { return RecoverLeftovers(StateFolder(state)); },
            [&](const std::vector<RecoveryEntry>& unrecorded, const CallFaults::Seen& failed) {
                SCOPED_TRACE(told(failed));
                const auto journals = filesIn(state + "/journals", ".journal");
                const auto setAside = filesIn(state + "/set-aside", ".journal");
                if (!journals.empty() || !setAside.empty()) {
                    const std::string kept = journals.empty() ? setAside[0] : journals[0];
                    auto rebuilt = RebuildJournalAt(kept);
                    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
                    EXPECT_EQ((*rebuilt)->Text(), c.text);
                    return;
                }
                EXPECT_EQ(contentOf(dir / "a.txt.save"), c.text) << "the journal went with no recovery file";
                auto recorded = ReadRecoveryRecord(StateFolder(state));
                ASSERT_TRUE(recorded) << recorded.error().message;
                const bool named = std::any_of(recorded->begin(), recorded->end(), [&](const RecoveryEntry& entry) {
                    return entry.recoveryFile == dir / "a.txt.save";
                });
                EXPECT_TRUE(named) << "a journal went before its recovery file was recorded";
                EXPECT_EQ(unrecorded.size(), 0U);
                ++recovered;
            });
        EXPECT_GT(recovered, 0) << "no start got as far as a recovery file";
    }
}

}  // namespace
