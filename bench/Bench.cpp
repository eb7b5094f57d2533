// vantrel-bench: how close the real tool comes, live on vantrel-sim, to the
// time its D9 path cannot go below, and what it costs in CPU and memory.
//
// The floor is the same path run on the virtual world, where nothing waits
// but the path's own pauses, the interface's turnarounds and the bytes on the
// wire. Figures, not a verdict: the targets are printed beside them.
#include <sched.h>
#include <signal.h>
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

#include "driver/Driver.h"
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
#include "tool/Tool.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRatioTarget = 1.01;
constexpr double kCpuTargetMs = 5.0;
constexpr double kMemoryTargetMiB = 4.0;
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

struct RunFigures {
    double toThirdResetMs = 0;
    double cpuMs = 0;
    double maxRssMiB = 0;
    double clientCpuMs = 0;  // the plain client's, on its own simulator at the same time; -1: it stopped
    int lost = 0;            // reply bytes the tool lost (each costs it a retry, and CPU)
};

double CpuMs(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Every time a program gave up its core: each wake-up costs about as much again.
long Switches(const rusage& usage) { return usage.ru_nvcsw + usage.ru_nivcsw; }

// The plain client's simulator turns the line by itself (--auto-direction):
// the client makes the same calls, but a reply is not lost when a busy machine
// wakes it late, which would end it without a figure (it has no retries).
std::vector<std::string> ClientSimulator() { return {"--computer", "D9", "--auto-direction"}; }

RunFigures LiveRun(const std::string& tool, const std::string& client, const std::string& simulator,
                   const std::string& library) {
    host::LiveSimulator live(simulator, library, {"--computer", "D9"});
    host::LiveSimulator other(simulator, library, ClientSimulator());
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
    live.Stop();
    // Without retries a reply cut short by a late turn of the line (a loaded
    // machine) ends the client: that run then has no figure of it.
    const bool plainOk = plain.Wait(host::Ms{20'000}) == 0;
    other.Stop();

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

    RunFigures f;
    f.toThirdResetMs = (endNs - startNs) / 1e6;
    f.cpuMs = CpuMs(usage);
    f.clientCpuMs = plainOk ? CpuMs(plain.Usage()) : -1;
    const auto summary = sim::ParseSummary(log);
    f.lost = summary ? summary->lostToHost : 0;
    // ru_maxrss would count the spawning process's memory at exec; VmHWM is the tool's own.
    f.maxRssMiB = static_cast<double>(peakKiB > 0 ? peakKiB : usage.ru_maxrss) / 1024.0;
    return f;
}

// ---- the whole D9 backup ------------------------------------------------------

constexpr double kBackupCpuTargetMs = 100.0;
constexpr double kClientRatioTarget = 1.2;  // the tool's CPU time against the plain client's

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
// pauses and the bytes on the wire, from start to the end of the run.
double BackupScheduleMs() {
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
    return Ms(world.Now());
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

// A simulated D9 with the memory `n`, its image kept for the comparison.
struct ImagedSimulator {
    std::vector<std::uint8_t> image;
    std::unique_ptr<host::LiveSimulator> live;
    ImagedSimulator(const host::TempDir& dir, int n, const std::string& simulator, const std::string& library,
                    std::vector<std::string> options = {"--computer", "D9"})
        : image(ImageFor(n)) {
        const std::string file = dir.File("image" + std::to_string(n) + ".bin");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        options.insert(options.end(), {"--memory", file});
        live = std::make_unique<host::LiveSimulator>(simulator, library, options);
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
};

// Collects every program's output until all have ended.
void WaitForAll(const std::vector<Timed*>& all) {
    const auto none = [](const std::string&, const std::string&) { return false; };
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
            t->process->WaitFor(none, host::Ms{5});
        }
    }
}

// When the last byte of the last reply left the simulator, in ms after `from`.
double LastReplyEndMs(const host::LiveSimulator& live, Clock::time_point from) {
    const std::string log = live.Log();
    const auto startNs = sim::ParseStartNs(log);
    double endMs = -1;
    for (const auto& event : sim::ParseWireLog(log)) {
        if (event.kind == sim::WireEvent::Kind::Peer) {
            endMs = event.ms + static_cast<double>(event.bytes.size()) * Ms(sim::kByteTime9600);
        }
    }
    if (!startNs || endMs < 0) throw std::runtime_error("no reply in the wire log of " + live.Port());
    const double fromNs =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count());
    return (static_cast<double>(*startNs) - fromNs) / 1e6 + endMs;
}

struct BackupsFigures {
    double singleWallMs = 0, singleCpuMs = 0, singlePeakMiB = 0;     // one port, vantrel-tool backup PORT FILE
    double clientWallMs = 0, clientCpuMs = 0;                        // the plain client on its own simulator
    long singleSwitches = 0, clientSwitches = 0;                     // context switches of each, wanted or not
    double severalWallMs = 0, severalCpuMs = 0, severalPeakMiB = 0;  // vantrel-tool backup --into DIR PORT x16
    std::vector<double> portEndMs;        // each of the 16 ports: start to its last reply's end
    int exact = 0;                        // of the 16 files, those equal to their simulator's memory
    std::string clientFailure;            // why the plain client stopped, when it did
    int lostSingle = 0, lostSeveral = 0;  // reply bytes lost on the way (each costs the tool a retry)
};

// Reply bytes that never reached the host, from the log's closing counts.
int LostToHost(host::LiveSimulator& live) {
    live.Stop();
    const auto summary = sim::ParseSummary(live.Log());
    return summary ? summary->lostToHost : 0;
}

std::vector<std::uint8_t> MemoryOfBackup(const std::string& path) {
    return tool::DecodeBackup(platform::ReadRegularFile(path, std::size_t{1} << 20)).memory;
}

// One whole D9 backup by vantrel-tool, the same by the plain client, and
// vantrel-tool backing up `ports` simulated D9s (16 by default), all three at the same time.
BackupsFigures BackupsAtOnce(const std::string& backupTool, const std::string& client, const std::string& simulator,
                             const std::string& library, int ports) {
    host::TempDir dir("vantrel-bench");
    ImagedSimulator single(dir, 0, simulator, library);
    ImagedSimulator plain(dir, 1, simulator, library, ClientSimulator());
    std::vector<std::unique_ptr<ImagedSimulator>> several;
    std::vector<std::string> args{backupTool, "backup", "--quiet", "--into", dir.File("several")};
    std::string sockets;
    for (int n = 0; n < ports; ++n) {
        several.push_back(std::make_unique<ImagedSimulator>(dir, 2 + n, simulator, library));
        args.push_back(several.back()->live->Port());
        sockets += (sockets.empty() ? "" : ":") + several.back()->live->Socket();
    }
    if (::mkdir(dir.File("several").c_str(), 0700) != 0) throw std::runtime_error("cannot make the folder");

    Timed tool, bare, many;
    many.started = Clock::now();
    many.process = std::make_unique<host::Process>(args, host::PreloadEnv(library, sockets));
    tool.started = Clock::now();
    tool.process = std::make_unique<host::Process>(
        std::vector<std::string>{backupTool, "backup", single.live->Port(), dir.File("single.vbk")},
        single.live->Env());
    bare.started = Clock::now();
    bare.process = std::make_unique<host::Process>(
        std::vector<std::string>{client, "backup", plain.live->Port(), dir.File("plain.bin")}, plain.live->Env());
    WaitForAll({&tool, &bare, &many});

    for (Timed* t : {&tool, &many}) {
        if (t->process->Wait(host::Ms{0}) != 0) throw std::runtime_error("a backup failed:\n" + t->process->Stderr());
    }
    if (MemoryOfBackup(dir.File("single.vbk")) != single.image) throw std::runtime_error("the backup differs");
    BackupsFigures f;
    // Without retries a reply cut short by a late turnaround (a loaded machine)
    // ends the plain client: its figures then say nothing.
    if (bare.process->Wait(host::Ms{0}) != 0) {
        f.clientFailure = bare.process->Stderr();
    } else if (platform::ReadRegularFile(dir.File("plain.bin"), std::size_t{1} << 20) != plain.image) {
        throw std::runtime_error("the plain client's memory differs");
    }

    f.singleWallMs = tool.WallMs();
    f.singleCpuMs = CpuMs(tool.process->Usage());
    f.singlePeakMiB = tool.PeakMiB();
    f.singleSwitches = Switches(tool.process->Usage());
    f.clientSwitches = Switches(bare.process->Usage());
    f.clientWallMs = bare.WallMs();
    f.clientCpuMs = CpuMs(bare.process->Usage());
    f.severalWallMs = many.WallMs();
    f.severalCpuMs = CpuMs(many.process->Usage());
    f.severalPeakMiB = many.PeakMiB();
    std::vector<std::vector<std::uint8_t>> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("several"))) {
        files.push_back(MemoryOfBackup(entry.path().string()));
    }
    for (const auto& sim : several) {
        f.portEndMs.push_back(LastReplyEndMs(*sim->live, many.started));
        f.exact += static_cast<int>(std::count(files.begin(), files.end(), sim->image));
        f.lostSeveral += LostToHost(*sim->live);
    }
    if (files.size() != several.size()) f.exact = -static_cast<int>(files.size());
    f.lostSingle = LostToHost(*single.live);
    plain.live->Stop();
    return f;
}

// A simulated interface answers 5 ms after a request, as the hardware does; on
// a loaded machine the scheduler may wake it, or the program measured, later
// than that, and the reply is lost (the tool then tries again, the plain client
// stops). So the live runs are made at real-time priority where the system
// allows it (root, or an rtprio limit): every process the bench starts
// inherits it. CPU time is what it was; only the waits for a core go.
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

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void PrintBackups(const std::vector<BackupsFigures>& all, double scheduleMs) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const BackupsFigures& b = all[i];
        std::printf("  run %zu: one port %.1f ms CPU (%d reply bytes lost), ", i + 1, b.singleCpuMs, b.lostSingle);
        if (b.clientFailure.empty()) {
            std::printf("plain client %.1f ms CPU (ratio %.3f); ", b.clientCpuMs, b.singleCpuMs / b.clientCpuMs);
            // The tool's retries are CPU the client never spends: such a run is no comparison.
            if (b.lostSingle == 0) ratios.push_back(b.singleCpuMs / b.clientCpuMs);
        } else {
            std::printf("plain client stopped (%s); ", b.clientFailure.substr(0, b.clientFailure.find('\n')).c_str());
        }
        std::printf("%zu ports %.1f ms CPU (%d reply bytes lost), slowest port %.4f of its schedule\n",
                    b.portEndMs.size(), b.severalCpuMs, b.lostSeveral,
                    *std::max_element(b.portEndMs.begin(), b.portEndMs.end()) / scheduleMs);
    }
    const BackupsFigures& last = all.back();

    std::printf("\nWhole D9 backup (vantrel-tool backup PORT FILE), the last run:\n");
    std::printf("  start to exit                    %9.3f ms\n", last.singleWallMs);
    std::printf("  its schedule                     %9.3f ms  (the same backup in virtual time)\n", scheduleMs);
    std::printf("  ratio                            %9.4f     target at most %.2f\n", last.singleWallMs / scheduleMs,
                kRatioTarget);
    std::printf("  CPU time, user+sys               %9.3f ms  target under %.0f ms\n", last.singleCpuMs,
                kBackupCpuTargetMs);
    std::printf("  peak resident memory             %9.3f MiB target under %.0f MiB\n", last.singlePeakMiB,
                kMemoryTargetMiB);
    if (last.clientFailure.empty()) {
        std::printf("  the plain client, start to exit  %9.3f ms\n", last.clientWallMs);
        std::printf("  the plain client's CPU time      %9.3f ms\n", last.clientCpuMs);
        std::printf("  context switches                 %9ld     the plain client %ld\n", last.singleSwitches,
                    last.clientSwitches);
    }
    if (!ratios.empty()) {
        std::printf("  CPU against the plain client     %9.4f     median of %zu, target at most %.2f\n", Median(ratios),
                    ratios.size(), kClientRatioTarget);
    }

    const int ports = static_cast<int>(last.portEndMs.size());
    std::printf("\n%d D9 backups at once (vantrel-tool backup --into DIR and %d ports), the last run:\n", ports, ports);
    for (std::size_t i = 0; i < last.portEndMs.size(); ++i) {
        std::printf("  port %2zu: last reply at %10.3f ms, %.4f of its schedule\n", i + 1, last.portEndMs[i],
                    last.portEndMs[i] / scheduleMs);
    }
    std::printf("  start to exit                    %9.3f ms, ratio %.4f  target at most %.2f\n", last.severalWallMs,
                last.severalWallMs / scheduleMs, kRatioTarget);
    std::printf("  byte-exact files                 %9d     of %d\n", last.exact, ports);
    std::printf("  CPU time, user+sys               %9.3f ms  (%.3f ms a port)\n", last.severalCpuMs,
                last.severalCpuMs / ports);
    std::printf("  peak resident memory             %9.3f MiB\n", last.severalPeakMiB);
}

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
        const double scheduleMs = backupTool.empty() ? 0.0 : BackupScheduleMs();
        std::printf("priority: %s\nload at start: %s\n", RaisePriority(realTime).c_str(), Load().c_str());
        std::vector<RunFigures> all;
        for (int i = 0; i < runs; ++i) {
            all.push_back(LiveRun(tool, client, simulator, library));
            std::printf(
                "  run %d: %.3f ms to the third reset frame, CPU %.2f ms (plain client %.2f ms), peak %.2f MiB, "
                "%d reply bytes lost\n",
                i + 1, all.back().toThirdResetMs, all.back().cpuMs, all.back().clientCpuMs, all.back().maxRssMiB,
                all.back().lost);
        }
        std::sort(all.begin(), all.end(),
                  [](const RunFigures& a, const RunFigures& b) { return a.toThirdResetMs < b.toThirdResetMs; });
        const RunFigures& median = all[all.size() / 2];
        const double ratio = median.toThirdResetMs / floorMs;
        std::printf("\nD9 path, median of %d live runs on vantrel-sim:\n", runs);
        std::printf("  start to third reset frame       %9.3f ms\n", median.toThirdResetMs);
        std::printf("  pauses, turnarounds, wire time   %9.3f ms  (the same path in virtual time)\n", floorMs);
        std::printf("  ratio                            %9.4f     target at most %.2f\n", ratio, kRatioTarget);
        std::printf("  CPU time, user+sys               %9.3f ms  target under %.0f ms\n", median.cpuMs, kCpuTargetMs);
        std::printf("  peak resident memory             %9.3f MiB target under %.0f MiB\n", median.maxRssMiB,
                    kMemoryTargetMiB);
        std::vector<double> cpu, clientCpu, ratios;
        for (const RunFigures& f : all) {
            cpu.push_back(f.cpuMs);
            if (f.clientCpuMs < 0 || f.lost > 0) continue;  // no client figure, or the tool's retries in it
            clientCpu.push_back(f.clientCpuMs);
            ratios.push_back(f.cpuMs / f.clientCpuMs);
        }
        if (ratios.empty()) ratios = clientCpu = {0.0};
        std::printf("  CPU time, median of the runs     %9.3f ms, the plain client %.3f ms\n", Median(cpu),
                    Median(clientCpu));
        std::printf("  CPU against the plain client     %9.4f     median of %zu, target at most %.2f\n", Median(ratios),
                    ratios.size(), kClientRatioTarget);

        if (!backupTool.empty()) {
            std::printf(
                "\n%d run(s) of three things at once, each about three minutes: a whole D9 backup by "
                "vantrel-tool, the same by the plain client, and %d D9 backups by one vantrel-tool\n",
                backupRuns, ports);
            std::fflush(stdout);
            std::vector<BackupsFigures> backups;
            for (int i = 0; i < backupRuns; ++i) {
                backups.push_back(BackupsAtOnce(backupTool, client, simulator, library, ports));
            }
            PrintBackups(backups, scheduleMs);
            std::printf("load at the end: %s\n", Load().c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
