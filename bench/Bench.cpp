// vantrel-bench: how close the real tools come, live on vantrel-sim, to the
// time their work cannot go below, what it costs in CPU and memory, and how
// they compare with a plain client of the same exchanges run beside them, on
// simulators as strict as their own.
//
// The floor is the same work run on the virtual world, where nothing waits
// but its own pauses, the interface's turnarounds and the bytes on the wire.
// Figures, not a verdict: the targets are printed beside them, and a target
// missed is said to be missed.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/PlainClient.h"
#include "bench/WireFigures.h"
#include "device/Device.h"
#include "driver/Driver.h"
#include "link/Link.h"
#include "platform/Files.h"
#include "platform/Platform.h"
#include "sim/Models.h"
#include "sim/VirtualWorld.h"
#include "sim/WireLog.h"
#include "sim/host/LiveSimulator.h"
#include "sim/host/Process.h"
#include "sim/host/TempDir.h"
#include "tool/BackupFile.h"
#include "tool/Environment.h"
#include "tool/Session.h"
#include "tool/Tool.h"

// The plain client pauses, waits and recovers as the tool does, or it is no yardstick.
static_assert(plain_client::kTransmitPauseMs == sAPI_CommModel2::kTransmitPause);
static_assert(plain_client::kReadTimeoutMs == sAPI_CommModel2::kProfile2.ReadTimeout);
static_assert(plain_client::kIdentifyToReadMs == device_protocol::kIdentifyToReadPause);
static_assert(plain_client::kReadPauseMs == device_protocol::kReadPause);
static_assert(plain_client::kExchangeAttempts == link_settings::kAttempts);
static_assert(plain_client::kExchangePauseMs == link_settings::kRetryPause);
static_assert(plain_client::kReadAttempts == tool::read_checks::kAttempts);
static_assert(plain_client::kQuietMs == tool::read_checks::kQuietMs);
static_assert(plain_client::kQuietRounds == tool::read_checks::kQuietRounds);

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRatioTarget = 1.01;
constexpr double kCpuTargetMs = 5.0;
constexpr double kMemoryTargetMiB = 4.0;
constexpr double kBackupCpuTargetMs = 100.0;
constexpr double kClientRatioTarget = 1.2;  // the tool's CPU time against the plain client's
// A port that lost no reply, from its first request to its last reply, against the same in virtual time.
constexpr double kCleanPortTarget = 1.005;
constexpr const char* kUsage =
    "usage: vantrel-bench --tool PATH [--sim PATH] [--runs N] [--backup-tool PATH] [--backup-runs N] "
    "[--client PATH] [--ports N] [--normal-priority]\n";

double Ms(sim::Time t) { return static_cast<double>(t.count()) / 1000.0; }

// The D9 path in virtual time: when the last byte of the third reset frame
// has reached the interface.
double FloorMs() {
    sim::VirtualWorld world;
    sim::DiveComputer computer(sim::Computer::D9);
    sim::DownloadInterface iface(sim::InterfaceType::D, &computer);
    world.AddPort(u"COM7");
    world.Attach(u"COM7", iface);
    const char16_t* argv[] = {u"Vantrel.exe", u"COM7", nullptr};
    if (RunVantrel(2, argv, world) != 0 || computer.Resets() != 3) {
        throw std::runtime_error("the D9 path fails on the virtual world");
    }
    const auto bytes = world.BytesToPeer();
    return Ms(bytes.back().at);
}

// The peak resident memory of a running process, in KiB (VmHWM), or -1.
long PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// The targets that a run missed, each in words, for the last lines.
std::vector<std::string> missed;

// "met" or "MISSED", to print beside a figure and its target; a miss is kept
// for the last lines.
const char* Judge(bool met, const std::string& what) {
    if (!met) missed.push_back(what);
    return met ? "met" : "MISSED";
}

// What a process used, once it has ended: its CPU time, user and system
// together (the kernel's split between the two is sampled at its ticks, too
// coarse for a program that runs in bursts of microseconds), and its context
// switches (every time it gave up its core: each wake-up costs about as much again).
struct Cpu {
    double ms = 0;
    long switches = 0;
};

Cpu CpuOf(const rusage& usage) {
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// What a simulator saw, once it has ended: the exchanges of the program on its
// port, and the reply bytes that never reached it.
struct SimulatorRecord {
    bench::PortFigures wire;
    int lostBytes = 0;
    // Whether the program had to ask for any reply again.
    bool Lost() const { return lostBytes > 0 || wire.madeAgain > 0; }
};

SimulatorRecord Finish(host::LiveSimulator& live) {
    live.Stop();
    const std::string log = live.Log();
    const auto summary = sim::ParseSummary(log);
    return {bench::ReadPortFigures(sim::ParseWireLog(log)), summary ? summary->lostToHost : 0};
}

// The tool's CPU time against the plain client's in the runs that compare
// (those in which `compare` held), their median beside its target.
void PrintCpuRatio(const std::vector<double>& ratios, const char* against, const char* compare,
                   const std::string& what) {
    if (ratios.empty()) {
        std::printf("  CPU against %-21s no run in which %s: %s\n", against, compare,
                    Judge(false, what + " (no run to compare)"));
        return;
    }
    std::printf("  CPU against %-21s%9.4f     median of %zu run(s) in which %s, target at most %.2f: %s\n", against,
                Median(ratios), ratios.size(), compare, kClientRatioTarget,
                Judge(Median(ratios) <= kClientRatioTarget, what));
}

// ---- the D9 path ----------------------------------------------------------------

struct RunFigures {
    double toThirdResetMs = 0;
    Cpu cpu;
    double maxRssMiB = 0;
    std::optional<Cpu> client;  // the plain client's, on its own simulator at the same time; none: it failed
    SimulatorRecord tool, plain;
};

RunFigures LiveRun(const std::string& tool, const std::string& client, const std::string& simulator,
                   const std::string& library) {
    host::LiveSimulator live(simulator, library, {"--computer", "D9"});
    host::LiveSimulator other(simulator, library, {"--computer", "D9"});
    host::Process plain({client, "reset", other.Port()}, other.Env());

    const auto started = Clock::now();
    // posix_spawn rather than fork: the child's figures must not carry any of ours.
    host::Process run({tool, live.Port()}, live.Env());
    const bool paused = run.WaitForStdout(std::string(platform::kPausePrompt), host::Ms{60'000});
    // At the pause all the work is done; only the line break and the exit are left.
    const long peakKiB = PeakKiB(run.Pid());
    run.Write("k");
    const auto status = run.Wait(host::Ms{10'000});
    const rusage usage = run.Usage();
    RunFigures f;
    f.tool = Finish(live);
    // A client that could not recover (a machine that stalled through all its
    // attempts) leaves the run without a figure of it.
    if (plain.Wait(host::Ms{60'000}) == 0) f.client = CpuOf(plain.Usage());
    f.plain = Finish(other);

    const std::string log = live.Log();
    const auto simStartNs = sim::ParseStartNs(log);
    double lastResetMs = -1;
    int resets = 0;
    for (const auto& frame : sim::HostFrames(sim::ParseWireLog(log))) {
        if (frame.bytes == std::vector<std::uint8_t>{0x0B, 0x00, 0x00, 0x0B}) {
            lastResetMs = frame.ms;
            ++resets;
        }
    }
    if (!paused || status != 0 || resets != 3 || !simStartNs) {
        throw std::runtime_error("the live D9 run did not succeed:\n" + run.Stdout());
    }
    // The frame is on the wire once its 4 bytes have gone out at 9600 baud.
    const double endNs = static_cast<double>(*simStartNs) + lastResetMs * 1e6 +
                         4.0 * static_cast<double>(sim::kByteTime9600.count()) * 1000.0;
    const double startNs =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count());

    f.toThirdResetMs = (endNs - startNs) / 1e6;
    f.cpu = CpuOf(usage);
    // ru_maxrss would count the spawning process's memory at exec; VmHWM is the tool's own.
    f.maxRssMiB = static_cast<double>(peakKiB > 0 ? peakKiB : usage.ru_maxrss) / 1024.0;
    return f;
}

void PrintPath(std::vector<RunFigures> all, double floorMs) {
    std::sort(all.begin(), all.end(),
              [](const RunFigures& a, const RunFigures& b) { return a.toThirdResetMs < b.toThirdResetMs; });
    const RunFigures& median = all[all.size() / 2];
    const double ratio = median.toThirdResetMs / floorMs;
    std::printf("\nD9 path, median of %zu live runs on vantrel-sim:\n", all.size());
    std::printf("  start to third reset frame       %9.3f ms\n", median.toThirdResetMs);
    std::printf("  pauses, turnarounds, wire time   %9.3f ms  (the same path in virtual time)\n", floorMs);
    std::printf("  ratio                            %9.4f     target at most %.2f: %s\n", ratio, kRatioTarget,
                Judge(ratio <= kRatioTarget, "the D9 path's time against its floor"));
    std::printf("  CPU time, user+sys               %9.3f ms  target under %.0f ms: %s\n", median.cpu.ms, kCpuTargetMs,
                Judge(median.cpu.ms < kCpuTargetMs, "the D9 path's CPU time"));
    std::printf("  peak resident memory             %9.3f MiB target under %.0f MiB: %s\n", median.maxRssMiB,
                kMemoryTargetMiB, Judge(median.maxRssMiB < kMemoryTargetMiB, "the D9 path's peak memory"));
    std::vector<double> cpu, clientCpu, ratios;
    int lost = 0, clientLost = 0, failed = 0;
    for (const RunFigures& f : all) {
        cpu.push_back(f.cpu.ms);
        lost += f.tool.wire.madeAgain;
        clientLost += f.plain.wire.madeAgain;
        if (!f.client) ++failed;
        // Retries are work that the other side did not do: such a run is no comparison.
        if (!f.client || f.tool.Lost() || f.plain.Lost()) continue;
        clientCpu.push_back(f.client->ms);
        ratios.push_back(f.cpu.ms / f.client->ms);
    }
    std::printf("  CPU time, median of the runs     %9.3f ms, the plain client %.3f ms\n", Median(cpu),
                Median(clientCpu));
    std::printf("  replies lost                     %9d     the plain client %d (%d run(s) it could not finish)\n",
                lost, clientLost, failed);
    PrintCpuRatio(ratios, "the plain client", "neither lost a reply", "the D9 path's CPU against the plain client");
}

// ---- the whole D9 backup ------------------------------------------------------

// vantrel-tool on the virtual world, writing its file into a folder of ours.
class VirtualEnvironment final : public tool::Environment {
public:
    explicit VirtualEnvironment(sim::VirtualWorld& world) : world_(world) {}
    platform::Platform& Os() override { return world_; }
    void Write(platform::Stream, std::string_view) override {}
    bool IsTerminal(platform::Stream) override { return false; }
    int TerminalWidth(platform::Stream) override { return 0; }
    bool Colour(platform::Stream) override { return false; }
    std::int64_t UtcSeconds() override { return 0; }
    std::int64_t Milliseconds() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(world_.Now()).count();
    }
    std::uint8_t* CancelFlag() override { return &cancel_; }
    bool CancelRequested() override { return false; }
    std::vector<std::uint8_t> ReadFile(const std::string& path, std::size_t limit) override {
        return platform::ReadRegularFile(path, limit);
    }
    void CheckDestination(const std::string& path, bool replace) override { platform::CheckDestination(path, replace); }
    std::unique_ptr<platform::OutputFile> CreateOutputFile(const std::string& destination, std::uint64_t size,
                                                           bool replace) override {
        return platform::CreateOutputFile(destination, size, replace);
    }
    std::vector<platform::SerialPortInfo> ListSerialPorts() override { return {}; }

private:
    sim::VirtualWorld& world_;
    std::uint8_t cancel_ = 0;
};

// The whole D9 backup in virtual time: its detection, 274 reads with their
// pauses and the bytes on the wire.
struct Schedule {
    double wholeMs = 0;  // from the start of the run to its end
    // From the first request's first byte at the interface to the last reply's
    // last byte at the host: the exchanges alone, which the plain client makes
    // the same, however either program starts and ends.
    double exchangesMs = 0;
};

Schedule BackupSchedule() {
    host::TempDir dir("vantrel-bench");
    sim::VirtualWorld world;
    sim::DiveComputer computer(sim::Computer::D9);
    sim::DownloadInterface iface(sim::InterfaceType::D, &computer);
    world.AddPort(u"COM7");
    world.Attach(u"COM7", iface);
    VirtualEnvironment env(world);
    if (tool::RunTool({"backup", "COM7", dir.File("virtual.vbk")}, env) != 0) {
        throw std::runtime_error("the backup fails on the virtual world");
    }
    return {Ms(world.Now()), Ms(world.BytesFromPeer().back().at - world.BytesToPeer().front().at)};
}

// A D9 memory of its own for simulator `n`, with the model's identity block in its place.
std::vector<std::uint8_t> ImageFor(int n) {
    std::vector<std::uint8_t> image(0x7FFF);
    for (std::size_t a = 0; a < image.size(); ++a) {
        image[a] = static_cast<std::uint8_t>(a * 13 + static_cast<std::size_t>(n) * 101 + (a >> 8));
    }
    const auto block = sim::DiveComputer::IdentityBlock(sim::Computer::D9);
    std::copy(block.begin(), block.end(), image.begin() + sim::kIdentityAddress);
    return image;
}

// A simulated D9 with the memory `n`, its image kept for the comparison. It is
// as strict as the hardware: a reply byte that starts before the line has
// turned toward the host is lost.
struct ImagedSimulator {
    std::vector<std::uint8_t> image;
    std::unique_ptr<host::LiveSimulator> live;
    ImagedSimulator(const host::TempDir& dir, int n, const std::string& simulator, const std::string& library)
        : image(ImageFor(n)) {
        const std::string file = dir.File("image" + std::to_string(n) + ".bin");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        live = std::make_unique<host::LiveSimulator>(simulator, library,
                                                     std::vector<std::string>{"--computer", "D9", "--memory", file});
    }
};

// A program of ours run alongside the others: when it started and ended, its peak memory.
struct Timed {
    std::unique_ptr<host::Process> process;
    Clock::time_point started;
    std::optional<Clock::time_point> ended;
    long peakKiB = -1;
    double WallMs() const { return std::chrono::duration<double, std::milli>(*ended - started).count(); }
    double PeakMiB() const { return static_cast<double>(peakKiB > 0 ? peakKiB : process->Usage().ru_maxrss) / 1024.0; }
    // Its first line on standard error, once it has ended with a failure; empty when it succeeded.
    std::string Failure() const {
        if (process->Wait(host::Ms{0}) == 0) return "";
        const std::string& err = process->Stderr();
        return err.empty() ? "failed without a word" : err.substr(0, err.find('\n'));
    }
};

void Start(Timed& t, const std::vector<std::string>& argv, const host::EnvChanges& env) {
    t.started = Clock::now();
    t.process = std::make_unique<host::Process>(argv, env);
}

// Collects every program's output until all have ended, a round every 5 ms.
void WaitForAll(const std::vector<Timed*>& all) {
    for (bool running = true; running;) {
        running = false;
        for (Timed* t : all) {
            if (t->ended) continue;
            // The high-water mark only grows: the last reading before the exit is the peak.
            const long kib = PeakKiB(t->process->Pid());
            if (kib > 0) t->peakKiB = kib;
            if (!t->process->Running()) {
                t->ended = Clock::now();
                t->process->Wait(host::Ms{10'000});
                continue;
            }
            running = true;
        }
        if (running) ::usleep(5'000);
    }
}

// One port's backup: what its simulator saw, and whether the file holds its memory.
struct PortRun {
    SimulatorRecord sim;
    bool exact = false;
};

struct BackupsFigures {
    // One port, vantrel-tool backup PORT FILE.
    double singleWallMs = 0, singlePeakMiB = 0;
    Cpu single;
    PortRun singlePort;
    // vantrel-tool backup --into DIR PORT..., one job a port.
    double severalWallMs = 0, severalPeakMiB = 0;
    Cpu several;
    std::string severalFailure;  // its first line of trouble, when it failed
    std::vector<PortRun> toolPorts;
    // As many plain clients as ports, one each.
    std::vector<PortRun> clientPorts;
    std::vector<std::optional<Cpu>> clients;  // none: that client failed
    std::vector<std::string> clientFailures;
};

std::vector<std::uint8_t> MemoryOfBackup(const std::string& path) {
    return tool::DecodeBackup(platform::ReadRegularFile(path, std::size_t{1} << 20)).memory;
}

// One whole D9 backup by vantrel-tool, `ports` simulated D9s backed up by one
// vantrel-tool (one job a port), and as many plain clients beside them, each
// on a simulator of its own, all at the same time.
BackupsFigures BackupsAtOnce(const std::string& backupTool, const std::string& client, const std::string& simulator,
                             const std::string& library, int ports) {
    host::TempDir dir("vantrel-bench");
    ImagedSimulator single(dir, 0, simulator, library);
    std::vector<std::unique_ptr<ImagedSimulator>> several, plain;
    std::vector<std::string> args{backupTool, "backup", "--quiet", "--into", dir.File("several")};
    std::string sockets;
    for (int n = 0; n < ports; ++n) {
        several.push_back(std::make_unique<ImagedSimulator>(dir, 1 + n, simulator, library));
        args.push_back(several.back()->live->Port());
        sockets += (sockets.empty() ? "" : ":") + several.back()->live->Socket();
        plain.push_back(std::make_unique<ImagedSimulator>(dir, 1 + ports + n, simulator, library));
    }
    if (::mkdir(dir.File("several").c_str(), 0700) != 0) throw std::runtime_error("cannot make the folder");

    Timed tool, many;
    std::vector<Timed> bare(static_cast<std::size_t>(ports));
    Start(many, args, host::PreloadEnv(library, sockets));
    Start(tool, {backupTool, "backup", single.live->Port(), dir.File("single.vbk")}, single.live->Env());
    std::vector<Timed*> all{&tool, &many};
    for (int n = 0; n < ports; ++n) {
        ImagedSimulator& s = *plain[static_cast<std::size_t>(n)];
        Start(bare[static_cast<std::size_t>(n)],
              {client, "backup", s.live->Port(), dir.File("plain" + std::to_string(n) + ".bin")}, s.live->Env());
        all.push_back(&bare[static_cast<std::size_t>(n)]);
    }
    WaitForAll(all);

    if (const std::string failure = tool.Failure(); !failure.empty()) {
        throw std::runtime_error("the one-port backup failed: " + failure);
    }
    BackupsFigures f;
    f.singlePort = {Finish(*single.live), MemoryOfBackup(dir.File("single.vbk")) == single.image};
    if (!f.singlePort.exact) throw std::runtime_error("the one-port backup differs from its simulator's memory");
    f.singleWallMs = tool.WallMs();
    f.single = CpuOf(tool.process->Usage());
    f.singlePeakMiB = tool.PeakMiB();

    f.severalWallMs = many.WallMs();
    f.several = CpuOf(many.process->Usage());
    f.severalPeakMiB = many.PeakMiB();
    f.severalFailure = many.Failure();
    std::vector<std::vector<std::uint8_t>> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("several"))) {
        files.push_back(MemoryOfBackup(entry.path().string()));
    }
    for (const auto& s : several) {
        f.toolPorts.push_back({Finish(*s->live), std::find(files.begin(), files.end(), s->image) != files.end()});
    }

    for (int n = 0; n < ports; ++n) {
        const Timed& t = bare[static_cast<std::size_t>(n)];
        ImagedSimulator& s = *plain[static_cast<std::size_t>(n)];
        PortRun run{Finish(*s.live), false};
        const std::string failure = t.Failure();
        f.clientFailures.push_back(failure);
        f.clients.push_back(failure.empty() ? std::optional<Cpu>(CpuOf(t.process->Usage())) : std::nullopt);
        if (failure.empty()) {
            run.exact = platform::ReadRegularFile(dir.File("plain" + std::to_string(n) + ".bin"),
                                                  std::size_t{1} << 20) == s.image;
        }
        f.clientPorts.push_back(std::move(run));
    }
    return f;
}

// The figures of one side, all its ports together.
struct SideFigures {
    int ports = 0;
    int lost = 0;       // replies asked for again
    int recovered = 0;  // of them, on ports whose file came out byte for byte
    int lostBytes = 0;
    int exact = 0;  // files byte for byte their simulator's memory
    double turnMedianMs = 0, turnP99Ms = 0;
    int turns = 0;
    int clean = 0;                 // ports that lost no reply
    double slowestCleanRatio = 0;  // the slowest of them against the schedule
};

SideFigures Summarise(const std::vector<PortRun>& ports, double scheduleMs) {
    SideFigures s;
    std::vector<double> turns;
    for (const PortRun& p : ports) {
        ++s.ports;
        s.lost += p.sim.wire.madeAgain;
        if (p.exact) s.recovered += p.sim.wire.madeAgain;
        s.lostBytes += p.sim.lostBytes;
        s.exact += p.exact ? 1 : 0;
        turns.insert(turns.end(), p.sim.wire.turnsMs.begin(), p.sim.wire.turnsMs.end());
        if (!p.sim.Lost() && p.exact) {
            ++s.clean;
            s.slowestCleanRatio = std::max(s.slowestCleanRatio, p.sim.wire.SpanMs() / scheduleMs);
        }
    }
    s.turns = static_cast<int>(turns.size());
    s.turnMedianMs = bench::Percentile(turns, 0.5);
    s.turnP99Ms = bench::Percentile(turns, 0.99);
    return s;
}

// The plain clients' median CPU, of those that lost no reply (retries are work
// the tool may not have done); none when every one lost some.
std::optional<Cpu> ClientsMedian(const BackupsFigures& b) {
    std::vector<double> ms, switches;
    for (std::size_t i = 0; i < b.clients.size(); ++i) {
        if (!b.clients[i] || b.clientPorts[i].sim.Lost()) continue;
        ms.push_back(b.clients[i]->ms);
        switches.push_back(static_cast<double>(b.clients[i]->switches));
    }
    if (ms.empty()) return std::nullopt;
    return Cpu{Median(ms), static_cast<long>(Median(switches))};
}

// The one-port backup's CPU against the plain clients', when it and some client lost no reply.
std::optional<double> CpuRatio(const BackupsFigures& b) {
    const auto clients = ClientsMedian(b);
    if (!clients || b.singlePort.sim.Lost()) return std::nullopt;
    return b.single.ms / clients->ms;
}

void PrintRunLine(std::size_t run, const BackupsFigures& b, const Schedule& schedule) {
    const SideFigures tool = Summarise(b.toolPorts, schedule.exchangesMs);
    const SideFigures plain = Summarise(b.clientPorts, schedule.exchangesMs);
    std::printf(
        "  run %zu: %d ports of vantrel-tool lost %d replies, turned the line %.3f ms after the echo (p99 %.3f); "
        "%d plain clients lost %d, %.3f ms (p99 %.3f); ",
        run, tool.ports, tool.lost, tool.turnMedianMs, tool.turnP99Ms, plain.ports, plain.lost, plain.turnMedianMs,
        plain.turnP99Ms);
    std::printf("one port %.1f ms CPU, %d lost", b.single.ms, b.singlePort.sim.wire.madeAgain);
    if (const auto ratio = CpuRatio(b)) std::printf(", %.3f of the clients'", *ratio);
    std::printf("\n");
}

void PrintSingle(const std::vector<BackupsFigures>& all, const Schedule& schedule) {
    const BackupsFigures& last = all.back();
    const double ratio = last.singleWallMs / schedule.wholeMs;
    std::printf("\nWhole D9 backup (vantrel-tool backup PORT FILE), the last run:\n");
    std::printf("  start to exit                    %9.3f ms\n", last.singleWallMs);
    std::printf("  its schedule                     %9.3f ms  (the same backup in virtual time)\n", schedule.wholeMs);
    std::printf("  ratio                            %9.4f     target at most %.2f: %s\n", ratio, kRatioTarget,
                Judge(ratio <= kRatioTarget, "the whole backup's time against its schedule"));
    std::printf("  replies lost                     %9d     (%d reply bytes)\n", last.singlePort.sim.wire.madeAgain,
                last.singlePort.sim.lostBytes);
    const std::vector<double>& turns = last.singlePort.sim.wire.turnsMs;
    std::printf("  turn of the line after the echo  %9.3f ms  the median; p99 %.3f ms (of %zu turns)\n",
                bench::Percentile(turns, 0.5), bench::Percentile(turns, 0.99), turns.size());
    std::printf("  CPU time, user+sys               %9.3f ms  target under %.0f ms: %s\n", last.single.ms,
                kBackupCpuTargetMs, Judge(last.single.ms < kBackupCpuTargetMs, "the whole backup's CPU time"));
    std::printf("  peak resident memory             %9.3f MiB target under %.0f MiB: %s\n", last.singlePeakMiB,
                kMemoryTargetMiB, Judge(last.singlePeakMiB < kMemoryTargetMiB, "the whole backup's peak memory"));
    std::printf("  context switches                 %9ld\n", last.single.switches);
    if (const auto clients = ClientsMedian(last)) {
        std::printf(
            "  the plain clients' CPU, median   %9.3f ms  and %ld context switches, of those that lost no reply\n",
            clients->ms, clients->switches);
    }
    std::vector<double> ratios;
    for (const BackupsFigures& b : all) {
        if (const auto r = CpuRatio(b)) ratios.push_back(*r);
    }
    PrintCpuRatio(ratios, "the plain clients", "the backup lost no reply",
                  "the whole backup's CPU against the plain clients");
}

void PrintSides(const BackupsFigures& last, const Schedule& schedule) {
    const SideFigures tool = Summarise(last.toolPorts, schedule.exchangesMs);
    const SideFigures plain = Summarise(last.clientPorts, schedule.exchangesMs);
    std::printf(
        "\n%d D9 backups by one vantrel-tool (backup --into DIR and %d ports) beside %d plain clients, every "
        "one on a strict simulator, the last run.\n",
        tool.ports, tool.ports, plain.ports);
    std::printf("Each port from its first request to its last reply, against the same in virtual time (%.3f ms):\n",
                schedule.exchangesMs);
    std::printf("  port   vantrel-tool             plain client\n");
    for (std::size_t i = 0; i < last.toolPorts.size() || i < last.clientPorts.size(); ++i) {
        std::printf("  %4zu", i + 1);
        for (const auto* side : {&last.toolPorts, &last.clientPorts}) {
            if (i >= side->size()) continue;
            const PortRun& p = (*side)[i];
            std::printf("   %7.4f, %2d lost%-6s", p.sim.wire.SpanMs() / schedule.exchangesMs, p.sim.wire.madeAgain,
                        p.exact ? "" : ", BAD");
        }
        std::printf("\n");
    }
    std::printf("                                   vantrel-tool   plain clients\n");
    std::printf("  replies lost (asked for again)   %12d   %13d   target: the tool no more than the clients: %s\n",
                tool.lost, plain.lost,
                Judge(tool.lost <= plain.lost, "vantrel-tool's ports lost more replies than the plain clients"));
    std::printf("  of them recovered                %12d   %13d\n", tool.recovered, plain.recovered);
    std::printf("  reply bytes lost                 %12d   %13d\n", tool.lostBytes, plain.lostBytes);
    std::printf("  byte-exact files                 %9d/%2d   %10d/%2d   target: all: %s\n", tool.exact, tool.ports,
                plain.exact, plain.ports,
                Judge(tool.exact == tool.ports, "a port of vantrel-tool without its memory byte for byte"));
    std::printf("  turn of the line after the echo  %9.3f ms   %10.3f ms   the median (of %d and %d turns)\n",
                tool.turnMedianMs, plain.turnMedianMs, tool.turns, plain.turns);
    std::printf("                                   %9.3f ms   %10.3f ms   p99; target: the tool no later: %s\n",
                tool.turnP99Ms, plain.turnP99Ms,
                Judge(tool.turnP99Ms <= plain.turnP99Ms,
                      "vantrel-tool's ports turned the line later than the plain clients at p99"));
    std::printf("  ports that lost none             %12d   %13d\n", tool.clean, plain.clean);
    std::printf("  the slowest of them              %12.4f   %13.4f   of the schedule; target at most %.3f: %s\n",
                tool.slowestCleanRatio, plain.slowestCleanRatio, kCleanPortTarget,
                Judge(tool.slowestCleanRatio <= kCleanPortTarget,
                      "a port of vantrel-tool that lost no reply ended late against its schedule"));
    if (plain.slowestCleanRatio > kCleanPortTarget) {
        std::printf("  (a plain client that lost none ended late too: the machine, not the tool)\n");
    }
    for (std::size_t i = 0; i < last.clientFailures.size(); ++i) {
        if (!last.clientFailures[i].empty()) {
            std::printf("  plain client %zu: %s\n", i + 1, last.clientFailures[i].c_str());
        }
    }
    if (!last.severalFailure.empty()) std::printf("  vantrel-tool: %s\n", last.severalFailure.c_str());
    const double ratio = last.severalWallMs / schedule.wholeMs;
    std::printf("  vantrel-tool, start to exit      %9.3f ms, ratio %.4f to the whole backup's schedule\n",
                last.severalWallMs, ratio);
    std::printf("  its CPU time, user+sys           %9.3f ms  (%.3f ms a port)\n", last.several.ms,
                last.several.ms / tool.ports);
    if (const auto clients = ClientsMedian(last)) {
        std::printf("  a port's CPU against a client's  %9.4f     (the clients' median)\n",
                    last.several.ms / tool.ports / clients->ms);
    }
    std::printf("  its peak resident memory         %9.3f MiB\n", last.severalPeakMiB);
}

// A simulated interface answers 5 ms after a request, as the hardware does; on
// a loaded machine the scheduler may wake it, or the program measured, later
// than that, and the reply is lost (the programs then ask for it again). So
// the live runs are made at real-time priority where the system allows it
// (root, or an rtprio limit): every process the bench starts inherits it. CPU
// time is what it was; only the waits for a core go.
std::string RaisePriority(bool wanted) {
    if (!wanted) return "normal (--normal-priority)";
    sched_param param{};
    param.sched_priority = 10;
    if (::sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
        return std::string("normal (real-time refused: ") + std::strerror(errno) + ")";
    }
    return "real-time (SCHED_FIFO 10), for the simulators and the programs measured";
}

// The machine's load: the one-minute average of runnable tasks, and its cores.
std::string Load() {
    std::ifstream file("/proc/loadavg");
    std::string average;
    if (!(file >> average)) return "unknown";
    return average + " runnable on average over a minute, " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) +
           " cores";
}

// The time the machine's cores were stolen by the host (a virtual machine's
// neighbours) and were idle, in hundredths of a second since boot, from /proc/stat.
struct CoreTimes {
    long long steal = 0, idle = 0, total = 0;
};

CoreTimes ReadCoreTimes() {
    std::ifstream file("/proc/stat");
    std::string cpu;
    long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    if (!(file >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal) || cpu != "cpu")
        return {};
    return {steal, idle + iowait, user + nice + system + idle + iowait + irq + softirq + steal};
}

// The share of the cores stolen and busy between two readings.
std::string Between(const CoreTimes& from, const CoreTimes& to) {
    const double total = static_cast<double>(to.total - from.total);
    if (total <= 0) return "unknown";
    char text[120];
    std::snprintf(
        text, sizeof text, "%.1f %% busy, %.1f %% stolen by the host",
        100.0 * (total - static_cast<double>(to.idle - from.idle) - static_cast<double>(to.steal - from.steal)) / total,
        100.0 * static_cast<double>(to.steal - from.steal) / total);
    return text;
}

// The folder of a path, with its slash.
std::string Dir(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// A whole decimal number from 1 up, or false.
bool PositiveNumber(const char* text, int& number) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < 1 || value > 1000000) return false;
    number = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string tool, simulator, library, backupTool, client = VANTREL_BENCH_CLIENT;
    int runs = 5;
    int backupRuns = 1;
    int ports = 16;
    bool realTime = true;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--normal-priority") {
            realTime = false;
            continue;
        }
        const char* value = i + 1 < argc ? argv[++i] : nullptr;
        if (value == nullptr) {
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
        if (key == "--tool") tool = value;
        else if (key == "--sim") simulator = value;
        else if (key == "--backup-tool") backupTool = value;
        else if (key == "--client") client = value;
        else if (int* number = key == "--backup-runs" ? &backupRuns
                               : key == "--ports"     ? &ports
                               : key == "--runs"      ? &runs
                                                      : nullptr;
                 number == nullptr || !PositiveNumber(value, *number)) {
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    // The build's own simulator by default; the modem-line library lies beside it.
    if (simulator.empty()) simulator = VANTREL_SIM;
    library = Dir(simulator) + "libvantrel_modemlines.so";
    if (tool.empty()) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }

    try {
        // Both in virtual time, before the priority is raised: they only compute.
        const double floorMs = FloorMs();
        const Schedule schedule = backupTool.empty() ? Schedule{} : BackupSchedule();
        std::printf("priority: %s\nload at start: %s\n", RaisePriority(realTime).c_str(), Load().c_str());
        const CoreTimes started = ReadCoreTimes();
        std::vector<RunFigures> all;
        for (int i = 0; i < runs; ++i) {
            all.push_back(LiveRun(tool, client, simulator, library));
            const RunFigures& f = all.back();
            std::printf("  run %d: %.3f ms to the third reset frame, CPU %.2f ms (plain client ", i + 1,
                        f.toThirdResetMs, f.cpu.ms);
            if (f.client) std::printf("%.2f ms", f.client->ms);
            else std::printf("failed");
            std::printf("), peak %.2f MiB, replies lost %d (plain client %d)\n", f.maxRssMiB, f.tool.wire.madeAgain,
                        f.plain.wire.madeAgain);
        }
        PrintPath(all, floorMs);
        std::printf("the machine meanwhile: %s\n", Between(started, ReadCoreTimes()).c_str());

        if (!backupTool.empty()) {
            std::printf(
                "\n%d run(s), each about three minutes, of everything at once: a whole D9 backup by vantrel-tool, "
                "%d D9 backups by one vantrel-tool, and %d plain clients backing up a D9 each, every one on a strict "
                "simulator of its own\n",
                backupRuns, ports, ports);
            std::fflush(stdout);
            std::vector<BackupsFigures> backups;
            for (int i = 0; i < backupRuns; ++i) {
                const CoreTimes before = ReadCoreTimes();
                backups.push_back(BackupsAtOnce(backupTool, client, simulator, library, ports));
                PrintRunLine(backups.size(), backups.back(), schedule);
                std::printf("  the machine meanwhile: %s\n", Between(before, ReadCoreTimes()).c_str());
                std::fflush(stdout);
            }
            PrintSingle(backups, schedule);
            PrintSides(backups.back(), schedule);
            std::printf("load at the end: %s\n", Load().c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-bench: %s\n", e.what());
        return 1;
    }
    if (missed.empty()) {
        std::printf("\nEvery target met.\n");
    } else {
        std::printf("\nTargets missed (%zu):\n", missed.size());
        for (const std::string& m : missed) std::printf("  - %s\n", m.c_str());
    }
    return 0;
}
