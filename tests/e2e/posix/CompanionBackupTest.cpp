// vantrel-tool live on vantrel-sim, in real time: whole backups of a D9 and a
// Cobra2 compared byte for byte with the image the simulator was given, verify
// against the same simulator, an unplug and a Ctrl-C half-way, and the tool and
// the simulator with their standard streams closed or gone away. A whole memory
// takes about three minutes, so these run as tests of their own, side by side.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "CompanionLive.h"
#include "Live.h"
#include "sim/Models.h"
#include "tool/BackupFile.h"

namespace e2e {
namespace {

constexpr Ms kWhole{300'000};
constexpr std::uint32_t kSeed = 0x12345678u;  // of the images

struct Whole {
    sim::Computer computer;
    std::uint32_t size;
};

class WholeBackup : public ::testing::TestWithParam<Whole> {};

TEST_P(WholeBackup, TheFileHoldsTheImageByteForByte) {
    const Whole w = GetParam();
    TempDir dir;
    const auto image = Image(w.computer, w.size, kSeed);
    Write(dir.File("image.bin"), image);
    Simulator sim({"--computer", std::string(sim::ComputerName(w.computer)), "--memory", dir.File("image.bin")});
    const std::string file = dir.File("backup.vbk");
    Process run({kCompanion, "backup", sim.Port(), file}, sim.Env());
    const auto status = run.Wait(kWhole);
    ASSERT_EQ(status, 0) << run.Stderr();
    const tool::Backup backup = tool::DecodeBackup(Bytes(ReadFile(file)));
    EXPECT_EQ(backup.memory, image);
    EXPECT_EQ(backup.header.memorySize, w.size);
    // stderr is a pipe here: one plain line per identification attempt and per
    // tenth, nothing else.
    std::size_t tenths = 0;
    for (std::size_t at = run.Stderr().find("backup: "); at != std::string::npos;
         at = run.Stderr().find("backup: ", at + 1)) {
        ++tenths;
    }
    EXPECT_EQ(tenths, 10u) << run.Stderr();
    const std::size_t attempts = w.computer == sim::Computer::D9 ? 1 : 5;  // the D-type search's four first
    EXPECT_EQ(static_cast<std::size_t>(std::count(run.Stderr().begin(), run.Stderr().end(), '\n')), 10 + attempts)
        << run.Stderr();
    EXPECT_NE(
        run.Stderr().find("backup: 100% (" + std::to_string(w.size) + " of " + std::to_string(w.size) + " bytes)\n"),
        std::string::npos);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"backup.vbk", "image.bin"}));
}

INSTANTIATE_TEST_SUITE_P(LiveCompanionBackupSlow, WholeBackup,
                         ::testing::Values(Whole{sim::Computer::D9, 32767}, Whole{sim::Computer::Cobra2, 32760}),
                         [](const auto& info) { return std::string(sim::ComputerName(info.param.computer)); });

TEST(LiveCompanionBackupSlow, VerifyAgainstTheSameSimulator) {
    TempDir dir;
    const auto image = Image(sim::Computer::D9, 32767, kSeed);
    Write(dir.File("image.bin"), image);
    Write(dir.File("same.vbk"), tool::EncodeBackup(IdentityOf(sim::Computer::D9, image), 0, image));
    Simulator sim({"--computer", "D9", "--memory", dir.File("image.bin")});
    Process run({kCompanion, "verify", sim.Port(), dir.File("same.vbk")}, sim.Env());
    ASSERT_EQ(run.Wait(kWhole), 0) << run.Stderr();
    EXPECT_EQ(run.Stdout(), "identical\n");
}

TEST(LiveCompanionBackupSlow, UnpluggedHalfWayLeavesNoFile) {
    // Requests 1 and 2 identify, so request 140 is about memory read 137 (from
    // 0): 120 bytes at 137 * 120 = 0x4038.
    TempDir dir;
    Simulator sim({"--computer", "D9", "--unplug-after", "140"});
    const std::string file = dir.File("backup.vbk");
    Process run({kCompanion, "backup", sim.Port(), file}, sim.Env());
    ASSERT_EQ(run.Wait(kWhole), 1) << run.Stderr();
    const std::string& err = run.Stderr();
    const std::string last = err.substr(err.rfind("vantrel-tool: "));
    // The read that failed is named: the one whose request pulled the plug
    // (live, the request count can include a retried identification, or reads
    // made again on a loaded machine, so it is taken from the wire log).
    const std::string head = "vantrel-tool: " + sim.Port() + ": reading 120 bytes at 0x";
    ASSERT_EQ(last.rfind(head, 0), 0u) << err;
    const unsigned long address = std::stoul(last.substr(head.size(), 4), nullptr, 16);
    std::optional<unsigned long> lastAsked;
    for (const WireEvent& frame : HostFrames(ParseWireLog(sim.Log()))) {
        if (frame.bytes.size() == 7 && frame.bytes[0] == 0x05) lastAsked = (frame.bytes[3] << 8) | frame.bytes[4];
    }
    ASSERT_TRUE(lastAsked) << sim.Log();
    EXPECT_EQ(address, *lastAsked) << err;
    EXPECT_LE(address, 0x4038u) << err;
    EXPECT_EQ(address % 120, 0u) << err;
    // Unplugged, the pty either stops answering (the reads run out of attempts)
    // or fails at once (the port went away): which, depends on where the read was.
    const std::string why = last.substr(head.size() + 4);
    EXPECT_TRUE(why == " failed 4 times: the dive computer did not answer in time (Listen: Partial Data Read)\n" ||
                why == " failed: the port went away (Input/output error, errno 5); was it unplugged?\n")
        << err;
    EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{});
}

TEST(LiveCompanionBackupSlow, SigintHalfWayCancelsAndPutsThePortBack) {
    TempDir dir;
    Simulator sim({"--computer", "D9"});
    termios before{};
    {
        const int fd = ::open(sim.Port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::tcgetattr(fd, &before), 0);
        before.c_cflag = CS7 | PARENB | CREAD;
        before.c_lflag = ICANON;
        cfsetispeed(&before, B4800);
        cfsetospeed(&before, B4800);
        ASSERT_EQ(::tcsetattr(fd, TCSANOW, &before), 0);
        ASSERT_EQ(::tcgetattr(fd, &before), 0);
        ::close(fd);
    }
    const std::string file = dir.File("backup.vbk");
    Process run({kCompanion, "backup", sim.Port(), file}, sim.Env());
    ASSERT_TRUE(run.WaitForStderr("backup: 50%", kWhole)) << run.Stderr();
    run.Kill(SIGINT);
    ASSERT_EQ(run.Wait(Ms{20'000}), 130) << run.Stderr();
    EXPECT_EQ(run.Stderr().substr(run.Stderr().rfind("backup: 50%")),
              "backup: 50% (16320 of 32767 bytes)\nvantrel-tool: cancelled\n");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{});

    ExpectSameSettings(before, SettingsOf(sim.Port()));
}

// ---- its standard streams closed, or gone away ----------------------------------

std::string LinkOf(pid_t pid, int fd) {
    char target[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) return "(closed)";
    return target;
}

// Whether the running process ignores SIGPIPE (and has no handler for it), from
// the signal masks the kernel shows.
bool IgnoresSigpipe(pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    unsigned long long ignored = 0;
    unsigned long long caught = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
        if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
    }
    const unsigned long long bit = 1ull << (SIGPIPE - 1);
    return (ignored & bit) != 0 && (caught & bit) == 0;
}

// Waits until the tool has sent `n` requests; false if it ended first.
bool WaitForRequests(const Simulator& sim, Process& tool, std::size_t n, Ms timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (HostFrames(ParseWireLog(sim.Log())).size() < n) {
        if (std::chrono::steady_clock::now() >= end || !tool.Running()) return false;
        std::this_thread::sleep_for(Ms{20});
    }
    return true;
}

struct Stream {
    const char* name;
    int fd;
    friend void PrintTo(const Stream& s, std::ostream* os) { *os << s.name; }
};

const auto kStreams = ::testing::Values(Stream{"stdin", 0}, Stream{"stdout", 1}, Stream{"stderr", 2});
std::string StreamName(const ::testing::TestParamInfo<Stream>& info) { return info.param.name; }

class ClosedStream : public ::testing::TestWithParam<Stream> {};

// A closed stream's number would go to the next file opened: the port (then
// refused as the tool's own terminal, silently when it is stderr), or the
// backup's temporary file (which then took the progress lines).
TEST_P(ClosedStream, IdentifyFindsTheComputer) {
    const int closed = GetParam().fd;
    Simulator sim({"--computer", "D9"});
    Process run(AsAUserStartsIt({kCompanion, "identify", sim.Port(), "--quiet"}, sim.Env(), {closed}));
    EXPECT_EQ(run.Wait(Ms{60'000}), 0) << run.Stderr();
    if (closed != 1) {
        EXPECT_NE(run.Stdout().find("D-type"), std::string::npos) << run.Stdout();
    }
    if (closed != 2) {
        EXPECT_EQ(run.Stderr(), "");
    }
}

TEST_P(ClosedStream, DuringABackupItIsDevNullAndNoFileOfTheTool) {
    const int closed = GetParam().fd;
    TempDir dir;
    Simulator sim({"--computer", "D9"});
    Process run(AsAUserStartsIt({kCompanion, "backup", sim.Port(), dir.File("backup.vbk")}, sim.Env(), {closed}));
    // Identified, and the memory reads under way.
    ASSERT_TRUE(WaitForRequests(sim, run, 6, Ms{60'000})) << run.Stderr() << sim.Log();
    for (int fd = 0; fd <= 2; ++fd) {
        const std::string target = LinkOf(run.Pid(), fd);
        EXPECT_NE(target, sim.Port()) << "descriptor " << fd << " is the port";
        EXPECT_NE(target.rfind(dir.Path() + "/", 0), 0u) << "descriptor " << fd << " is " << target;
        if (fd == closed) {
            EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
        }
    }
    EXPECT_TRUE(IgnoresSigpipe(run.Pid()));
    run.Kill(SIGINT);
    EXPECT_EQ(run.Wait(Ms{20'000}), 130) << run.Stderr();
    EXPECT_EQ(dir.Names(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(LiveCompanion, ClosedStream, kStreams, StreamName);

// `vantrel-tool backup PORT FILE 2>&1 | head -c 20`: the reader goes away. The
// progress lines after it are dropped; the backup is neither cancelled nor ended
// by SIGPIPE (the first write into the broken pipe comes at 10%).
TEST(LiveCompanion, ABrokenPipeNeitherEndsNorCancelsABackup) {
    TempDir dir;
    Simulator sim({"--computer", "D9"});
    Process run(AsAUserStartsIt({kCompanion, "backup", sim.Port(), dir.File("backup.vbk")}, sim.Env()));
    run.CloseStdout();
    run.CloseStderr();
    // Requests 1 and 2 identify; 274 reads follow, a line at every tenth: past
    // the third line.
    ASSERT_TRUE(WaitForRequests(sim, run, 2 + 274 * 3 / 10 + 4, Ms{120'000}))
        << "ended with " << run.Wait(Ms{0}).value_or(-1);
    run.Kill(SIGINT);
    EXPECT_EQ(run.Wait(Ms{20'000}), 130);
    EXPECT_FALSE(run.EndedBySignal());
}

// The whole backup, every stream closed: the file holds the memory and nothing else.
TEST(LiveCompanionBackupSlow, WithStdinStdoutAndStderrClosedTheFileIsTheImage) {
    TempDir dir;
    const auto image = Image(sim::Computer::D9, 32767, kSeed);
    Write(dir.File("image.bin"), image);
    Simulator sim({"--computer", "D9", "--memory", dir.File("image.bin")});
    const std::string file = dir.File("backup.vbk");
    Process run(AsAUserStartsIt({kCompanion, "backup", sim.Port(), file}, sim.Env(), {0, 1, 2}));
    ASSERT_EQ(run.Wait(kWhole), 0);
    const std::string bytes = ReadFile(file);
    EXPECT_EQ(bytes.size(), 64u + image.size());
    EXPECT_EQ(tool::DecodeBackup(Bytes(bytes)).memory, image);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"backup.vbk", "image.bin"}));
}

// The whole backup with its reader gone after the first progress line.
TEST(LiveCompanionBackupSlow, ABrokenPipeAfterTheFirstLineLeavesTheFileWhole) {
    TempDir dir;
    const auto image = Image(sim::Computer::D9, 32767, kSeed);
    Write(dir.File("image.bin"), image);
    Simulator sim({"--computer", "D9", "--memory", dir.File("image.bin")});
    const std::string file = dir.File("backup.vbk");
    Process run(AsAUserStartsIt({kCompanion, "backup", sim.Port(), file}, sim.Env()));
    ASSERT_TRUE(run.WaitForStderr("backup: 10%", kWhole)) << run.Stderr();
    run.CloseStdout();
    run.CloseStderr();
    ASSERT_EQ(run.Wait(kWhole), 0);
    EXPECT_FALSE(run.EndedBySignal());
    const std::string bytes = ReadFile(file);
    EXPECT_EQ(bytes.size(), 64u + image.size());
    EXPECT_EQ(tool::DecodeBackup(Bytes(bytes)).memory, image);
}

// ---- the simulator's own streams closed --------------------------------------------

class SimulatorClosedStream : public ::testing::TestWithParam<Stream> {};

// Its log goes to stderr: were the pty's master to take a closed number, the
// log would reach the tool as bytes on the line. The command looks at the
// simulator's descriptors before it runs the tool.
TEST_P(SimulatorClosedStream, IsDevNullAndTheToolStillIdentifies) {
    const int closed = GetParam().fd;
    TempDir dir;
    const std::string seen = dir.File("descriptors");
    Process sim(AsAUserStartsIt(
        {kSimulator, "--computer", "D9", "--", "/bin/sh", "-c",
         "readlink /proc/$PPID/fd/0 /proc/$PPID/fd/1 /proc/$PPID/fd/2 > \"$1\"; exec \"$2\" identify \"$0\"", "{port}",
         seen, kCompanion},
        {}, {closed}));
    EXPECT_EQ(sim.Wait(Ms{60'000}), 0) << sim.Stderr();
    std::istringstream lines(ReadFile(seen));
    std::vector<std::string> targets;
    for (std::string line; std::getline(lines, line);) targets.push_back(line);
    ASSERT_EQ(targets.size(), 3u) << ReadFile(seen);
    EXPECT_EQ(targets[static_cast<std::size_t>(closed)], "/dev/null");
    if (closed != 1) {
        EXPECT_NE(sim.Stdout().find("D-type"), std::string::npos) << sim.Stdout();
    }
}

INSTANTIATE_TEST_SUITE_P(LiveCompanion, SimulatorClosedStream, kStreams, StreamName);

// ---- quick ones --------------------------------------------------------------------

TEST(LiveCompanion, IdentifyAndShow) {
    TempDir dir;
    Simulator sim({"--computer", "Cobra2"});
    Process identify({kCompanion, "identify", sim.Port(), "--json"}, sim.Env());
    ASSERT_EQ(identify.Wait(Ms{60'000}), 0) << identify.Stderr();
    EXPECT_EQ(
        identify.Stdout().rfind("{\"port\":\"" + sim.Port() + "\",\"interface\":\"C2/V2-type\",\"model_code\":4,", 0),
        0u)
        << identify.Stdout();
    // The search said what it did, one plain line per attempt.
    EXPECT_EQ(identify.Stderr().substr(identify.Stderr().rfind("D-type interface: attempt 4 of 4\n")),
              "D-type interface: attempt 4 of 4\nC2/V2-type interface: attempt 1 of 4\n");

    const auto image = Image(sim::Computer::Cobra2, 32760, kSeed);
    Write(dir.File("c2.vbk"), tool::EncodeBackup(IdentityOf(sim::Computer::Cobra2, image), 1'797'000'000, image));
    Process show({kCompanion, "show", dir.File("c2.vbk")});
    ASSERT_EQ(show.Wait(Ms{10'000}), 0) << show.Stderr();
    EXPECT_NE(show.Stdout().find("interface:       C2/V2-type (Cobra2 or Vyper2)\n"), std::string::npos);
    EXPECT_NE(show.Stdout().find("backed up:       2026-12-11T14:40:00Z\n"), std::string::npos);
}

// A memory image kept in a file that can take only part of it (here a file
// size limit; a full disk alike) is a failure, and says why.
TEST(LiveCompanion, AnImageThatCouldNotAllBeWrittenFails) {
    TempDir dir;
    const auto image = Image(sim::Computer::D9, 32767, kSeed);
    Write(dir.File("d9.vbk"), tool::EncodeBackup(IdentityOf(sim::Computer::D9, image), 1'797'000'000, image));
    // A few KiB at most, and no signal for going past it: the write fails with EFBIG.
    Process show({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 16; exec \"$0\" show --raw \"$1\" > \"$2\"", kCompanion,
                  dir.File("d9.vbk"), dir.File("image.bin")});
    EXPECT_EQ(show.Wait(Ms{10'000}), 1) << show.Stderr();
    EXPECT_EQ(show.Stderr(), "vantrel-tool: cannot write the output: " + std::string(std::strerror(EFBIG)) + "\n");
    EXPECT_LT(ReadFile(dir.File("image.bin")).size(), image.size());
}

// Killed outright (no handler runs) while it reads, the tool leaves nothing in
// the folder: its file has no name until the backup is complete.
TEST(LiveCompanion, AKilledBackupLeavesNothingBehind) {
    TempDir dir;
    Simulator sim({"--computer", "D9"});
    Process run({kCompanion, "backup", sim.Port(), dir.File("backup.vbk")}, sim.Env());
    // The file is made before the port is opened: once requests arrive, it exists.
    for (int i = 0; i < 200 && HostFrames(ParseWireLog(sim.Log())).size() < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(HostFrames(ParseWireLog(sim.Log())).size(), 3u) << sim.Log();
    run.Kill(SIGKILL);
    run.Wait(Ms{10'000});
    EXPECT_EQ(run.EndedBySignal(), SIGKILL);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{});
}

// What is no regular file, or is larger than any backup, is refused at once:
// nothing waits on a FIFO without a writer, nothing reads a huge file.
TEST(LiveCompanion, AFifoOrAHugeFileIsRefusedAtOnce) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    {
        std::ofstream(dir.File("huge.vbk")).close();
        ASSERT_EQ(::truncate(dir.File("huge.vbk").c_str(), 2LL << 30), 0);  // sparse: no room taken
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string noPort = dir.File("no-port");
    const std::vector<Case> cases = {
        {{kCompanion, "show", dir.File("fifo")}, 1, dir.File("fifo") + ": is a FIFO, not a file\n"},
        // verify answers as cmp: 2, it could not compare.
        {{kCompanion, "verify", noPort, dir.File("fifo")}, 2, dir.File("fifo") + ": is a FIFO, not a file\n"},
        {{kCompanion, "show", dir.File("huge.vbk")},
         1,
         dir.File("huge.vbk") + ": not a backup file (2147483648 bytes, the largest backup has 32831)\n"},
        {{kSimulator, "--computer", "D9", "--memory", dir.File("fifo")},
         2,
         dir.File("fifo") + ": the memory image: is a FIFO, not a file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Process run(c.args);
        ASSERT_EQ(run.Wait(Ms{10'000}), c.status) << run.Stderr();
        const std::string& err = run.Stderr();
        ASSERT_GE(err.size(), c.message.size()) << err;
        EXPECT_EQ(err.substr(err.size() - c.message.size()), c.message);
    }
}

TEST(LiveCompanion, TheSimulatorRefusesAnImageOfTheWrongSize) {
    TempDir dir;
    Write(dir.File("short.bin"), std::vector<std::uint8_t>(32760));
    Process sim({kSimulator, "--computer", "D9", "--memory", dir.File("short.bin")});
    EXPECT_EQ(sim.Wait(Ms{10'000}), 2);
    EXPECT_NE(sim.Stderr().find("vantrel-sim: " + dir.File("short.bin") +
                                ": a D9 memory image has 32767 bytes, this file has 32760"),
              std::string::npos)
        << sim.Stderr();
}

}  // namespace
}  // namespace e2e
