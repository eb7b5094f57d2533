// vantrel-bench: how close the real tool comes, live on vantrel-sim, to the
// time its D9 path cannot go below, and what it costs in CPU and memory.
//
// The floor is the same path run on the virtual world, where nothing waits
// but the path's own pauses, the interface's turnarounds and the bytes on the
// wire. Figures, not a verdict: the targets are printed beside them.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <optional>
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
#include "tool/Environment.h"
#include "tool/Tool.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRatioTarget = 1.01;
constexpr double kCpuTargetMs = 5.0;
constexpr double kMemoryTargetMiB = 4.0;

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
};

RunFigures LiveRun(const std::string& tool, const std::string& simulator, const std::string& library) {
    host::LiveSimulator live(simulator, library, {"--computer", "D9"});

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
    const double startNs = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count());

    RunFigures f;
    f.toThirdResetMs = (endNs - startNs) / 1e6;
    f.cpuMs = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
    // ru_maxrss would count the spawning process's memory at exec; VmHWM is the tool's own.
    f.maxRssMiB = static_cast<double>(peakKiB > 0 ? peakKiB : usage.ru_maxrss) / 1024.0;
    return f;
}

// ---- the whole D9 backup ------------------------------------------------------

constexpr double kBackupCpuTargetMs = 100.0;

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

struct BackupFigures {
    double wallMs = 0;
    double cpuMs = 0;
    double peakMiB = 0;
};

BackupFigures LiveBackup(const std::string& backupTool, const std::string& simulator, const std::string& library) {
    host::TempDir dir("vantrel-bench");
    host::LiveSimulator live(simulator, library, {"--computer", "D9"});

    const auto started = Clock::now();
    host::Process run({backupTool, "backup", live.Port(), dir.File("live.vbk")}, live.Env());
    // The high-water mark only grows: the last reading before the exit is the peak.
    long peakKiB = -1;
    for (;;) {
        const long kib = PeakKiB(run.Pid());
        if (kib > 0) peakKiB = kib;
        if (!run.Running()) break;
        run.WaitFor([](const std::string&, const std::string&) { return false; }, host::Ms{20});
    }
    const auto status = run.Wait(host::Ms{10'000});
    const auto ended = Clock::now();
    const rusage usage = run.Usage();
    live.Stop();
    if (status != 0) throw std::runtime_error("the live backup failed:\n" + run.Stderr());

    BackupFigures f;
    f.wallMs = std::chrono::duration<double, std::milli>(ended - started).count();
    f.cpuMs = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
    f.peakMiB = static_cast<double>(peakKiB > 0 ? peakKiB : usage.ru_maxrss) / 1024.0;
    return f;
}

// Several whole D9 backups at once, one vantrel-tool run with a port per
// simulator (each its own memory), every file checked byte for byte.
struct SeveralFigures {
    int ports = 0;
    double wallMs = 0;
    double cpuMs = 0;
    int exact = 0;  // files that hold their simulator's memory
};

SeveralFigures SeveralBackups(int ports, const std::string& backupTool, const std::string& simulator,
                              const std::string& library) {
    host::TempDir dir("vantrel-bench");
    std::vector<std::vector<std::uint8_t>> images;
    std::vector<std::unique_ptr<host::LiveSimulator>> sims;
    std::string sockets;
    std::vector<std::string> argv = {backupTool, "backup", "--quiet", "--into", dir.File("")};
    for (int i = 0; i < ports; ++i) {
        std::vector<std::uint8_t> image(32767);
        for (std::size_t a = 0; a < image.size(); ++a) image[a] = static_cast<std::uint8_t>(a * 13 + static_cast<std::size_t>(i) * 37 + (a >> 8));
        const auto block = sim::DiveComputer::IdentityBlock(sim::Computer::D9);
        std::copy(block.begin(), block.end(), image.begin() + sim::kIdentityAddress);
        const std::string file = dir.File("image" + std::to_string(i) + ".bin");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        images.push_back(std::move(image));
        sims.push_back(std::make_unique<host::LiveSimulator>(
            simulator, library, std::vector<std::string>{"--computer", "D9", "--memory", file}));
        sockets += (sockets.empty() ? "" : ":") + sims.back()->Socket();
        argv.push_back(sims.back()->Port());
    }
    const auto started = Clock::now();
    host::Process run(argv, host::PreloadEnv(library, sockets));
    const auto status = run.Wait(host::Ms{600'000});
    const auto ended = Clock::now();
    for (auto& live : sims) live->Stop();
    if (status != 0) throw std::runtime_error("the backups failed:\n" + run.Stderr());
    SeveralFigures f;
    f.ports = ports;
    f.wallMs = std::chrono::duration<double, std::milli>(ended - started).count();
    const rusage usage = run.Usage();
    f.cpuMs = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
    // Each file holds one simulator's memory (they are all different).
    std::vector<bool> taken(images.size(), false);
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("d-type-", 0) != 0) continue;
        const std::string text = host::ReadFile(entry.path().string());
        if (text.size() != 64 + 32767) continue;
        const std::vector<std::uint8_t> memory(text.begin() + 64, text.end());
        for (std::size_t i = 0; i < images.size(); ++i) {
            if (!taken[i] && images[i] == memory) {
                taken[i] = true;
                ++f.exact;
                break;
            }
        }
    }
    return f;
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
    std::string tool, simulator, library, backupTool;
    int runs = 5;
    int ports = 16;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--tool") tool = argv[i + 1];
        else if (key == "--sim") simulator = argv[i + 1];
        else if (key == "--backup-tool") backupTool = argv[i + 1];
        else if (key == "--ports" && PositiveNumber(argv[i + 1], ports)) continue;
        else if (key != "--runs" || !PositiveNumber(argv[i + 1], runs)) {
            std::fprintf(stderr, "usage: vantrel-bench --tool PATH [--sim PATH] [--runs N] [--backup-tool PATH] [--ports N]\n");
            return 2;
        }
    }
    // The build's own simulator by default; the modem-line library lies beside it.
    if (simulator.empty()) simulator = VANTREL_SIM;
    library = Dir(simulator) + "libvantrel_modemlines.so";
    if (tool.empty()) {
        std::fprintf(stderr, "usage: vantrel-bench --tool PATH [--sim PATH] [--runs N] [--backup-tool PATH]\n");
        return 2;
    }

    try {
        const double floorMs = FloorMs();
        std::vector<RunFigures> all;
        for (int i = 0; i < runs; ++i) {
            all.push_back(LiveRun(tool, simulator, library));
            std::printf("  run %d: %.3f ms to the third reset frame, CPU %.2f ms, peak %.2f MiB\n", i + 1,
                        all.back().toThirdResetMs, all.back().cpuMs, all.back().maxRssMiB);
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

        if (!backupTool.empty()) {
            const double scheduleMs = BackupScheduleMs();
            std::printf("\nWhole D9 backup (vantrel-tool backup), one live run on vantrel-sim:\n");
            std::fflush(stdout);
            const BackupFigures b = LiveBackup(backupTool, simulator, library);
            std::printf("  start to exit                    %9.3f ms\n", b.wallMs);
            std::printf("  its schedule                     %9.3f ms  (the same backup in virtual time)\n", scheduleMs);
            std::printf("  ratio                            %9.4f     target at most %.2f\n", b.wallMs / scheduleMs,
                        kRatioTarget);
            std::printf("  CPU time, user+sys               %9.3f ms  target under %.0f ms\n", b.cpuMs,
                        kBackupCpuTargetMs);
            std::printf("  peak resident memory             %9.3f MiB target under %.0f MiB\n", b.peakMiB,
                        kMemoryTargetMiB);

            std::printf("\n%d whole D9 backups at once (one vantrel-tool run, a simulator per port):\n", ports);
            std::fflush(stdout);
            const SeveralFigures m = SeveralBackups(ports, backupTool, simulator, library);
            std::printf("  start to exit                    %9.3f ms\n", m.wallMs);
            std::printf("  one backup's schedule            %9.3f ms\n", scheduleMs);
            std::printf("  ratio                            %9.4f     target at most %.2f\n", m.wallMs / scheduleMs,
                        kRatioTarget);
            std::printf("  files byte for byte their image  %9d of %d\n", m.exact, m.ports);
            std::printf("  CPU time, user+sys               %9.3f ms  (%.3f ms a port)\n", m.cpuMs,
                        m.cpuMs / m.ports);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
