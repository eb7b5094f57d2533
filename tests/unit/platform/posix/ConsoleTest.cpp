// The console: the pause with a pipe, an empty input and a terminal as input, and
// the native console's wiring to standard input and output.
#include <poll.h>
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "PosixTestSupport.h"
#include "platform/posix/Console.h"

namespace {

using namespace posix_test;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read.Reset(fds[0]);
        write.Reset(fds[1]);
    }
    std::string Drain() const {
        std::string out;
        char buffer[4096];
        pollfd entry{read.Get(), POLLIN, 0};
        while (::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN)) {
            ssize_t got = ::read(read.Get(), buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
};

std::string Expected() { return std::string(platform::kPausePrompt) + "\n"; }

// A stream of the test's own for the prompt.
struct Output {
    std::FILE* stream = std::tmpfile();
    ~Output() { std::fclose(stream); }
    std::string Text() const {
        std::fflush(stream);
        std::rewind(stream);
        std::string out;
        int c;
        while ((c = std::fgetc(stream)) != EOF) {
            out += static_cast<char>(c);
        }
        return out;
    }
};

TEST(PosixPause, TakesOneByteFromAPipe) {
    Pipe input;
    ASSERT_EQ(::write(input.write.Get(), "xy", 2), 2);
    Output out;
    platform::posix::Pause(input.read.Get(), out.stream);
    EXPECT_EQ(out.Text(), Expected());
    EXPECT_EQ(input.Drain(), "y") << "exactly one key is taken";
}

TEST(PosixPause, EndOfInputEndsTheWait) {
    Pipe input;
    input.write.Reset();
    Output out;
    auto start = Clock::now();
    platform::posix::Pause(input.read.Get(), out.stream);
    EXPECT_LT(MillisecondsSince(start), 1000);
    EXPECT_EQ(out.Text(), Expected());
}

TEST(PosixPause, WaitsForTheKey) {
    Pipe input;
    std::thread key([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(::write(input.write.Get(), "k", 1), 1);
    });
    Output out;
    auto start = Clock::now();
    platform::posix::Pause(input.read.Get(), out.stream);
    key.join();
    EXPECT_GE(MillisecondsSince(start), 190);
}

// On a terminal one key without Enter ends the pause, the key is not echoed,
// and the terminal is left as it was.
TEST(PosixPause, OneKeyOnATerminalWithoutEchoAndTheTerminalIsPutBack) {
    Pty tty;
    termios before = tty.SlaveSettings();
    ASSERT_TRUE(before.c_lflag & ICANON);
    ASSERT_TRUE(before.c_lflag & ECHO);
    std::thread key([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        tty.WriteToPort("k");
        // Should the key not end the pause, a line break will, and the time shows it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        tty.WriteToPort("\n");
    });
    Output out;
    auto start = Clock::now();
    platform::posix::Pause(tty.slave.Get(), out.stream);
    auto ms = MillisecondsSince(start);
    key.join();
    EXPECT_LT(ms, 1000);
    std::string echoed = tty.ReadFromPort(100);
    EXPECT_EQ(echoed.find('k'), std::string::npos) << "the key must not be echoed";
    termios after = tty.SlaveSettings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

// What is left in the terminal's input once the pause is over.
std::string Unread(const Pty& tty) {
    termios raw = tty.SlaveSettings();
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tty.SetSlaveSettings(raw);
    std::string left;
    char buffer[64];
    ssize_t got;
    while ((got = ::read(tty.slave.Get(), buffer, sizeof buffer)) > 0)
        left.append(buffer, static_cast<std::size_t>(got));
    return left;
}

// Keys typed before the prompt (while the tool searched) are not the answer to
// it; a key typed at the pause is, and all of it is taken: an arrow key's
// escape sequence, a character of several UTF-8 bytes.
TEST(PosixPause, OnATerminalTypedAheadIsDiscardedAndAKeyIsTakenWhole) {
    for (const std::string& key :
         {std::string("\x1b[A"), std::string("\x1bOP"), std::string("\xc3\xa9"), std::string("k")}) {
        Pty tty;
        tty.WriteToPort("typed ahead");
        std::thread typing([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            tty.WriteToPort(key);
        });
        Output out;
        auto start = Clock::now();
        platform::posix::Pause(tty.slave.Get(), out.stream);
        auto ms = MillisecondsSince(start);
        typing.join();
        EXPECT_GE(ms, 290) << "what was typed ahead ended the pause";
        EXPECT_EQ(Unread(tty), "") << "left of the key";
    }
}

TEST(PosixPause, TerminatingSignalPutsTheTerminalBackFirst) {
    Pty tty;
    termios before = tty.SlaveSettings();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::posix::WaitForKey(tty.slave.Get());
        ::_exit(0);
    }
    // Wait until the child has the terminal in one-key mode, then end it.
    bool switched = false;
    for (int i = 0; i < 200 && !switched; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        switched = (tty.SlaveSettings().c_lflag & ICANON) == 0;
    }
    ASSERT_TRUE(switched);
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = WaitForChild(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the signal keeps its own effect";
    termios after = tty.SlaveSettings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

// The native console: its pause reads standard input and writes standard output,
// and ConsoleWrite passes text through whole.
TEST(PosixNativeConsole, UsesStandardInputAndOutput) {
    Pipe input;
    Pipe output;
    ASSERT_EQ(::write(input.write.Get(), "q", 1), 1);
    input.write.Reset();
    const std::string text(100000, 't');
    // The child flushes standard output: what this test program left in its
    // buffer (GoogleTest's own lines) must not go along into the pipe.
    std::fflush(stdout);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(input.read.Get(), STDIN_FILENO);
        ::dup2(output.write.Get(), STDOUT_FILENO);
        auto& os = platform::Native();
        os.ConsoleWrite("\nVantrel\n");
        os.ConsoleWrite(text);
        os.ConsoleFlush();
        os.Pause();
        ::_exit(0);
    }
    output.write.Reset();
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(output.read.Get(), buffer, sizeof buffer)) > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
    }
    int status = WaitForChild(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, "\nVantrel\n" + text + Expected());
}

}  // namespace
