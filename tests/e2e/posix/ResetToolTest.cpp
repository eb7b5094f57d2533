// The real vantrel on a live simulator: transcripts, exit codes, the pause,
// the frames on the wire and their timing, the port settings put back, and
// ports that cannot be had. Real time throughout: lower bounds on timing only.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Live.h"
#include "tests/support/Transcript.h"

namespace e2e {
namespace {

const test_support::Transcript kOut("\n");

const std::string kPause = kPrompt + "\n";

const std::vector<std::uint8_t> kIdentify{0x0F, 0x00, 0x00, 0x0F};
const std::vector<std::uint8_t> kIdentityRead{0x05, 0x00, 0x03, 0x01, 0x90, 0x28, 0xBF};
const std::vector<std::uint8_t> kResetFrame{0x0B, 0x00, 0x00, 0x0B};

// Waits for the pause, checks that the tool really waits there, presses a key
// and collects the exit status.
void PressKeyAtPause(Process& tool, Ms timeout, std::optional<int>& status, const std::function<void()>& atPause = {}) {
    ASSERT_TRUE(tool.WaitForStdout(kPrompt, timeout)) << "no pause; so far:\n" << tool.Stdout() << tool.Stderr();
    std::this_thread::sleep_for(Ms{400});
    ASSERT_TRUE(tool.Running()) << "ended without a key";
    EXPECT_EQ(tool.Stdout().substr(tool.Stdout().size() - kPrompt.size()), kPrompt) << "wrote on during the pause";
    if (atPause) atPause();
    tool.Write("k");
    status = tool.Wait(Ms{10'000});
}

const WireEvent* LinesBefore(const std::vector<WireEvent>& log, const WireEvent& frame) {
    const WireEvent* last = nullptr;
    for (const auto& e : log) {
        if (&e == &frame) break;
        if (e.kind == WireEvent::Kind::Lines) last = &e;
    }
    return last;
}

const WireEvent* LastLines(const std::vector<WireEvent>& log) {
    const WireEvent* last = nullptr;
    for (const auto& e : log) {
        if (e.kind == WireEvent::Kind::Lines) last = &e;
    }
    return last;
}

// The tool's own line settings: every "lines" event but the simulator's notes
// ("(idle)" at its start, "(closed)" when a process that set lines went away).
bool IsToolSetting(const WireEvent& e) {
    return e.kind == WireEvent::Kind::Lines && e.text.find('(') == std::string::npos;
}

std::string Shown(bool dtr, bool rts) { return std::string("DTR=") + (dtr ? "1" : "0") + " RTS=" + (rts ? "1" : "0"); }
std::string Shown(const WireEvent& e) { return Shown(e.dtr, e.rts); }

// The lines as the tool found them: as they stood before its first setting.
std::string LinesFound(const std::vector<WireEvent>& log) {
    const WireEvent* before = nullptr;
    for (const auto& e : log) {
        if (IsToolSetting(e)) break;
        if (e.kind == WireEvent::Kind::Lines) before = &e;
    }
    return before ? Shown(*before) : "(no lines before the tool's)";
}

// The tool's settings before its request number `request`, oldest first.
std::vector<const WireEvent*> SettingsBefore(const std::vector<WireEvent>& log, std::size_t request) {
    std::vector<const WireEvent*> settings;
    std::size_t requests = 0;
    for (const auto& e : log) {
        if (e.kind == WireEvent::Kind::Host && requests++ == request) break;
        if (IsToolSetting(e)) settings.push_back(&e);
    }
    return settings;
}

// A session on the port, seen on the wire: opening applies the type's DCB (DTR,
// then RTS) and raises DTR, then the first request turns the line to transmit,
// so the fourth and third settings before a session's first request are the
// DCB's. Closing puts back the lines found, as its last setting: on a port that
// does not hang up on close nothing else would lower them.
void ExpectOpenedWith(const std::vector<WireEvent>& log, std::size_t firstRequest, bool dtr, const std::string& what) {
    const auto settings = SettingsBefore(log, firstRequest);
    ASSERT_GE(settings.size(), 4u) << what;
    const std::size_t dcb = settings.size() - 4;
    EXPECT_EQ(Shown(*settings[dcb]), Shown(dtr, false)) << what << ", its DCB's DTR: " << settings[dcb]->text;
    EXPECT_EQ(Shown(*settings[dcb + 1]), Shown(dtr, false)) << what << ", its DCB's RTS: " << settings[dcb + 1]->text;
}

// The last setting of the session before the one that opens with `nextRequest`.
void ExpectClosedAsFoundBefore(const std::vector<WireEvent>& log, std::size_t nextRequest, const std::string& what) {
    const auto settings = SettingsBefore(log, nextRequest);
    ASSERT_GE(settings.size(), 5u) << what;
    const WireEvent& last = *settings[settings.size() - 5];
    EXPECT_EQ(Shown(last), LinesFound(log)) << what << ": " << last.text;
}

// The last setting so far, once the tool has closed the port: the lines found.
void ExpectClosedAsFound(const std::vector<WireEvent>& log, const std::string& what) {
    const WireEvent* last = nullptr;
    for (const auto& e : log) {
        if (IsToolSetting(e)) last = &e;
    }
    ASSERT_NE(last, nullptr) << what;
    EXPECT_EQ(Shown(*last), LinesFound(log)) << what << ": " << last->text;
}

// The tool run on a port whose owner cleared HUPCL (as `stty -hupcl` keeps an
// interface powered): closing the port leaves DTR and RTS as they are, so only
// the tool's own restore can lower them.
std::vector<std::string> OnAPortThatKeepsItsLines(const std::string& tool) {
    return {"/bin/sh", "-c", "stty -hupcl <\"$1\" && exec \"$0\" \"$1\"", tool, "{port}"};
}

struct Turn {
    bool rts;       // the level that means "host transmits"
    double settle;  // ms at least between the switch and the request
};
const Turn kDType{false, 16.0};
const Turn kC2V2Type{true, 15.0};

// Every request went out with DTR high and the line turned to transmit, the
// switch at least the settling time before it. `dFrames` requests belong to
// the D-type search, the rest to the C2/V2-type one.
void ExpectTurnedBeforeEveryRequest(const std::vector<WireEvent>& log, std::size_t dFrames) {
    std::size_t index = 0;
    for (const auto& e : log) {
        if (e.kind != WireEvent::Kind::Host) continue;
        const Turn turn = index < dFrames ? kDType : kC2V2Type;
        const WireEvent* lines = LinesBefore(log, e);
        ASSERT_NE(lines, nullptr) << e.text;
        EXPECT_TRUE(lines->dtr) << "request " << index << ": " << lines->text << " / " << e.text;
        EXPECT_EQ(lines->rts, turn.rts) << "request " << index << ": " << lines->text << " / " << e.text;
        EXPECT_GE(e.ms - lines->ms, turn.settle) << "request " << index << ": " << lines->text << " / " << e.text;
        ++index;
    }
}

std::vector<std::vector<std::uint8_t>> Frames(const std::vector<WireEvent>& log) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (const auto& e : HostFrames(log)) frames.push_back(e.bytes);
    return frames;
}

// The requests of a run that resets: at least `identifications` identify
// requests, at least one identity read, then exactly three resets. An answer
// is lost when a loaded machine turns the line too late for it; the tool then
// asks again, so a request that awaits an answer may repeat. (The exact
// sequence in exact time is the unit tests' business.)
void ExpectRequests(const std::vector<std::vector<std::uint8_t>>& frames, std::size_t identifications) {
    std::size_t i = 0;
    while (i < frames.size() && frames[i] == kIdentify) ++i;
    EXPECT_GE(i, identifications) << "identify requests";
    const std::size_t reads = i;
    while (i < frames.size() && frames[i] == kIdentityRead) ++i;
    EXPECT_GE(i - reads, 1u) << "identity reads";
    ASSERT_EQ(frames.size(), i + 3) << "after the identity read, only the three resets";
    for (; i < frames.size(); ++i) EXPECT_EQ(frames[i], kResetFrame) << "request " << i;
}

// ---- the searches that find a dive computer -------------------------------------

struct Found {
    const char* name;
    std::vector<std::string> sim;
    std::size_t identifyFrames;  // identification requests before the one answered
    bool c2v2;
    double timeoutS;
    friend void PrintTo(const Found& c, std::ostream* os) { *os << c.name; }
};

class Resets : public ::testing::TestWithParam<Found> {};

TEST_P(Resets, TheComputerFoundAndLeavesThePortAsItWas) {
    const Found& c = GetParam();
    TempDir dir;
    const std::string wirePath = dir.File("wire.log");
    std::vector<std::string> argv{kSimulator, "--log", wirePath};
    argv.insert(argv.end(), c.sim.begin(), c.sim.end());
    argv.push_back("--");
    for (const auto& arg : OnAPortThatKeepsItsLines(kResetTool)) argv.push_back(arg);
    Process run(argv);

    std::optional<int> status;
    ASSERT_NO_FATAL_FAILURE(PressKeyAtPause(run, Ms{static_cast<long>(c.timeoutS * 1000)}, status, [&] {
        // The port is put back and closed before "Success": the lines are down,
        // by the tool's own last setting.
        const auto log = ParseWireLog(ReadFile(wirePath));
        const WireEvent* last = LastLines(log);
        ASSERT_NE(last, nullptr);
        EXPECT_FALSE(last->dtr || last->rts) << last->text;
        EXPECT_TRUE(IsToolSetting(*last)) << last->text;
        ExpectClosedAsFound(log, "the last session's closing");
    }));
    EXPECT_EQ(status, 0) << run.Stderr();
    const std::string expected =
        kOut.banner + kOut.searchingD + (c.c2v2 ? kOut.dNotFound + kOut.searchingC2V2 : "") + kOut.reset + kPause;
    EXPECT_EQ(kOut.WithAttributionMarked(run.Stdout()), expected);

    const auto log = ParseWireLog(ReadFile(wirePath));
    const std::size_t dFrames = c.c2v2 ? 16 : 0;  // 4 detection attempts of 4 exchanges each
    ExpectRequests(Frames(log), dFrames + c.identifyFrames);
    ExpectTurnedBeforeEveryRequest(log, c.c2v2 ? dFrames : Frames(log).size());
    ExpectEveryRequestLeftBeforeTheLineTurned(log);
    ExpectOpenedWith(log, 0, false, "the D-type opening");
    if (c.c2v2) {
        ExpectClosedAsFoundBefore(log, dFrames, "the D-type closing");
        ExpectOpenedWith(log, dFrames, true, "the C2/V2-type opening");
    }
    const auto summary = sim::ParseSummary(ReadFile(wirePath));
    ASSERT_TRUE(summary) << ReadFile(wirePath);
    EXPECT_EQ(summary->resets, 3) << "three resets reached the computer";
}

INSTANTIATE_TEST_SUITE_P(
    LiveResetTool, Resets,
    ::testing::Values(Found{"D9", {"--computer", "D9"}, 1, false, 60}, Found{"D6", {"--computer", "D6"}, 1, false, 60},
                      // Five unanswered: the first detection attempt fails whole.
                      Found{"D9AfterSilence", {"--computer", "D9", "--silent-identifications", "5"}, 6, false, 90}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(LiveResetToolSlow, Resets,
                         ::testing::Values(Found{"Vyper2", {"--computer", "Vyper2"}, 1, true, 200},
                                           Found{"Cobra2", {"--computer", "Cobra2"}, 1, true, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- no dive computer ---------------------------------------------------------------

TEST(LiveResetToolSlow, NoDeviceFoundKeepsThePortOpenUntilTheKey) {
    TempDir dir;
    const std::string wirePath = dir.File("wire.log");
    std::vector<std::string> argv{kSimulator, "--log", wirePath, "--computer", "none", "--"};
    for (const auto& arg : OnAPortThatKeepsItsLines(kResetTool)) argv.push_back(arg);
    Process run(argv);
    std::optional<int> status;
    ASSERT_NO_FATAL_FAILURE(PressKeyAtPause(run, Ms{250'000}, status, [&] {
        const auto log = ParseWireLog(ReadFile(wirePath));
        const WireEvent* last = LastLines(log);
        ASSERT_NE(last, nullptr);
        EXPECT_TRUE(last->dtr) << "the port is still open during the pause: " << last->text;
    }));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(kOut.WithAttributionMarked(run.Stdout()),
              kOut.banner + kOut.searchingD + kOut.dNotFound + kOut.searchingC2V2 + kOut.noDevice + kPause);
    const auto log = ParseWireLog(ReadFile(wirePath));
    EXPECT_EQ(Frames(log), std::vector<std::vector<std::uint8_t>>(32, kIdentify));
    ExpectTurnedBeforeEveryRequest(log, 16);
    ExpectEveryRequestLeftBeforeTheLineTurned(log);
    ExpectOpenedWith(log, 0, false, "the D-type opening");
    ExpectClosedAsFoundBefore(log, 16, "the D-type closing");
    ExpectOpenedWith(log, 16, true, "the C2/V2-type opening");
    ExpectClosedAsFound(log, "the C2/V2-type closing, after the key");
}

// ---- ports that cannot be had --------------------------------------------------------

void ExpectErrorRun(Process& tool, const std::string& what) {
    std::optional<int> status;
    ASSERT_NO_FATAL_FAILURE(PressKeyAtPause(tool, Ms{30'000}, status)) << what;
    EXPECT_EQ(status, 1) << what;
    EXPECT_EQ(kOut.WithAttributionMarked(tool.Stdout()), kOut.banner + kOut.searchingD + kOut.error + kPause) << what;
    EXPECT_EQ(tool.Stderr(), "") << what;
}

TEST(LiveResetTool, PortsThatCannotBeOpened) {
    TempDir dir;
    const std::string file = dir.File("ordinary-file");
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("not a serial port\n", f);
        std::fclose(f);
    }
    const std::string names[] = {dir.File("no-such-port"), file, dir.Path(), ""};
    for (const auto& name : names) {
        Process tool({kResetTool, name});
        ExpectErrorRun(tool, "'" + name + "'");
    }
}

// A failed open is the end of the tool's looking: no stat of the name, no
// group database, no file at all after it (traced by strace, where installed).
TEST(LiveResetTool, AFailedOpenLooksAtNothingAfterIt) {
    const std::string strace = "/usr/bin/strace";
    if (::access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << strace;
    TempDir dir;
    const std::string file = dir.File("ordinary-file");
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const std::string trace = dir.File("trace");
    for (const std::string& name : {dir.File("no-such-port"), file, dir.Path()}) {
        SCOPED_TRACE(name);
        // No leak check: it does not work under ptrace.
        Process tool({strace, "-f", "-qq", "-e", "trace=%file", "-o", trace, kResetTool, name},
                     {{"ASAN_OPTIONS", "detect_leaks=0"}});
        ExpectErrorRun(tool, name);
        std::istringstream lines(ReadFile(trace));
        std::vector<std::string> after;  // from the first open of the port on
        for (std::string line; std::getline(lines, line);) {
            const bool opens = line.find("open") != std::string::npos && line.find("execve") == std::string::npos;
            if (after.empty() && !(opens && line.find('"' + name + '"') != std::string::npos)) continue;
            after.push_back(line);
        }
        ASSERT_FALSE(after.empty()) << ReadFile(trace);
        for (const std::string& line : after) {
            // A call on a descriptor (fstat of the port opened) names no file.
            const std::size_t quote = line.find('"');
            if (quote == std::string::npos || line.compare(quote, 2, "\"\"") == 0) continue;
            EXPECT_NE(line.find("open"), std::string::npos) << line;
            EXPECT_EQ(line.compare(quote, name.size() + 2, '"' + name + '"'), 0) << line;
        }
    }
}

TEST(LiveResetTool, ABusyPortIsAnError) {
    // Another process holds the port: here a lock of ours on it.
    {
        Simulator sim({"--computer", "D9"});
        const int held = ::open(sim.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        Process tool({kResetTool, sim.Port()}, sim.Env());
        ExpectErrorRun(tool, "locked by another process");
        ::close(held);
        EXPECT_TRUE(HostFrames(ParseWireLog(sim.Log())).empty()) << sim.Log();
    }
    // Another vantrel is still searching on it.
    {
        Simulator sim({"--computer", "none"});
        Process first({kResetTool, sim.Port()}, sim.Env());
        const auto started = std::chrono::steady_clock::now();
        while (HostFrames(ParseWireLog(sim.Log())).empty()) {
            ASSERT_LT(std::chrono::steady_clock::now() - started, Ms{10'000}) << "the first tool never sent";
            std::this_thread::sleep_for(Ms{20});
        }
        Process second({kResetTool, sim.Port()}, sim.Env());
        ExpectErrorRun(second, "held by another vantrel");
        EXPECT_TRUE(first.Running());
        first.Kill(SIGTERM);
        first.Wait(Ms{5000});
    }
}

// ---- the port as it was -----------------------------------------------------------------

TEST(LiveResetTool, PortSettingsArePutBack) {
    Simulator sim({"--computer", "D9"});
    termios odd{};
    {
        const int fd = ::open(sim.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::tcgetattr(fd, &odd), 0);
        // Nothing a reset would use: 4800 baud 7O2, canonical, flow control, odd characters.
        odd.c_iflag = IGNBRK | INPCK | IXON | IXOFF | ICRNL;
        odd.c_oflag = OPOST | ONLCR;
        odd.c_cflag = CS7 | CSTOPB | PARENB | PARODD | CREAD | HUPCL;
        odd.c_lflag = ICANON | IEXTEN;
        odd.c_cc[VMIN] = 3;
        odd.c_cc[VTIME] = 7;
        odd.c_cc[VINTR] = 0x01;
        cfsetispeed(&odd, B4800);
        cfsetospeed(&odd, B4800);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &odd), 0);
        ASSERT_EQ(::tcgetattr(fd, &odd), 0);  // as the pty keeps it
        ::close(fd);
    }
    Process tool({kResetTool, sim.Port()}, sim.Env());
    std::optional<int> status;
    ASSERT_NO_FATAL_FAILURE(PressKeyAtPause(tool, Ms{60'000}, status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(kOut.WithAttributionMarked(tool.Stdout()), kOut.banner + kOut.searchingD + kOut.reset + kPause);

    ExpectSameSettings(odd, SettingsOf(sim.Port()));
    // And the reset really ran on this port meanwhile.
    ExpectRequests(Frames(ParseWireLog(sim.Log())), 1);
}

// ---- a line flooded with breaks -------------------------------------------------------

// The line is held in break: breaks are counted all the time and every byte
// the interface sends arrives as 0x00, a stream whose XOR checksum is valid.
// The D-type link aborts on the errors instead of taking the zeros for a D9 and
// resetting it; the C2/V2-type search gets no answer from a D-type interface.
TEST(LiveResetToolSlow, ABreakFloodedLineIsTakenForNoDevice) {
    Simulator sim({"--computer", "D9", "--break-flood"});
    const termios before = SettingsOf(sim.Port());
    Process tool({kResetTool, sim.Port()}, sim.Env());
    EXPECT_EQ(KeyAtPause(tool, Ms{200'000}), 1);
    EXPECT_NE(tool.Stdout().find("\n     D Model Not Found\n"), std::string::npos) << tool.Stdout();
    EXPECT_NE(tool.Stdout().find("\n     No Device Found\n"), std::string::npos) << tool.Stdout();
    EXPECT_EQ(tool.Stdout().find("Beginning Reset"), std::string::npos) << tool.Stdout();
    EXPECT_EQ(ResetFrames(sim), 0) << sim.Log();
    ExpectSameSettings(before, SettingsOf(sim.Port()));
    ExpectReleased(sim);
}

// ---- a port that goes away ------------------------------------------------------------------

TEST(LiveResetTool, UnpluggedDuringTheSearchIsAnError) {
    // Pulled out at the first request: the D-type search gives up, and the
    // C2/V2-type search finds no port to open.
    TempDir dir;
    const std::string wirePath = dir.File("wire.log");
    Process run({kSimulator, "--log", wirePath, "--computer", "D9", "--unplug-after", "1", "--", kResetTool, "{port}"});
    std::optional<int> status;
    ASSERT_NO_FATAL_FAILURE(PressKeyAtPause(run, Ms{120'000}, status));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(kOut.WithAttributionMarked(run.Stdout()),
              kOut.banner + kOut.searchingD + kOut.dNotFound + kOut.searchingC2V2 + kOut.error + kPause);
    const std::string wire = ReadFile(wirePath);
    const auto log = ParseWireLog(wire);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const WireEvent& e) { return e.text.ends_with(" unplug"); }))
        << wire;
    EXPECT_EQ(Frames(log).size(), 1u) << wire;
}

}  // namespace
}  // namespace e2e
