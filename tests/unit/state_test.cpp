/*
 * Tests the saving and loading of the editor's workspace state. That state is a JSON record of
 * open editors with their modified flags, the active path and the logged paths, kept by
 * StateKeeper in one file inside a directory. The writing tests pin the exact text EncodeState
 * produces and its string escaping. They also check that Save waits for another writer's flock,
 * leaves the old file whole when a write fails, and refuses links, pipes and devices. The reading
 * tests check DecodeState's leniency on well-formed text and its strictness elsewhere, and Load on
 * missing, junk, pipe and JSON-test-suite files.
 */
#include "workspace/state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <atomic>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "store/file_read.h"
#include "base/path.h"
#include "tests/support/child_process.h"
#include "tests/support/fifo_writer.h"
#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

// gtest's EXPECT_EQ on states and on vectors of editors needs this; two editors are equal when
// both path and modified flag match.
bool operator==(const EditorState& a, const EditorState& b) {
    return a.Path == b.Path && a.Modified == b.Modified;
}

// Whole-record equality used by every load check: the editor lists compare element by element in
// order, then the active path and the logging list.
bool operator==(const WorkspaceState& a, const WorkspaceState& b) {
    return a.Editors == b.Editors && a.Active == b.Active && a.Logging == b.Logging;
}

// gtest calls this to print a WorkspaceState in a failure message, so a mismatch shows as the
// encoded JSON text rather than raw bytes.
void PrintTo(const WorkspaceState& state, std::ostream* os) {
    *os << EncodeState(state);
}

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The text of a record with no editors and no logging, active being the given JSON string.
std::string withActive(const std::string& quoted) {
    // Follows the encoder's layout for an otherwise empty state: no editors come out as null, but
    // an empty logging list comes out as [], as kEmptyState shows.
    return "{\n  \"editors\": null,\n  \"active\": " + quoted + ",\n  \"logging\": []\n}";
}

// The exact text Save writes for a default WorkspaceState, 54 bytes long.
const char* const kEmptyState =
    "{\n"
    "  \"editors\": null,\n"
    "  \"active\": \"\",\n"
    "  \"logging\": []\n"
    "}";

// The encoded form of kTodo, with one editor, the same path active and the same path logged.
const char* const kTodoState =
    "{\n"
    "  \"editors\": [\n"
    "    {\n"
    "      \"path\": \"/srv/docs/todo.txt\",\n"
    "      \"modified\": true\n"
    "    }\n"
    "  ],\n"
    "  \"active\": \"/srv/docs/todo.txt\",\n"
    "  \"logging\": [\n"
    "    \"/srv/docs/todo.txt\"\n"
    "  ]\n"
    "}";

// The decoded counterpart of kTodoState; the Layouts and Lenient tests check that each maps onto
// the other.
const WorkspaceState kTodo{{{"/srv/docs/todo.txt", true}}, "/srv/docs/todo.txt", {"/srv/docs/todo.txt"}};

// Where the state keeper of a directory keeps its file.
std::string stateFileIn(const ScratchDir& dir) {
    // Every keeper test finds the state file through this name, so the tests break together if the
    // keeper's file name changes.
    return dir / ".editor_workspace";
}

// --- Writing ---

TEST(StateEncode, EmptyRecordIsThe54ByteText) {
    // Each test gets its own scratch directory, so the state file never exists at start.
    ScratchDir scratch;
    StateKeeper keeper(scratch.Path());

    ASSERT_TRUE(keeper.Save({}));
    auto text = ReadBack(stateFileIn(scratch));
    EXPECT_EQ(text, kEmptyState);
    // The 54 bytes add up as 2 for "{\n", 19 for the editors line, 16 for the active line, 16 for
    // the logging line and 1 for the closing brace.
    EXPECT_EQ(text.size(), 54u);
}

// Fixes the pretty-printed layout: two-space indents, members in the order editors, active,
// logging, and no trailing newline after the closing brace.
TEST(StateEncode, Layouts) {
    struct Case {
        const char* name;
        WorkspaceState state;
        std::string want;
    } cases[] = {
        {"one modified, active, logged buffer", kTodo, kTodoState},
        {"several entries",
         {{{"/a", false}, {"/b", true}}, "", {"/a", "/b"}},
         "{\n"
         "  \"editors\": [\n"
         "    {\n"
         "      \"path\": \"/a\",\n"
         "      \"modified\": false\n"
         "    },\n"
         "    {\n"
         "      \"path\": \"/b\",\n"
         "      \"modified\": true\n"
         "    }\n"
         "  ],\n"
         "  \"active\": \"\",\n"
         "  \"logging\": [\n"
         "    \"/a\",\n"
         "    \"/b\"\n"
         "  ]\n"
         "}"},
        {"logging only", {{}, "/x", {"/x"}},
         "{\n  \"editors\": null,\n  \"active\": \"/x\",\n  \"logging\": [\n    \"/x\"\n  ]\n}"},
    };
    // The case name is streamed into the failure message so the failing layout can be told apart.
    for (const auto& c : cases)
        EXPECT_EQ(EncodeState(c.state), c.want) << c.name;
}

TEST(StateEncode, EscapesStrings) {
    struct Case {
        std::string raw;
        std::string quoted;
    } cases[] = {
        {"/plain/ascii path.txt", R"("/plain/ascii path.txt")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir\\f", R"("C:\\dir\\f")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {"\0\x01\x08\x0c\x1b\x1f"s, R"("\u0000\u0001\u0008\u000c\u001b\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
        {"/home/用户/é/😀/\u2027", "\"/home/用户/é/😀/\u2027\""},
        // Bytes outside valid UTF-8, each taken alone: stray, truncated,
        // overlong, surrogate, beyond U+10FFFF.
        {"a\xff" "b", R"("a\ufffdb")"},
        {"\xe4\xb8", R"("\ufffd\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
    };
    // The quoted form labels the failure, since the raw form may hold unprintable bytes.
    for (const auto& c : cases)
        EXPECT_EQ(EncodeState({{}, c.raw, {}}), withActive(c.quoted)) << c.quoted;
}

// The 4097-byte file is longer than the 54-byte record, so a Save that overwrote it without
// truncating would leave '#' bytes after the new text.
TEST(StateEncode, SavingOverALongerFileLeavesNothingBehind) {
    ScratchDir scratch;
    StateKeeper keeper(scratch.Path());
    ASSERT_TRUE(WriteFile(stateFileIn(scratch), std::string(4096, '#') + "}"));

    ASSERT_TRUE(keeper.Save({}));
    EXPECT_EQ(ReadBack(stateFileIn(scratch)), kEmptyState);
}

TEST(StateEncode, SaveReportsTheWriteError) {
    ScratchDir scratch;
    // The keeper's directory does not exist, so the open fails with ENOENT. The message joins the
    // operation, the full path and the lowercase errno text.
    StateKeeper keeper(scratch.Path() + "/missing-dir");
    auto saved = keeper.Save(kTodo);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message,
              "open " + scratch.Path() + "/missing-dir/.editor_workspace: no such file or directory");
}

// A disk that fills (here: a file size limit) fails the save before the old
// state file changes; with no old file, none is left behind.
TEST(StateKeeperSave, AFullDiskLeavesTheOldFileWhole) {
    // The 100 editors encode to several kilobytes, more than either file size limit tried below.
    ScratchDir scratch;
    StateKeeper keeper(scratch.Path());
    WorkspaceState big;
    for (int i = 0; i < 100; ++i)
        big.Editors.push_back({"/srv/docs/file-" + std::to_string(i) + ".txt", i % 2 == 0});
    // The file size limit is set only inside the callable given to InChild. The callable returns
    // an empty string on success and the error message otherwise.
    auto saveLimited = [&](rlim_t limit) {
        return InChild([&]() -> std::string {
            LimitFileSize(limit);
            auto saved = keeper.Save(big);
            return saved ? "" : saved.error().message;
        });
    };

    // With no file there before, the failed save must leave nothing at the name. symlink_status is
    // used so that even a dangling link left there would count.
    EXPECT_EQ(saveLimited(100), "write " + stateFileIn(scratch) + ": file too large");
    EXPECT_FALSE(fs::exists(fs::symlink_status(stateFileIn(scratch))));

    // A small valid file is put in place first. Its text is well under 4096 bytes, so the next
    // limit allows it but not the big state.
    ASSERT_TRUE(keeper.Save(kTodo));
    EXPECT_EQ(saveLimited(4096), "write " + stateFileIn(scratch) + ": file too large");
    EXPECT_EQ(ReadBack(stateFileIn(scratch)), kTodoState);
    // The old file must not only read back byte for byte but still load as kTodo.
    EXPECT_EQ(keeper.Load().value(), kTodo);
}

// Waits until a process is blocked waiting for a lock on the file open at fd,
// as /proc/locks lists it ("-> FLOCK ..."); false after the test's patience.
bool waitForLockWaiter(int fd) {
    // The file's inode number identifies it in /proc/locks.
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    // The inode is matched with its leading colon and trailing space, so an inode whose digits
    // merely contain these digits does not match.
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    // LINED_TEST_PATIENCE_SECONDS bounds the wait, so a save that never blocks makes the caller's
    // assertion fail instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(LINED_TEST_PATIENCE_SECONDS);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // look again soon
    }
    return false;
}

// Another editor in the middle of writing its state (it holds the lock, and
// has written half its text) is never cut into: this save waits for it, then
// writes its own text whole.
TEST(StateKeeperSave, WaitsForAnotherWriterHoldingTheLock) {
    ScratchDir scratch;
    StateKeeper keeper(scratch.Path());
    WorkspaceState theirs;
    // Fifty editors make the other writer's text long enough to split in two sensible halves.
    for (int i = 0; i < 50; ++i)
        theirs.Editors.push_back({"/srv/docs/file-" + std::to_string(i) + ".txt", false});
    const std::string theirText = EncodeState(theirs);
    // The test plays the other editor itself: it creates the state file, takes an exclusive flock
    // and writes only the first half of its text.
    int fd = ::open(stateFileIn(scratch).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const std::size_t half = theirText.size() / 2;
    ASSERT_EQ(::write(fd, theirText.data(), half), static_cast<ssize_t>(half));

    pid_t child = StartChild([&] {
        ::close(fd);  // the lock belongs to the other writer, not to this one
        return keeper.Save(kTodo) ? 0 : 1;
    });
    ASSERT_GT(child, 0);
    // The child's Save has not gone past the lock yet, so finishing the other text now also checks
    // that nothing was written meanwhile.
    ASSERT_TRUE(waitForLockWaiter(fd));  // the save waits for the lock; it has written nothing
    ASSERT_EQ(::pwrite(fd, theirText.data() + half, theirText.size() - half, static_cast<off_t>(half)),
              static_cast<ssize_t>(theirText.size() - half));
    // The file now holds exactly the other writer's whole text, which the next check confirms is
    // untouched.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(theirText.size())), 0);
    EXPECT_EQ(ReadBack(stateFileIn(scratch)), theirText);
    ::close(fd);  // lets the waiting save go on
    // The child reports success of its Save through exit status 0.
    int status = WaitForChild(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // After the lock is released, the child's save replaces the other writer's text entirely with
    // kTodoState.
    EXPECT_EQ(ReadBack(stateFileIn(scratch)), kTodoState);
}

// Only a regular file really at the state file's name, under no other name,
// is written: a link planted there (symbolic or hard, to a file of someone
// else's, to a device) or a pipe is refused and left alone.
TEST(StateKeeperSave, NeverWritesThroughALinkOrIntoAPipeOrDevice) {
    ScratchDir scratch;
    StateKeeper keeper(scratch.Path());
    // A file that any write through a planted link would clobber; its content is checked at the
    // end.
    ASSERT_TRUE(WriteFile(scratch / "victim", "someone else's"));
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string message;
    } cases[] = {
        {"link to a file", [&] { fs::create_symlink(scratch / "victim", stateFileIn(scratch)); },
         "open " + stateFileIn(scratch) + ": too many levels of symbolic links"},
        {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", stateFileIn(scratch)); },
         "open " + stateFileIn(scratch) + ": too many levels of symbolic links"},
        {"dangling link", [&] { fs::create_symlink(scratch / "nowhere", stateFileIn(scratch)); },
         "open " + stateFileIn(scratch) + ": too many levels of symbolic links"},
        {"hard link to a file", [&] { fs::create_hard_link(scratch / "victim", stateFileIn(scratch)); },
         "open " + stateFileIn(scratch) + ": too many links"},
        {"pipe with a reader", [&] { ::mkfifo(stateFileIn(scratch).c_str(), 0666); },
         "write " + stateFileIn(scratch) + ": not a regular file"},
    };
    // The same keeper is reused for every case, and each case starts by removing whatever was
    // planted before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // fs::remove deletes a link itself and never its target, so the victim survives the
        // cleanup.
        fs::remove(stateFileIn(scratch));
        c.plant();
        // A reader is opened on a FIFO first: with no reader a non-blocking open for writing fails
        // on its own. The refusal must then come from the file's type. O_NONBLOCK keeps this open
        // from waiting for a writer.
        int reader = fs::is_fifo(fs::symlink_status(stateFileIn(scratch)))
                         ? ::open(stateFileIn(scratch).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                         : -1;
        auto saved = keeper.Save(kTodo);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().message, c.message);
        if (reader >= 0) {
            char byte;
            // A read of 0 (no writer) or -1 (EAGAIN, nothing written) both mean no byte went into
            // the pipe; a positive count means Save wrote through it.
            EXPECT_LE(::read(reader, &byte, 1), 0) << "the pipe was written";
            ::close(reader);
        }
    }
    // No case may have written through to the victim.
    EXPECT_EQ(ReadBack(scratch / "victim"), "someone else's");
    // The dangling link's target must not have been created by the save following the link.
    EXPECT_FALSE(fs::exists(scratch / "nowhere"));
}

// --- Reading ---

TEST(StateDecode, RoundTripsTrickyPaths) {
    // The paths cover characters the encoder escapes, multi-byte UTF-8, control bytes, an embedded
    // NUL, the line separators, an empty path and trailing space.
    const std::vector<std::string> paths = {
        "/srv/a&b/<c>.txt", "/q/\"quoted\"", "/back\\slash", "/ü/日本/😀",
        "/ctl/\x01\x1f\x7f\t\n\r/\0nul"s, "/sep\u2028/\u2029", "", "/ends with space ",
    };
    ScratchDir scratch;
    StateKeeper keeper(scratch.Path());
    WorkspaceState state;
    // The modified flags alternate, so a swapped or lost flag shows up.
    for (std::size_t i = 0; i < paths.size(); ++i)
        state.Editors.push_back({paths[i], i % 2 == 0});
    state.Active = paths[0];
    state.Logging = paths;

    ASSERT_TRUE(keeper.Save(state));
    auto text = ReadBack(stateFileIn(scratch));
    // Checks the escaped form really reaches the file, not just that the round trip works.
    EXPECT_NE(text.find(R"("/srv/a\u0026b/\u003cc\u003e.txt")"), std::string::npos) << text;
    auto loaded = keeper.Load();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, state);
}

TEST(StateDecode, InvalidBytesComeBackAsReplacementCharacters) {
    auto loaded = DecodeState(EncodeState({{{"/x\xff\xfe/y", false}}, "\xc3", {}}));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->Editors.at(0).Path, "/x\uFFFD\uFFFD/y");
    EXPECT_EQ(loaded->Active, "\uFFFD");
}

// Well-formed text loads even when members are unknown, reordered, nested in ignored values, or
// spelt in other letter cases. Null and missing members give defaults, and a null array entry
// gives a default editor or an empty path. When a key appears under several spellings, the last
// one wins, even when it is null.
TEST(StateDecode, LenientWhereTheTextIsWellFormed) {
    const WorkspaceState empty;
    struct Case {
        const char* name;
        std::string text;
        WorkspaceState want;
    } cases[] = {
        {"canonical", kTodoState, kTodo},
        {"null", "null", empty},
        {"null among white space", " \n\tnull\r\n ", empty},
        {"empty object", "{}", empty},
        {"the empty text form", kEmptyState, empty},
        {"extra members anywhere",
         R"({"version": 3, "editors": [{"path": "/srv/docs/todo.txt", "size": [1, {"x": null}], "modified": true}],
             "active": "/srv/docs/todo.txt", "extra": {"logging": 5}, "logging": ["/srv/docs/todo.txt"]})",
         kTodo},
        {"other order",
         R"({"logging": ["/srv/docs/todo.txt"], "active": "/srv/docs/todo.txt",
             "editors": [{"modified": true, "path": "/srv/docs/todo.txt"}]})",
         kTodo},
        {"keys in other cases",
         R"({"Editors": [{"PATH": "/srv/docs/todo.txt", "Modified": true}],
             "ACTIVE": "/srv/docs/todo.txt", "LoGgInG": ["/srv/docs/todo.txt"]})",
         kTodo},
        {"null and missing members",
         R"({"editors": null, "active": null, "logging": null})", empty},
        {"null inside entries",
         R"({"editors": [null, {"path": null, "modified": null}, {}], "logging": [null]})",
         {{{}, {}, {}}, "", {""}}},
        {"empty arrays", R"({"editors": [], "logging": []})", empty},
        {"the last of several spellings wins",
         R"({"editors": [{"path": "/old"}], "Editors": [{"path": "/new"}], "active": "/a", "ACTIVE": "/b"})",
         {{{"/new", false}}, "/b", {}}},
        {"a later null empties the field",
         R"({"active": "/a", "active": null, "logging": ["/l"], "Logging": null})", empty},
        {"escapes of every kind",
         R"({"active": "\u0041\u00e9\u4e2d\ud83d\ude00\/\b\f\n\r\t\"\\\u0026"})",
         {{}, "A\u00e9\u4e2d\U0001F600/\b\f\n\r\t\"\\&", {}}},
    };
    // Each case must load, and its decoded record must equal the expected one exactly.
    for (const auto& c : cases) {
        auto loaded = DecodeState(c.text);
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message;
        EXPECT_EQ(*loaded, c.want) << c.name;
    }
}

// Syntax errors, including anything after the top-level value, give a message starting "parse
// error at line ". A leading byte-order mark gets its own message. A value of the wrong type names
// the member and the JSON type found, and every spelling of a key is type-checked, not only the
// last. All these failures are of kind Plain.
TEST(StateDecode, StrictElsewhere) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // empty: any message from the parser will do
    } cases[] = {
        {"empty text", "", ""},
        {"white space only", " \n ", ""},
        {"byte-order mark", "\xEF\xBB\xBF" + std::string(kEmptyState),
         "parse error at line 1, column 1: unexpected byte-order mark; expected a JSON value"},
        {"byte-order mark before null", "\xEF\xBB\xBFnull", ""},
        {"text after the value", std::string(kEmptyState) + "x", ""},
        {"a second value", "{} {}", ""},
        {"unterminated", "{\"active\": \"/a\"", ""},
        {"trailing comma", R"({"active": "/a",})", ""},
        {"single quotes", "{'active': '/a'}", ""},
        {"comment", "{} // note", ""},
        {"invalid UTF-8 inside a string", "{\"active\": \"/a\xff\"}", ""},
        {"lone surrogate escape", R"({"active": "\ud800"})", ""},
        {"raw control character in a string", "{\"active\": \"a\tb\"}", ""},
        {"number for active", R"({"editors": [{"path": "/a", "modified": true}], "active": 5, "logging": []})",
         "\"active\" must be a string or null, not a number"},
        {"object for logging", R"({"logging": {}})", "\"logging\" must be an array or null, not an object"},
        {"array at the top", "[]", "the workspace state must be an object or null, not an array"},
        {"string at the top", "\"state\"", "the workspace state must be an object or null, not a string"},
        {"number at the top", "0", "the workspace state must be an object or null, not a number"},
        {"true at the top", "true", "the workspace state must be an object or null, not a boolean"},
        {"string for editors", R"({"editors": "/a"})", "\"editors\" must be an array or null, not a string"},
        {"object for editors", R"({"editors": {"path": "/a"}})",
         "\"editors\" must be an array or null, not an object"},
        {"string as an editor", R"({"editors": ["/a"]})",
         "an entry of \"editors\" must be an object or null, not a string"},
        {"number for path", R"({"editors": [{"path": 1}]})", "\"path\" must be a string or null, not a number"},
        {"array for path", R"({"editors": [{"path": ["/a"]}]})",
         "\"path\" must be a string or null, not an array"},
        {"string for modified", R"({"editors": [{"path": "/a", "modified": "yes"}]})",
         "\"modified\" must be true, false or null, not a string"},
        {"number for modified", R"({"editors": [{"modified": 1}]})",
         "\"modified\" must be true, false or null, not a number"},
        {"number in logging", R"({"logging": ["/a", 2]})",
         "an entry of \"logging\" must be a string or null, not a number"},
        {"array in logging", R"({"logging": [["/a"]]})",
         "an entry of \"logging\" must be a string or null, not an array"},
        {"wrong type under another spelling", R"({"active": "/a", "Active": false})",
         "\"active\" must be a string or null, not a boolean"},
        {"well-typed but broken afterwards", R"({"active": "/a"} ])", ""},
    };
    // Cases with an empty expected message only need the parser's prefix; the others must match
    // exactly.
    for (const auto& c : cases) {
        auto loaded = DecodeState(c.text);
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error().kind, ErrorKind::Plain) << c.name;
        if (c.message.empty())
            EXPECT_TRUE(loaded.error().message.starts_with("parse error at line "))
                << c.name << ": " << loaded.error().message;
        else
            EXPECT_EQ(loaded.error().message, c.message) << c.name;
    }
}

TEST(StateDecode, DeepNestingFailsOrIsSkippedWithoutCrashing) {
    // A nesting depth of 100000, far beyond what recursion one level per bracket would likely
    // survive, so the decoder must fail or skip such input without crashing.
    constexpr std::size_t depth = 100000;
    const std::string open(depth, '['), close(depth, ']');
    struct Case {
        std::string text;
        bool loads;
    } cases[] = {
        {open, false},
        {open + close, false},
        {"{\"x\": " + open, false},
        {"{\"x\": " + open + close + ", \"active\": \"/a\"}", true},
        {"{\"x\": " + std::string(depth, '{') , false},
        {"{\"editors\": " + open + close + "}", false},
    };
    // Only a deep value under an ignored member, closed properly and followed by valid members,
    // must load; unclosed nesting and deep arrays at the top or under "editors" must fail.
    for (const auto& c : cases) {
        auto loaded = DecodeState(c.text);
        EXPECT_EQ(loaded.has_value(), c.loads) << c.text.substr(0, 12);
    }
}

// Missing file is the one load failure of kind NotFound, so a caller can tell "no saved state yet"
// from a broken file.
TEST(StateKeeperLoad, MissingFileIsRecognisable) {
    ScratchDir scratch;
    StateKeeper keeper(scratch.Path());
    auto loaded = keeper.Load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(loaded.error().message, "open " + stateFileIn(scratch) + ": no such file or directory");
}

TEST(StateKeeperLoad, FilesThatDoNotLoad) {
    // Deterministic junk: every byte value, then a pseudo-random stretch.
    std::string junk;
    // The junk starts with every byte value from 255 down to 0, so the file holds bytes no valid
    // text could.
    for (int byte = 255; byte >= 0; --byte)
        junk.push_back(static_cast<char>(byte));
    // A 32-bit linear congruential step whose top byte is kept, repeated 1<<20 times. Unsigned
    // wrap-around makes it the same on every run; the first step turns 12345 into 87628868, giving
    // byte 5.
    std::uint32_t seed = 12345;
    for (int i = 0; i < 1 << 20; ++i) {
        seed = seed * 1664525u + 1013904223u;
        junk.push_back(static_cast<char>(seed >> 24));
    }
    WorkspaceState big;
    // 20000 editors encode to well over 500000 bytes, so the cut-short case ends mid-record.
    for (int i = 0; i < 20000; ++i)
        big.Editors.push_back({"/srv/project/file" + std::to_string(i) + ".txt", i % 3 == 0});
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"zero bytes", ""},
        {"binary junk", junk},
        {"large file with one stray byte at the end", EncodeState(big) + "!"},
        {"large file cut short", EncodeState(big).substr(0, 500000)},
        {"NUL bytes", std::string(64, '\0')},
    };
    ScratchDir scratch;
    StateKeeper keeper(scratch.Path());
    // Every case overwrites the same state file and must fail as Plain with some message.
    for (const auto& c : cases) {
        ASSERT_TRUE(WriteFile(stateFileIn(scratch), c.content));
        auto loaded = keeper.Load();
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error().kind, ErrorKind::Plain) << c.name;
        EXPECT_FALSE(loaded.error().message.empty()) << c.name;
    }

    // The same big record loads when written whole, so the earlier failures come from the content,
    // not the size.
    ASSERT_TRUE(keeper.Save(big));
    auto loaded = keeper.Load();
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, big);
}

// A state file that is a pipe or a device is not a file to read: a pipe with no
// writer would stall start-up for good, and /dev/zero would never end. Such a
// file must fail to load, like any other unreadable state file, without being
// read. Here a writer does turn up and would feed the pipe a valid state; it
// stops knocking once Load has returned.
TEST(StateKeeperLoad, PipeIsNotReadAsTheStateFile) {
    ScratchDir scratch;
    StateKeeper keeper(scratch.Path());
    // The state file is a FIFO, which Load must refuse without reading it.
    ASSERT_EQ(::mkfifo(stateFileIn(scratch).c_str(), 0644), 0);
    // Declared outside the block so the result outlives the writer, which the scope's end stops.
    Result<WorkspaceState> state;
    {
        // The writer would feed "null", a valid state, so success here could only mean the pipe
        // was read.
        FifoWriter writer(stateFileIn(scratch), "null");
        state = keeper.Load();
    }
    ASSERT_FALSE(state) << "a pipe was read as the state file";
    // A pipe is a present but unusable file, so its failure must not look like a missing one.
    EXPECT_NE(state.error().kind, ErrorKind::NotFound);
}

// Every document of the JSON test suite, used as a state file: the malformed
// ones (n_) fail, the well-formed ones (y_) load exactly when their top level
// is an object or null, and the rest (i_, transforms) load or fail cleanly.
// Each is also read as the value of a member the reader ignores, where it must
// still be parsed in full: well-formed documents load, malformed ones fail.
TEST(StateKeeperLoad, JsonTestSuite) {
    ScratchDir scratch;
    StateKeeper keeper(scratch.Path());
    // LINED_TESTDATA_DIR is the build's test data root; the suite's documents sit under its json
    // directory.
    const fs::path root = fs::path(LINED_TESTDATA_DIR) / "json";
    int seen = 0;
    for (const char* dir : {"test_parsing", "test_transform"}) {
        // With an error code the iterator does not throw on a missing directory; the check after
        // the loop reports it.
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(root / dir, ec)) {
            const std::string name = item.path().filename().string();
            auto content = fileio::ReadFile(item.path().string());
            ASSERT_TRUE(content) << name;
            ++seen;
            for (bool wrapped : {false, true}) {
                // Wrapped, the document becomes the value of a member the decoder ignores, so it
                // must still be parsed in full for n_ documents to fail.
                const std::string text = wrapped ? "{\"unknown\": " + *content + "}" : *content;
                const std::string label = name + (wrapped ? " (as an ignored member)" : "");
                ASSERT_TRUE(WriteFile(stateFileIn(scratch), text));
                auto loaded = keeper.Load();
                if (name.starts_with("n_")) {
                    EXPECT_FALSE(loaded) << label;
                } else if (name.starts_with("y_")) {
                    // JSON white space is exactly these four bytes, so the first other byte
                    // decides the top-level type.
                    auto first = content->find_first_not_of(" \t\r\n");
                    bool objectOrNull = first != std::string::npos &&
                                        ((*content)[first] == '{' || content->compare(first, 4, "null") == 0);
                    // Wrapped y_ documents always load, since the outer record is an object
                    // whatever the inner value is.
                    EXPECT_EQ(loaded.has_value(), wrapped || objectOrNull)
                        << label << ": " << (loaded ? "" : loaded.error().message);
                }
                // i_ and transform documents have no expected outcome, but any failure, like all
                // others, must be Plain with a message.
                if (!loaded) {
                    EXPECT_EQ(loaded.error().kind, ErrorKind::Plain) << label;
                    EXPECT_FALSE(loaded.error().message.empty()) << label;
                }
            }
        }
        EXPECT_FALSE(ec) << ec.message();
    }
    // More than 300 documents must have been seen, so a missing or empty data directory fails
    // instead of passing vacuously.
    EXPECT_GT(seen, 300) << "test documents missing under " << root;
}

}  // namespace
