// vantrel-sim driven by the line probe: pacing, echo, direction, power,
// transmit-empty, and what its wire log says.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "Live.h"
#include "platform/posix/UniqueFd.h"
#include "sim/LineProtocol.h"

namespace e2e {
namespace {

struct ProbeLine {
    std::string step;
    std::string result;
    double after = 0;  // ms the step took
    double at = 0;     // ms from the probe's first step to this one's start
};

std::vector<ProbeLine> ParseProbe(const std::string& out) {
    std::vector<ProbeLine> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        ProbeLine p;
        const auto first = line.find(' ');
        const auto after = line.rfind(" after=");
        p.step = line.substr(0, first);
        p.result = line.substr(first + 1, after - first - 1);
        p.after = std::stod(line.substr(after + 7));
        const auto at = line.rfind(" at=");
        p.at = at == std::string::npos ? 0.0 : std::stod(line.substr(at + 4));
        lines.push_back(p);
    }
    return lines;
}

// An identify reply: 0F 00 04, four identify bytes, and the XOR of them all
// (or, when `checksumRight` is false, anything else in its place).
bool IsIdentifyReply(const std::string& hex, bool checksumRight) {
    if (hex.size() != 16 || hex.compare(0, 6, "0F0004") != 0) return false;
    unsigned x = 0;
    for (std::size_t k = 0; k < 14; k += 2) x ^= std::stoul(hex.substr(k, 2), nullptr, 16);
    return (x == std::stoul(hex.substr(14, 2), nullptr, 16)) == checksumRight;
}

struct Expect {
    std::size_t line;
    std::string result;  // exact, or "identify reply", or "bad identify reply"
    // ms that must at least have passed from the start of the step before
    // (the write) to the end of this one: the pacing of the bytes on the wire.
    // Measured from the write, as a probe descheduled between the two steps
    // finds the bytes there already and reads them at once.
    double minAfter = 0;
};

struct ProbeCase {
    const char* name;
    std::vector<std::string> sim;
    std::vector<std::string> steps;
    std::vector<Expect> expect;
    const char* summary;  // part of the simulator's closing summary
    friend void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }
};

constexpr double kFourBytes = 4 * 10'000.0 / 9600.0 - 0.05;  // ms on the wire, less rounding

class SimulatorWithProbe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(SimulatorWithProbe, BehavesLikeTheInterface) {
    const ProbeCase& c = GetParam();
    TempDir dir;
    const std::string log = dir.File("wire.log");
    std::vector<std::string> argv{kSimulator, "--log", log};
    argv.insert(argv.end(), c.sim.begin(), c.sim.end());
    argv.push_back("--");
    argv.push_back(kProbe);
    argv.insert(argv.end(), c.steps.begin(), c.steps.end());
    // The probe turns the line itself, in real time: on a loaded machine it may
    // turn it to receive after the interface's turnaround, and the answer's
    // first bytes are then lost toward the host. That run shows nothing of the
    // simulator, so it is made again (a few times at most).
    std::string out;
    std::string wire;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Process sim(argv);
        ASSERT_EQ(sim.Wait(Ms{30'000}), 0) << sim.Stderr();
        out = sim.Stdout();
        wire = ReadFile(log);
        if (wire.find("lost-to-host=0") != std::string::npos) break;
    }

    const auto lines = ParseProbe(out);
    for (const auto& e : c.expect) {
        ASSERT_LT(e.line, lines.size()) << out;
        const ProbeLine& got = lines[e.line];
        if (e.result == "identify reply" || e.result == "bad identify reply") {
            EXPECT_TRUE(IsIdentifyReply(got.result, e.result == "identify reply"))
                << "line " << e.line << ": " << got.result << "\n"
                << wire;
        } else {
            EXPECT_EQ(got.result, e.result) << "line " << e.line << " (" << got.step << ")\n" << wire;
        }
        if (e.minAfter > 0) {
            ASSERT_GT(e.line, 0u);
            const ProbeLine& write = lines[e.line - 1];
            EXPECT_GE(got.at + got.after - write.at, e.minAfter)
                << "line " << e.line << " (" << got.step << ") after line " << e.line - 1 << " (" << write.step << ")";
        }
    }
    EXPECT_NE(wire.find(c.summary), std::string::npos) << wire;
    const auto host = HostFrames(ParseWireLog(wire));
    ASSERT_FALSE(host.empty()) << wire;
    EXPECT_EQ(Hex(host.front().bytes), "0F 00 00 0F") << wire;
}

INSTANTIATE_TEST_SUITE_P(
    Simulator, SimulatorWithProbe,
    ::testing::Values(ProbeCase{"DType",
                                {"--computer", "D9"},
                                {"open",  "{port}",   "bis",  "dtr", "sleep", "20",
                                 "write", "0F00000F", "read", "4",   "500",  // 4: the echo, paced at 9600 baud
                                 "bis",   "rts",      "read", "8",   "500",  // 6: receive: the answer
                                 "write", "0F00000F", "read", "4",   "200",  // 8: sent while receiving: lost
                                 "bic",   "rts",      "bic",  "dtr", "sleep", "20",
                                 "write", "0F00000F", "read", "4",   "200",  // 13: no power: lost
                                 "close"},
                                {{4, "0F00000F", kFourBytes}, {6, "identify reply"}, {8, "-"}, {13, "-"}, {14, "ok"}},
                                "requests=1 replies=1 resets=0 lost-from-host=8"},
                      ProbeCase{"C2V2Type",
                                {"--computer", "Vyper2"},
                                {"open",  "{port}",   "bis",   "dtr",   "bis",  "rts", "sleep", "20",
                                 "write", "0F00000F", "drain",  // 5: transmit-empty once on the wire
                                 "sleep", "2",        "bic",   "rts",   "read", "8",   "500",  // 8: no echo, the answer
                                 "write", "0F00000F", "drain", "sleep", "10",                  // sent while receiving
                                 "read",  "8",        "300",                                   // 12: lost, no answer
                                 "close"},
                                {{5, "ok", kFourBytes}, {8, "identify reply"}, {12, "-"}},
                                "requests=1 replies=1 resets=0 lost-from-host=4"},
                      ProbeCase{"DTypeInterfaceAlone",
                                {"--computer", "none"},
                                {"open", "{port}", "bis", "dtr", "sleep", "20", "write", "0F00000F", "read", "4", "500",
                                 "bis", "rts", "read", "8", "300", "close"},
                                {{4, "0F00000F", kFourBytes}, {6, "-"}},
                                "requests=1 replies=0"},
                      ProbeCase{"BadChecksum",
                                {"--computer", "D9", "--bad-checksum"},
                                {"open", "{port}", "bis", "dtr", "sleep", "20", "write", "0F00000F", "read", "4", "500",
                                 "bis", "rts", "read", "8", "500", "close"},
                                {{6, "bad identify reply"}},
                                "requests=1 replies=1"},
                      ProbeCase{"PartialReply",
                                {"--computer", "D9", "--partial-reply", "3"},
                                {"open", "{port}", "bis", "dtr", "sleep", "20", "write", "0F00000F", "read", "4", "500",
                                 "bis", "rts", "read", "8", "300", "close"},
                                {{6, "0F0004"}},
                                "requests=1 replies=1"},
                      ProbeCase{"ForcedInterfaceType",
                                {"--computer", "D9", "--interface", "c2v2"},  // D-type habits on a C2/V2-type line
                                {"open", "{port}", "bis", "dtr", "sleep", "20", "write", "0F00000F", "read", "4", "300",
                                 "close"},
                                {{4, "-"}},
                                "requests=0 replies=0 resets=0 lost-from-host=4"}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

// A line change or a drain right after a write, many times over: the
// simulator takes every byte the host wrote before it reported, however late
// the pty hands them to its master.
class SimulatorRightAfterAWrite : public ::testing::Test {
protected:
    static constexpr int kRounds = 300;

    // Two bytes of round `i`, as the probe writes them and as the log shows them.
    static std::string Written(int i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X%02X", i & 0xFF, (i * 7 + 1) & 0xFF);
        return hex;
    }
    static std::string Logged(int i) {
        const std::string hex = Written(i);
        return hex.substr(0, 2) + " " + hex.substr(2, 2);
    }

    // Runs the probe under the simulator with `steps` after opening the port.
    void Run(const std::vector<std::string>& steps) {
        std::vector<std::string> argv{kSimulator, "--log", dir_.File("wire.log"), "--computer", "none", "--", kProbe,
                                      "open",     "{port}"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        Process sim(argv);
        ASSERT_EQ(sim.Wait(Ms{60'000}), 0) << sim.Stderr();
        EXPECT_EQ(sim.Stderr().find("warning"), std::string::npos) << sim.Stderr();
        probe_ = ParseProbe(sim.Stdout());
        wire_ = ReadFile(dir_.File("wire.log"));
    }

    TempDir dir_;
    std::vector<ProbeLine> probe_;
    std::string wire_;
};

TEST_F(SimulatorRightAfterAWrite, TheBytesComeBeforeTheLineChange) {
    std::vector<std::string> steps{"bis", "dtr"};
    for (int i = 0; i < kRounds; ++i) steps.insert(steps.end(), {"write", Written(i), i % 2 ? "bic" : "bis", "rts"});
    ASSERT_NO_FATAL_FAILURE(Run(steps));

    // The host's bytes between one line change and the next, from the one
    // that raised DTR on: round i's, each time, and in nothing but its own.
    std::vector<std::string> between;
    bool counting = false;
    for (const auto& e : ParseWireLog(wire_)) {
        if (e.kind == WireEvent::Kind::Lines) {
            if (e.dtr) counting = true;
            if (counting) between.emplace_back();
        } else if (e.kind == WireEvent::Kind::Host && counting) {
            between.back() += (between.back().empty() ? "" : " ") + Hex(e.bytes);
        }
    }
    ASSERT_GE(between.size(), static_cast<std::size_t>(kRounds) + 1) << wire_;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(between[static_cast<std::size_t>(i)], Logged(i)) << "round " << i << "\n" << wire_;
    }
}

TEST_F(SimulatorRightAfterAWrite, TheDrainWaitsForTheBytesOnTheWire) {
    std::vector<std::string> steps{"bis", "dtr", "bis", "rts"};
    for (int i = 0; i < kRounds / 3; ++i) steps.insert(steps.end(), {"write", Written(i), "drain"});
    ASSERT_NO_FATAL_FAILURE(Run(steps));

    constexpr double kTwoBytes = 2 * 10'000.0 / 9600.0 - 0.05;
    std::size_t drains = 0;
    for (std::size_t i = 1; i < probe_.size(); ++i) {
        if (probe_[i].step != "drain") continue;
        ++drains;
        EXPECT_EQ(probe_[i].result, "ok");
        // From the start of the write to the end of the drain: the probe may be
        // held up between the two while the bytes are already on their way.
        const ProbeLine& write = probe_[i - 1];
        EXPECT_EQ(write.step, "write");
        EXPECT_GE(probe_[i].at + probe_[i].after - write.at, kTwoBytes)
            << "drain " << drains << " acknowledged before its bytes were sent";
    }
    EXPECT_EQ(drains, static_cast<std::size_t>(kRounds / 3)) << wire_;
}

TEST(Simulator, RefusesBadArgumentsAndMissingCommands) {
    const std::vector<std::string> bad[] = {
        {"--computer", "D10"}, {"--interface", "x"}, {"--unplug-after", "-1"}, {"--log"}, {"--frobnicate"}, {"--"},
    };
    for (const auto& args : bad) {
        std::vector<std::string> argv{kSimulator};
        argv.insert(argv.end(), args.begin(), args.end());
        Process sim(argv);
        EXPECT_EQ(sim.Wait(Ms{5000}), 2) << args[0];
        EXPECT_NE(sim.Stderr().find("usage:"), std::string::npos) << args[0];
    }
    Process missing({kSimulator, "--", "/nonexistent/command"});
    EXPECT_EQ(missing.Wait(Ms{5000}), 127);
}

TEST(Simulator, SaysItsVersionAndStops) {
    for (const char* option : {"--version", "-V"}) {
        Process sim({kSimulator, option, "--computer", "D10"});
        EXPECT_EQ(sim.Wait(Ms{5000}), 0) << option;
        EXPECT_EQ(sim.Stdout().rfind("vantrel-sim 1.", 0), 0u) << option << ": " << sim.Stdout();
        EXPECT_EQ(std::count(sim.Stdout().begin(), sim.Stdout().end(), '\n'), 1) << sim.Stdout();
        EXPECT_EQ(sim.Stderr(), "") << option;
    }
}

TEST(Simulator, RunsUntilTerminatedAndCleansUp) {
    TempDir dir;
    const std::string link = dir.File("com7");
    Simulator sim({"--computer", "D6", "--link", link});
    char target[256] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.Port());
    sim.Proc().Kill(SIGTERM);
    EXPECT_EQ(sim.Proc().Wait(Ms{5000}), 0);
    EXPECT_NE(::access(link.c_str(), F_OK), 0) << "the link is removed";
    EXPECT_NE(::access(sim.Socket().c_str(), F_OK), 0) << "the line socket is removed";
}

TEST(Simulator, RunsTheCommandOnThePort) {
    struct Case {
        std::vector<std::string> command;
        std::string input;
        int status;
        std::string output;
    };
    // $1 is the port wherever it stands; stdin and stdout pass through; the
    // modem-line library and its socket are in the command's environment.
    const std::string script =
        "test -c \"$1\" || exit 3; read word; echo \"$word $2\"; "
        "case \"$LD_PRELOAD\" in *libvantrel_modemlines.so*) ;; *) exit 4;; esac; "
        "test -S \"$VANTREL_SIM_LINES\" || exit 5; exit 7";
    const Case cases[] = {
        {{"/bin/sh", "-c", script, "sh", "{port}", "after"}, "hello\n", 7, "hello after\n"},
        {{"/bin/sh", "-c", script, "sh"}, "appended\n", 7, "appended \n"},  // no {port}: appended
        {{"/bin/sh", "-c", "kill -TERM $$"}, "", 128 + SIGTERM, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> argv{kSimulator, "--log", dir.File("wire.log"), "--"};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        Process sim(argv);
        sim.Write(c.input);
        sim.CloseStdin();
        EXPECT_EQ(sim.Wait(Ms{10'000}), c.status) << sim.Stderr();
        EXPECT_EQ(sim.Stdout(), c.output);
        EXPECT_EQ(sim.Stderr().rfind("port: /dev/", 0), 0u) << sim.Stderr();
    }
}

TEST(Simulator, ExpectResetsFailsASuccessfulRunWithAnotherCount) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"--computer", "D9", "--expect-resets", "0", "--", "/bin/true"}, 0},
        {{"--computer", "D9", "--expect-resets", "3", "--", "/bin/true"}, 1},
        {{"--computer", "D9", "--expect-resets", "3", "--", "/bin/false"}, 1},  // the command's own failure
        {{"--computer", "D9", "--expect-resets", "3", "--", "/bin/sh", "-c", "exit 7"}, 7},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::vector<std::string> argv{kSimulator, "--log", dir.File("wire.log")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process sim(argv);
        EXPECT_EQ(sim.Wait(Ms{10'000}), c.status) << sim.Stderr();
        const bool complains = sim.Stderr().find("reset 0 times, not 3") != std::string::npos;
        EXPECT_EQ(complains, c.status == 1 && c.args.back() == "/bin/true") << sim.Stderr();
    }
}

// The modem-line library's side of the socket, spoken by hand: each report
// carries the moment the host made its call, and the simulator turns its
// line then, however late it reads the report.
class SimulatorLineReports : public ::testing::Test {
protected:
    void SetUp() override {
        struct stat slave {};
        ASSERT_EQ(::stat(sim_.Port().c_str(), &slave), 0);
        device_ = slave.st_rdev;
        socket_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(sim_.Socket().size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, sim_.Socket().c_str());
        ASSERT_EQ(::connect(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // One report answered: the simulator has taken the connection and idles.
        ASSERT_TRUE(Report(VANTREL_LINE_DTR, NowNs()));
    }

    static std::uint64_t NowNs() {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }

    // Sends a report of `lines` made at `atNs`; true once it is acknowledged.
    bool Report(unsigned lines, std::uint64_t atNs, pid_t stoppedUntilSent = -1) {
        vantrel_lines_message m{};
        m.magic = VANTREL_LINES_MAGIC;
        m.kind = VANTREL_LINES_REPORT;
        m.device = device_;
        m.lines = lines;
        m.madeAtNs = atNs;
        if (::send(socket_.Get(), &m, sizeof m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof m)) return false;
        if (stoppedUntilSent > 0) {
            // The simulator, stopped, reads the report well after it was made.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            ::kill(stoppedUntilSent, SIGCONT);
        }
        unsigned char ack = 0;
        return ::recv(socket_.Get(), &ack, 1, 0) == 1 && ack == VANTREL_LINES_ACK;
    }

    // The times (ms) of the line changes in the log, once the simulator has ended.
    std::vector<double> LineTimes(double& startMs) {
        sim_.Stop();
        const std::string log = sim_.Log();
        startMs = static_cast<double>(sim::ParseStartNs(log).value_or(0)) / 1e6;
        std::vector<double> times;
        for (const auto& e : ParseWireLog(log)) {
            if (e.kind == WireEvent::Kind::Lines && e.text.find('(') == std::string::npos) times.push_back(e.ms);
        }
        return times;
    }

    Simulator sim_{{"--computer", "none"}};
    dev_t device_ = 0;
    platform::posix::UniqueFd socket_;
};

TEST_F(SimulatorLineReports, ReadLateTheyTakeEffectWhenTheHostMadeTheCall) {
    const pid_t simulator = sim_.Proc().Pid();
    ASSERT_EQ(::kill(simulator, SIGSTOP), 0);
    const std::uint64_t made = NowNs();
    ASSERT_TRUE(Report(VANTREL_LINE_DTR | VANTREL_LINE_RTS, made, simulator));
    const std::uint64_t answered = NowNs();
    ASSERT_GE(answered - made, 60'000'000u);

    double startMs = 0;
    const auto times = LineTimes(startMs);
    ASSERT_EQ(times.size(), 2u) << sim_.Log();
    EXPECT_NEAR(times[1], static_cast<double>(made) / 1e6 - startMs, 0.002) << sim_.Log();
}

TEST_F(SimulatorLineReports, NeverBeforeWhatWasDeliveredNorAfterTheyAreRead) {
    const std::uint64_t before = NowNs();
    ASSERT_TRUE(Report(VANTREL_LINE_DTR | VANTREL_LINE_RTS, 1));  // long before the simulator started
    const std::uint64_t between = NowNs();
    ASSERT_TRUE(Report(VANTREL_LINE_DTR, between + 60'000'000'000u));  // a minute ahead
    const std::uint64_t after = NowNs();

    double startMs = 0;
    const auto times = LineTimes(startMs);
    ASSERT_EQ(times.size(), 3u) << sim_.Log();
    EXPECT_LE(times[0], times[1]) << sim_.Log();
    EXPECT_LE(times[1], static_cast<double>(between) / 1e6 - startMs) << sim_.Log();
    EXPECT_GE(times[2], static_cast<double>(before) / 1e6 - startMs) << sim_.Log();
    EXPECT_LE(times[2], static_cast<double>(after) / 1e6 - startMs) << sim_.Log();
}

}  // namespace
}  // namespace e2e
