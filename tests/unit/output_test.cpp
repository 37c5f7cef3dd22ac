// Output that has to wait for its reader, and the cancellation that gives such
// a wait up: asked before every wait, and woken by its descriptor.
#include "base/output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "tests/support/read_back.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/write_file.h"

namespace {

// The cancellation the tests drive, asked through plain functions as the
// signals are. requested() counts how often it was asked, once it has read
// its answer: a cancellation made after the count went up is not in it.
std::atomic<bool> cancelled{false};
std::atomic<int> asked{0};
int wakeReadEnd = -1;

bool requested() {
    const bool answer = cancelled.load();
    asked.fetch_add(1);
    asked.notify_all();
    return answer;
}

int wakeFd() {
    return wakeReadEnd;
}

constexpr fileio::Cancellation kCancellation{&requested, &wakeFd};

// An output pipe that holds one page at most, and a wake-up pipe.
class Pipes {
public:
    Pipes() {
        ok_ = ::pipe2(out_, O_CLOEXEC) == 0 && ::pipe2(wake_, O_CLOEXEC) == 0 &&
              ::fcntl(out_[1], F_SETPIPE_SZ, 4096) == 4096;
        cancelled = false;
        asked = 0;
        wakeReadEnd = wake_[0];
    }
    ~Pipes() {
        wakeReadEnd = -1;
        for (int fd : {out_[0], out_[1], wake_[0], wake_[1]})
            if (fd >= 0)
                ::close(fd);
    }
    Pipes(const Pipes&) = delete;
    Pipes& operator=(const Pipes&) = delete;

    bool Ok() const { return ok_; }
    int Reader() const { return out_[0]; }
    int Writer() const { return out_[1]; }
    void CloseWriter() {
        ::close(out_[1]);
        out_[1] = -1;
    }
    // Makes the wake-up descriptor readable, and leaves it so.
    void Wake() { ASSERT_EQ(::write(wake_[1], "!", 1), 1); }

    // Everything in the output pipe now, without waiting for more.
    std::string Unread() {
        ::fcntl(out_[0], F_SETFL, O_NONBLOCK);
        return ReadToEnd(out_[0]);
    }

private:
    int out_[2] = {-1, -1};
    int wake_[2] = {-1, -1};
    bool ok_ = false;
};

constexpr auto kPatience = std::chrono::seconds(LINED_TEST_PATIENCE_SECONDS);

// A writer held up by a full pipe is woken by the descriptor and gives the
// rest up; what it wrote before is all the reader gets.
TEST(Output, AWaitForAReaderEndsWhenCancelled) {
    Pipes pipes;
    ASSERT_TRUE(pipes.Ok());
    const std::string text(1 << 20, 'x');
    auto written = std::async(std::launch::async, [&] { fileio::WriteAll(pipes.Writer(), text, kCancellation); });
    // Asked twice: the first page went out, and the writer waits on the full
    // pipe, where only the wake-up can reach it.
    for (int seen = asked.load(); seen < 2; seen = asked.load())
        asked.wait(seen);

    cancelled = true;
    pipes.Wake();

    const bool ended = written.wait_for(kPatience) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the writer was not woken";
    std::string got = pipes.Unread();
    while (!ended && written.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        got += pipes.Unread();  // let a writer that never gave up finish
    EXPECT_EQ(got.size(), 4096u);  // the first page, and nothing after the cancellation
}

// A wake-up without a cancellation (a signal meant for someone else) does not
// stop the output: all of it arrives once the reader reads.
TEST(Output, AWakeUpWithoutACancellationLosesNothing) {
    Pipes pipes;
    ASSERT_TRUE(pipes.Ok());
    std::string text;
    for (int i = 0; text.size() < (200u << 10); ++i)
        text += std::to_string(i) + "\n";
    pipes.Wake();
    std::thread writer([&] {
        fileio::WriteAll(pipes.Writer(), text, kCancellation);
        pipes.CloseWriter();
    });
    std::string got = ReadToEnd(pipes.Reader());
    writer.join();
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
}

// Cancelled before it starts: nothing goes into a pipe, which might never be
// read; a file, which never makes anyone wait, still gets everything.
TEST(Output, CancelledOutputSkipsPipesButNotFiles) {
    Pipes pipes;
    ASSERT_TRUE(pipes.Ok());
    cancelled = true;
    fileio::WriteAll(pipes.Writer(), "last words", kCancellation);
    EXPECT_EQ(pipes.Unread(), "");

    ScratchDir dir;
    ASSERT_TRUE(WriteFile(dir / "out", ""));
    const int file = ::open((dir / "out").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    fileio::WriteAll(file, "last words", kCancellation);
    ::close(file);
    char got[32] = {};
    const int in = ::open((dir / "out").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::read(in, got, sizeof got), 10);
    ::close(in);
    EXPECT_STREQ(got, "last words");
}

// Into a pipe, what the editor says is held until it is flushed (before a
// wait for input, a question, the end) or until the buffer would pass its
// size; then it goes out in order, every byte. Nothing is lost when the
// output ends either.
TEST(Output, APipeGetsWhatIsHeldWhenFlushedOrWhenTheBufferIsFull) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);  // room for all of it: nobody need read
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    auto unread = [&] {
        std::string got;
        char chunk[65536];
        for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;)
            got.append(chunk, static_cast<std::size_t>(n));
        return got;
    };
    std::string said;
    {
        fileio::Output out(ends[1], false);
        for (int i = 0; i < 100; ++i) {
            said += "已追加\n> ";
            out.Write("已追加\n> ");
        }
        EXPECT_EQ(unread(), "");
        out.Flush();
        EXPECT_EQ(unread(), said);

        std::string held;
        while (held.size() + 20 <= fileio::Output::kBufferSize) {
            held += "line " + std::to_string(held.size()) + "\n";
            out.Write(held.substr(held.rfind("line ")));
        }
        EXPECT_EQ(unread(), "");
        out.Write("one more line past the size\n");  // the held text goes first
        EXPECT_EQ(unread(), held);
        const std::string large(3 * fileio::Output::kBufferSize, 'L');
        out.Write(large);  // no copy of its own: it follows what is held at once
        EXPECT_EQ(unread(), "one more line past the size\n" + large);
        out.Write("last words");
    }
    EXPECT_EQ(unread(), "last words");  // the output, at its end, says what it holds
    ::close(ends[0]);
    ::close(ends[1]);
}

// A terminal is written at once: a person reads each line as it comes.
TEST(Output, ATerminalIsWrittenAtOnce) {
    Pipes pipes;
    ASSERT_TRUE(pipes.Ok());
    fileio::Output out(pipes.Writer(), true);
    out.Write("1: first line\n");
    EXPECT_EQ(pipes.Unread(), "1: first line\n");
}

// The last words of an editor that ends while nobody reads its output: what
// is held and the words go as far as the pipe takes them, and the wait ends
// by its deadline.
TEST(Output, LastWordsWaitForNobodyPastTheirDeadline) {
    Pipes pipes;
    ASSERT_TRUE(pipes.Ok());
    fileio::Output out(pipes.Writer(), false);
    const std::string held(3 * 4096, 'h');
    out.Write(held);
    auto ended = std::async(std::launch::async, [&] {
        out.FlushWithin("未保存的修改已写入: a.txt.save\n", std::chrono::milliseconds(50));
    });
    EXPECT_EQ(ended.wait_for(kPatience), std::future_status::ready) << "the last words never gave up";
    EXPECT_EQ(pipes.Unread(), held.substr(0, 4096));  // the one page the pipe took
}

}  // namespace
