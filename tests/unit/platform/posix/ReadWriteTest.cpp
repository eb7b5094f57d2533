// Reads and writes against their time-outs, signals, and a device that goes away.
// These run on real time: lower bounds are exact, upper bounds generous.
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>

#include <thread>
#include <vector>

#include "PosixTestSupport.h"
#include "platform/ReadTimeouts.h"

namespace {

using namespace posix_test;
using platform::COMMTIMEOUTS;
using platform::DCB;
using platform::DWORD;
using platform::HANDLE;
using platform::INVALID_HANDLE_VALUE;

using platform::kMaxDword;
constexpr long long kGenerous = 2000;  // ms that no correct call here comes near
// ms a busy machine may add to a wait that is due; far less than any one term of
// a time-out formula here, so a term counted wrongly shows.
constexpr long long kNoise = 120;

// A pty with the port open in the link's raw mode.
class PosixReadWrite : public PtyPortTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PtyPortTest::SetUp());
        ApplyLinkSettings();
    }
    void SetTimeouts(DWORD interval, DWORD multiplier, DWORD constant, DWORD writeMultiplier = 0,
                     DWORD writeConstant = 0) {
        COMMTIMEOUTS t{interval, multiplier, constant, writeMultiplier, writeConstant};
        ASSERT_TRUE(Os().SetCommTimeouts(port_, &t));
    }
    // Reads count bytes; the result, what arrived and how long it took.
    struct ReadResult {
        bool ok;
        std::string bytes;
        long long ms;
    };
    ReadResult Read(DWORD count) {
        std::vector<char> buffer(count + 1);
        DWORD got = 12345;
        auto start = Clock::now();
        bool ok = Os().ReadFile(port_, buffer.data(), count, &got, nullptr) != 0;
        long long ms = MillisecondsSince(start);
        EXPECT_LE(got, count);
        return {ok, std::string(buffer.data(), got <= count ? got : 0), ms};
    }
    // Writes bytes to the port's far end after a delay, from another thread.
    std::thread SendLater(const std::string& bytes, int delayMs) {
        return std::thread([this, bytes, delayMs] {
            sigset_t alarm;
            sigemptyset(&alarm);
            sigaddset(&alarm, SIGALRM);
            pthread_sigmask(SIG_BLOCK, &alarm, nullptr);  // the signals are for the reader
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            terminal_.WriteToPort(bytes);
        });
    }
};

TEST_F(PosixReadWrite, TimedOutReadSucceedsWithWhatArrived) {
    SetTimeouts(0, 0, 300);  // the constant alone: 300 ms, whatever the count
    terminal_.WriteToPort("ab");
    auto r = Read(4);
    EXPECT_TRUE(r.ok) << Os().GetLastError();
    EXPECT_EQ(r.bytes, "ab");
    EXPECT_GE(r.ms, 300);
    EXPECT_LT(r.ms, 300 + kNoise);
}

TEST_F(PosixReadWrite, ReadReturnsAsSoonAsAllBytesArrived) {
    SetTimeouts(0, 0, 5000);
    auto sender = SendLater(std::string("\x0F\x00\x00\x0F", 4), 100);
    auto r = Read(4);
    sender.join();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, std::string("\x0F\x00\x00\x0F", 4)) << "null bytes pass through";
    EXPECT_GE(r.ms, 90);
    EXPECT_LT(r.ms, kGenerous);
}

// After its first bytes a read sleeps once for as long as the line needs to
// carry the rest, here 50 baud: 200 ms a byte. Bytes that are still to come
// after that sleep are late, and the read ends the moment the last one
// arrives, not a byte's time later: a link that turns its line on the last
// byte of an echo has only a few milliseconds for it.
TEST_F(PosixReadWrite, AfterTheLineTimeTheLastLateByteEndsTheReadAtOnce) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(Os().GetCommState(port_, &dcb));
    dcb.BaudRate = 50;
    ASSERT_TRUE(Os().SetCommState(port_, &dcb)) << Os().GetLastError();
    SetTimeouts(0, 0, 0);
    // 'a' at once, so the read sleeps 400 ms for two more; 'b' comes at 600,
    // and 'c' at 620, where the read must end. Sleeping a byte's time after
    // 'b' would end it at 800 at the earliest.
    auto first = SendLater("a", 0);
    auto second = SendLater("b", 600);
    auto third = SendLater("c", 620);
    auto r = Read(3);
    first.join();
    second.join();
    third.join();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, "abc");
    EXPECT_GE(r.ms, 610);
    EXPECT_LT(r.ms, 620 + kNoise);
}

TEST_F(PosixReadWrite, TotalTimeoutGrowsWithTheCount) {
    // 50 + 150 x 4 = 650 ms; the terms swapped would give 350, one byte more or
    // less 800 or 500, the count left out 200.
    SetTimeouts(0, 150, 50);
    auto r = Read(4);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, "");
    EXPECT_GE(r.ms, 650);
    EXPECT_LT(r.ms, 650 + kNoise);
}

TEST_F(PosixReadWrite, ZeroTimeoutsWaitUntilEveryByteArrived) {
    SetTimeouts(0, 0, 0);
    auto first = SendLater("x", 100);
    auto second = SendLater("yz", 300);
    auto r = Read(3);
    first.join();
    second.join();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, "xyz");
    EXPECT_GE(r.ms, 290);
}

TEST_F(PosixReadWrite, MaxIntervalWithoutTotalReturnsAtOnceWithWhatIsThere) {
    SetTimeouts(kMaxDword, 0, 0);
    auto r = Read(4);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, "");
    EXPECT_LT(r.ms, 100);
    terminal_.WriteToPort("ab");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = Read(4);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, "ab");
    EXPECT_LT(r.ms, 100);
}

TEST_F(PosixReadWrite, IntervalTimeoutEndsAReadAfterAGap) {
    SetTimeouts(150, 0, 0);
    auto first = SendLater("a", 100);
    auto rest = SendLater("bcd", 1500);  // too late; it would end a read that ignored the gap
    auto r = Read(4);
    first.join();
    rest.join();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, "a");
    EXPECT_GE(r.ms, 240);  // the byte, then the gap
    EXPECT_LT(r.ms, 1000);
}

TEST_F(PosixReadWrite, WaitForFirstBytesReturnsWithThem) {
    SetTimeouts(kMaxDword, kMaxDword, 3000);
    auto sender = SendLater("ab", 100);
    auto r = Read(8);
    sender.join();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, "ab");
    EXPECT_GE(r.ms, 90);
    EXPECT_LT(r.ms, kGenerous);
}

TEST_F(PosixReadWrite, SignalsDoNotShortenARead) {
    SetTimeouts(0, 0, 300);
    PeriodicSignal signal(std::chrono::milliseconds(20));
    auto r = Read(4);
    EXPECT_GT(signal.Count(), 3);
    EXPECT_TRUE(r.ok) << Os().GetLastError();
    EXPECT_GE(r.ms, 300);
    EXPECT_LT(r.ms, kGenerous);
}

TEST_F(PosixReadWrite, SignalsDoNotLoseBytesOfARead) {
    SetTimeouts(0, 0, 3000);
    PeriodicSignal signal(std::chrono::milliseconds(10));
    auto sender = SendLater("abcd", 150);
    auto r = Read(4);
    sender.join();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, "abcd");
    EXPECT_LT(r.ms, kGenerous);
}

TEST_F(PosixReadWrite, ZeroBytesIsDoneAtOnce) {
    DWORD got = 7;
    EXPECT_TRUE(Os().ReadFile(port_, nullptr, 0, &got, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(Os().WriteFile(port_, nullptr, 0, &got, nullptr));
    EXPECT_EQ(got, 0u);
}

TEST_F(PosixReadWrite, OverlappedIsRefused) {
    char byte = 0;
    DWORD count = 0;
    int overlapped = 0;
    EXPECT_FALSE(Os().ReadFile(port_, &byte, 1, &count, &overlapped));
    EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EINVAL));
    EXPECT_FALSE(Os().WriteFile(port_, &byte, 1, &count, &overlapped));
    EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EINVAL));
}

TEST_F(PosixReadWrite, WriteSendsEveryByteUnchanged) {
    SetTimeouts(0, 0, 1100, 0, 1000);
    const std::string frame("\x0F\x00\n\r\x11\x13\x0F", 7);  // nothing translated, nothing taken as XON/XOFF
    DWORD written = 0;
    ASSERT_TRUE(Os().WriteFile(port_, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr));
    EXPECT_EQ(written, frame.size());
    EXPECT_EQ(terminal_.ReadFromPort(), frame);
}

TEST_F(PosixReadWrite, LargeWriteWithoutLimitWaitsForTheReader) {
    SetTimeouts(0, 0, 0, 0, 0);
    const std::string data(std::size_t{256} * 1024, 'w');
    std::string received;
    std::thread reader([&] {
        while (received.size() < data.size()) {
            std::string part = terminal_.ReadFromPort(2000);
            if (part.empty()) {
                break;
            }
            received += part;
        }
    });
    DWORD written = 0;
    EXPECT_TRUE(Os().WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
    reader.join();
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(received.size(), data.size());
}

TEST_F(PosixReadWrite, TimedOutWriteSucceedsWithTheCountWritten) {
    SetTimeouts(0, 0, 0, 0, 300);
    const std::string data(std::size_t{1024} * 1024, 'w');  // more than the far end, which reads nothing, can buffer
    DWORD written = 0;
    auto start = Clock::now();
    EXPECT_TRUE(Os().WriteFile(port_, data.data(), static_cast<DWORD>(data.size()), &written, nullptr))
        << Os().GetLastError();
    auto ms = MillisecondsSince(start);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, kGenerous);
}

// New line settings leave the input that has not been read where it is: a
// caller that changes the rate still reads what came before.
TEST_F(PosixReadWrite, NewSettingsKeepTheInputNotReadYet) {
    SetTimeouts(0, 0, 300);
    terminal_.WriteToPort("abc");
    pollfd arrived{platform::posix::FdFromHandle(port_), POLLIN, 0};
    ASSERT_EQ(::poll(&arrived, 1, static_cast<int>(kGenerous)), 1);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(Os().GetCommState(port_, &dcb));
    dcb.BaudRate = 19200;
    ASSERT_TRUE(Os().SetCommState(port_, &dcb)) << Os().GetLastError();
    auto r = Read(3);
    EXPECT_TRUE(r.ok) << Os().GetLastError();
    EXPECT_EQ(r.bytes, "abc");
}

// The far end going away: reads and writes fail with EIO at once, even when they
// would otherwise wait forever, and without burning the processor meanwhile.
TEST_F(PosixReadWrite, HangUpFailsReadsAndWritesAtOnce) {
    SetTimeouts(0, 0, 0, 0, 0);
    terminal_.master.Reset();
    auto r = Read(4);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EIO));
    EXPECT_LT(r.ms, kGenerous);
    DWORD written = 0;
    EXPECT_FALSE(Os().WriteFile(port_, "x", 1, &written, nullptr));
    EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EIO));
    EXPECT_EQ(written, 0u);
}

TEST_F(PosixReadWrite, HangUpDuringAReadEndsItWithoutSpinning) {
    SetTimeouts(0, 0, 0);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::thread hangUp([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        terminal_.master.Reset();
    });
    auto r = Read(4);
    hangUp.join();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(Os().GetLastError(), static_cast<DWORD>(EIO));
    EXPECT_GE(r.ms, 290);
    EXPECT_LT(r.ms, kGenerous);
    auto cpuUs = [](const rusage& u) {
        return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000LL + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
    };
    EXPECT_LT(cpuUs(after) - cpuUs(before), 150000) << "the wait must sleep, not poll in a loop";
}

TEST(PosixSleep, SleepsTheWholeTimeThroughSignals) {
    PeriodicSignal signal(std::chrono::milliseconds(15));
    auto start = Clock::now();
    Os().Sleep(200);
    auto ms = MillisecondsSince(start);
    EXPECT_GT(signal.Count(), 3);
    EXPECT_GE(ms, 200);
    EXPECT_LT(ms, kGenerous);
}

TEST(PosixSleep, ZeroReturnsAtOnce) {
    auto start = Clock::now();
    Os().Sleep(0);
    EXPECT_LT(MillisecondsSince(start), 100);
}

}  // namespace
