// DTR and RTS through the port calls, on a pty that has them: the modem-line
// library keeps the two lines of a pty slave as a real port would, so a switch
// succeeds and can be read back. The library must be preloaded when a process
// starts, so each test of this fixture runs again in a child of this program
// that has it; the test here passes when the child's does.
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PosixTestSupport.h"
#include "platform/posix/Signals.h"
#include "sim/LineProtocol.h"

extern char** environ;

namespace {

using namespace posix_test;
using platform::DCB;
using platform::DWORD;

constexpr int kDtr = TIOCM_DTR;
constexpr int kRts = TIOCM_RTS;
constexpr const char* kChildMark = "VANTREL_TEST_LINES_PRELOADED";

// Whether this process answers modem-line calls on a pty: the library is in.
bool PtysHaveLines() {
    Pty pty;
    int bits = 0;
    return ::ioctl(pty.slave.Get(), TIOCMGET, &bits) == 0;
}

// Runs the current test alone in a child with the library preloaded; its exit
// status. With `linesSocket` the library takes that for the simulator's socket
// (and looks beside it for the simulator's files); without, it has none.
int RunCurrentTestPreloaded(const std::string& linesSocket = {}) {
#ifdef VANTREL_MODEMLINES
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> env;
    std::string preload = std::string("LD_PRELOAD=") + VANTREL_MODEMLINES;
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) == 0) {
            preload.append(1, ':').append(entry, 11);
        } else if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan.append(1, ':').append(entry, 13);
        } else if (entry.rfind(VANTREL_LINES_ENV "=", 0) != 0) {  // no simulator: the library keeps the lines
            env.push_back(entry);
        }
    }
    env.push_back(preload);
    env.push_back(asan);
    if (!linesSocket.empty()) env.push_back(std::string(VANTREL_LINES_ENV "=") + linesSocket);
    env.push_back(std::string(kChildMark) + "=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::vector<char*> argv{self.data(), const_cast<char*>(filter.c_str()), nullptr};
    pid_t child = -1;
    if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(errno);
        return -1;
    }
    const int status = WaitForChild(child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#else
    return -1;
#endif
}

class PosixModemLines : public PtyPortTest {
protected:
    void SetUp() override {
#ifndef VANTREL_MODEMLINES
        GTEST_SKIP() << "built without the modem-line library";
#endif
        if (!PtysHaveLines()) {
            ASSERT_EQ(std::getenv(kChildMark), nullptr) << "the modem-line library did not load in the child";
            InParent = true;
            EXPECT_EQ(RunCurrentTestPreloaded(), 0) << "the test failed with the modem-line library preloaded";
            return;
        }
        PtyPortTest::SetUp();
    }
    void TearDown() override {
        if (!InParent) PtyPortTest::TearDown();
    }

    // The lines as a process sees them on the pty: the test's own descriptor.
    int Lines() const {
        int bits = 0;
        EXPECT_EQ(::ioctl(terminal_.slave.Get(), TIOCMGET, &bits), 0) << std::strerror(errno);
        return bits & (kDtr | kRts);
    }
    static std::string Show(int lines) {
        return std::string("DTR=") + ((lines & kDtr) ? "1" : "0") + " RTS=" + ((lines & kRts) ? "1" : "0");
    }

    bool InParent = false;
};

#define VANTREL_RUN_PRELOADED_ONLY() \
    if (InParent) return

TEST_F(PosixModemLines, EachDcbSetsDtrAndRtsAsItAsksAndReadsThemBack) {
    VANTREL_RUN_PRELOADED_ONLY();
    struct Case {
        DWORD dtr, rts;
        int lines;
    };
    // Each row changes both lines from the one before.
    const Case cases[] = {
        {platform::DTR_CONTROL_ENABLE, platform::RTS_CONTROL_DISABLE, kDtr},
        {platform::DTR_CONTROL_DISABLE, platform::RTS_CONTROL_ENABLE, kRts},
        {platform::DTR_CONTROL_ENABLE, platform::RTS_CONTROL_DISABLE, kDtr},
        {platform::DTR_CONTROL_DISABLE, platform::RTS_CONTROL_ENABLE, kRts},
        {platform::DTR_CONTROL_ENABLE, platform::RTS_CONTROL_ENABLE, kDtr | kRts},
        {platform::DTR_CONTROL_DISABLE, platform::RTS_CONTROL_DISABLE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.lines));
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(Os().GetCommState(port_, &dcb));
        MakeLinkSettings(dcb, c.dtr);
        dcb.fRtsControl = c.rts;
        ASSERT_TRUE(Os().SetCommState(port_, &dcb)) << Os().GetLastError();
        EXPECT_EQ(Show(Lines()), Show(c.lines));
        DCB back{};
        back.DCBlength = sizeof back;
        ASSERT_TRUE(Os().GetCommState(port_, &back));
        EXPECT_EQ(back.fDtrControl, c.dtr);
        EXPECT_EQ(back.fRtsControl, c.rts);
    }
}

TEST_F(PosixModemLines, EachEscapeFunctionSwitchesItsOwnLine) {
    VANTREL_RUN_PRELOADED_ONLY();
    ApplyLinkSettings();  // DTR on, RTS off
    ASSERT_EQ(Show(Lines()), Show(kDtr));
    const std::pair<DWORD, int> steps[] = {
        {platform::SETRTS, kDtr | kRts}, {platform::CLRDTR, kRts}, {platform::SETDTR, kDtr | kRts},
        {platform::CLRRTS, kDtr},        {platform::CLRDTR, 0},    {platform::SETRTS, kRts},
    };
    for (const auto& [function, lines] : steps) {
        SCOPED_TRACE(function);
        ASSERT_TRUE(Os().EscapeCommFunction(port_, function)) << Os().GetLastError();
        EXPECT_EQ(Show(Lines()), Show(lines));
    }
}

// What the link does around a session: the settings read at opening, its own
// applied, then the ones read put back; the lines end as they were found,
// though the pty would not drop them on close (the test holds it open too).
TEST_F(PosixModemLines, PuttingBackTheSettingsFoundPutsBackTheLinesFound) {
    VANTREL_RUN_PRELOADED_ONLY();
    ASSERT_TRUE(Os().CloseHandle(port_));
    port_ = platform::INVALID_HANDLE_VALUE;
    int found = kRts;  // the opposite of what the link sets, in both lines
    ASSERT_EQ(::ioctl(terminal_.slave.Get(), TIOCMSET, &found), 0);
    OpenPort();

    DCB saved{};
    saved.DCBlength = sizeof saved;
    ASSERT_TRUE(Os().GetCommState(port_, &saved));
    EXPECT_EQ(saved.fDtrControl, platform::DTR_CONTROL_DISABLE);
    EXPECT_EQ(saved.fRtsControl, platform::RTS_CONTROL_ENABLE);
    ApplyLinkSettings();
    ASSERT_EQ(Show(Lines()), Show(kDtr));

    ASSERT_TRUE(Os().SetCommState(port_, &saved)) << Os().GetLastError();
    EXPECT_EQ(Show(Lines()), Show(found));
    ASSERT_TRUE(Os().CloseHandle(port_));
    port_ = platform::INVALID_HANDLE_VALUE;
    EXPECT_EQ(Show(Lines()), Show(found));
}

#ifdef TIOCGICOUNT
// ---- line errors on a port that aborts on them -------------------------------------

// A pty counts no line errors; the library answers TIOCGICOUNT on it with the
// counts in the line-errors file beside the simulator's socket. Here the socket
// is a name in a folder of the test's, where nothing listens (the library then
// keeps the lines itself), and the test writes the counts.
class PosixLineErrors : public PosixModemLines {
protected:
    void SetUp() override {
#ifndef VANTREL_MODEMLINES
        GTEST_SKIP() << "built without the modem-line library";
#endif
        const char* socket = std::getenv(VANTREL_LINES_ENV);
        if (!PtysHaveLines() || socket == nullptr) {
            ASSERT_EQ(std::getenv(kChildMark), nullptr) << "the child has no modem-line library or no socket";
            InParent = true;
            folder_.emplace("vantrel-line-errors");
            EXPECT_EQ(RunCurrentTestPreloaded(folder_->File("lines")), 0)
                << "the test failed with the modem-line library preloaded";
            return;
        }
        const std::string path = socket;
        counts_ = path.substr(0, path.rfind('/') + 1) + VANTREL_LINE_ERRORS_FILE;
        struct stat slave {};
        ASSERT_EQ(::fstat(terminal_.slave.Get(), &slave), 0) << std::strerror(errno);
        device_ = slave.st_rdev;
        ASSERT_NO_FATAL_FAILURE(CountFramingErrors(0));
        // The port takes the counts as it opens; the preloading above stands in
        // for PosixModemLines' own.
        PtyPortTest::SetUp();  // NOLINT(bugprone-parent-virtual-call)
    }

    // The pty's counts from now on: `frames` framing errors, nothing else.
    void CountFramingErrors(int frames) const {
        const std::string next = counts_ + ".new";
        std::FILE* f = std::fopen(next.c_str(), "w");
        ASSERT_NE(f, nullptr) << std::strerror(errno);
        std::fprintf(f, "%llu %d 0 0 0\n", static_cast<unsigned long long>(device_), frames);
        ASSERT_EQ(std::fclose(f), 0);
        ASSERT_EQ(std::rename(next.c_str(), counts_.c_str()), 0) << std::strerror(errno);
    }

    // The bytes that wait on the port's side of the pty, once `expected` do
    // (or after five seconds, with what there is then).
    int WaitingBytes(int expected) const {
        int n = -1;
        for (int round = 0; round < 5000; ++round) {
            if (::ioctl(terminal_.slave.Get(), FIONREAD, &n) != 0 || n == expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return n;
    }

    std::optional<TempDir> folder_;
    std::string counts_;
    dev_t device_ = 0;
};

// An error counted while a read waits ends that read when the byte that came
// with it arrives: the bytes before it are the read's, that byte and the rest
// are left for the next read, and ClearCommError reports the error once.
TEST_F(PosixLineErrors, OneDuringAReadEndsItThereAndTheNextReadGoesOn) {
    VANTREL_RUN_PRELOADED_ONLY();
    ApplyLinkSettings();  // aborting on errors
    platform::COMMTIMEOUTS timeouts{};
    timeouts.ReadTotalTimeoutConstant = 5000;
    ASSERT_TRUE(Os().SetCommTimeouts(port_, &timeouts)) << Os().GetLastError();
    DWORD errors = 1;
    ASSERT_TRUE(Os().ClearCommError(port_, &errors, nullptr)) << Os().GetLastError();
    ASSERT_EQ(errors, 0u);
    terminal_.WriteToPort("abc");
    ASSERT_EQ(WaitingBytes(3), 3);
    // Once the read has taken the three bytes, the error, and the byte that
    // brings it with six more.
    std::thread line([&] {
        EXPECT_EQ(WaitingBytes(0), 0);
        CountFramingErrors(1);
        terminal_.WriteToPort("defghij");
    });
    char buffer[10] = {};
    DWORD got = 99;
    const bool read = Os().ReadFile(port_, buffer, sizeof buffer, &got, nullptr) != 0;
    const DWORD error = Os().GetLastError();
    line.join();
    EXPECT_FALSE(read) << "the read went on past the error: " << std::string(buffer, got);
    EXPECT_EQ(error, static_cast<DWORD>(ECANCELED));
    EXPECT_EQ(std::string(buffer, got), "abc");
    EXPECT_EQ(WaitingBytes(7), 7);

    ASSERT_TRUE(Os().ClearCommError(port_, &errors, nullptr)) << Os().GetLastError();
    EXPECT_EQ(errors, static_cast<DWORD>(platform::CE_FRAME));
    char rest[7] = {};
    ASSERT_TRUE(Os().ReadFile(port_, rest, sizeof rest, &got, nullptr)) << Os().GetLastError();
    EXPECT_EQ(std::string(rest, got), "defghij");
    ASSERT_TRUE(Os().ClearCommError(port_, &errors, nullptr)) << Os().GetLastError();
    EXPECT_EQ(errors, 0u);
}
#endif

// ---- what a terminating signal puts back ----------------------------------------

// The signal handler's restore (run here directly, as the handler runs it) puts
// each line back to its own level as found, whatever the link made of them.
TEST_F(PosixModemLines, TheSignalRestorePutsEachLineBackAsFound) {
    VANTREL_RUN_PRELOADED_ONLY();
    ASSERT_TRUE(Os().CloseHandle(port_));
    port_ = platform::INVALID_HANDLE_VALUE;
    for (int found : {0, kDtr, kRts, kDtr | kRts}) {
        SCOPED_TRACE("found " + Show(found));
        ASSERT_EQ(::ioctl(terminal_.slave.Get(), TIOCMSET, &found), 0);
        OpenPort();
        ApplyLinkSettings();  // DTR on, RTS off
        ASSERT_EQ(Show(Lines()), Show(kDtr));
        platform::posix::PutBackForSignal();
        EXPECT_EQ(Show(Lines()), Show(found));
        ASSERT_TRUE(Os().CloseHandle(port_));
        port_ = platform::INVALID_HANDLE_VALUE;
    }
}

#if defined(__linux__) && defined(TIOCGSERIAL) && defined(ASYNC_LOW_LATENCY)
// The library plays a serial driver's flags when it keeps a log of them: the
// port layer sets low latency at opening, and the signal restore clears it.
TEST_F(PosixModemLines, TheSignalRestoreClearsTheLowLatencyItSet) {
    VANTREL_RUN_PRELOADED_ONLY();
    ASSERT_TRUE(Os().CloseHandle(port_));
    port_ = platform::INVALID_HANDLE_VALUE;
    TempDir dir;
    ASSERT_EQ(::setenv("VANTREL_SIM_SERIAL_LOG", dir.File("serial.log").c_str(), 1), 0);
    auto lowLatency = [&] {
        serial_struct settings{};
        EXPECT_EQ(::ioctl(terminal_.slave.Get(), TIOCGSERIAL, &settings), 0) << std::strerror(errno);
        return (settings.flags & ASYNC_LOW_LATENCY) != 0;
    };
    ASSERT_FALSE(lowLatency());
    OpenPort();
    ApplyLinkSettings();
    EXPECT_TRUE(lowLatency()) << "the premise: the port runs with low latency while it is open";
    platform::posix::PutBackForSignal();
    EXPECT_FALSE(lowLatency());
    ASSERT_TRUE(Os().CloseHandle(port_));
    port_ = platform::INVALID_HANDLE_VALUE;
    EXPECT_FALSE(lowLatency());
    ::unsetenv("VANTREL_SIM_SERIAL_LOG");
}
#endif

}  // namespace
