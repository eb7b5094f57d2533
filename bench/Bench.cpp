// vantrel-bench: how close the real tool comes, live on vantrel-sim, to the
// time its D9 path cannot go below, and what it costs in CPU and memory.
//
// The floor is the same path run on the virtual world, where nothing waits
// but the path's own pauses, the interface's turnarounds and the bytes on the
// wire. Figures, not a verdict: the targets are printed beside them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/Driver.h"
#include "platform/Files.h"
#include "platform/Platform.h"
#include "sim/Models.h"
#include "sim/VirtualWorld.h"
#include "sim/live/Fd.h"
#include "sim/live/LineProtocol.h"
#include "tool/Environment.h"
#include "tool/Tool.h"

namespace {

using Clock = std::chrono::steady_clock;
using live::Fd;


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

struct Child {
    pid_t pid = -1;
    Fd in, out, err;
};

// posix_spawn rather than fork: the child's figures must not carry any of ours.
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (const auto& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int r = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    Child c;
    c.in.Reset(in[1]);
    c.out.Reset(out[0]);
    c.err.Reset(err[0]);
    if (r != 0) throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(r));
    c.pid = pid;
    return c;
}

// The peak resident memory of a running process, in KiB (VmHWM), or -1.
long PeakKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Reads `fd` into `text` until it contains `until` (and a line break after it).
bool ReadUntil(int fd, std::string& text, const std::string& until, bool wholeLine, int timeoutMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto at = text.find(until);
        if (at != std::string::npos && (!wholeLine || text.find('\n', at) != std::string::npos)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string After(const std::string& text, const std::string& key) {
    const auto at = text.find(key);
    return text.substr(at + key.size(), text.find('\n', at) - at - key.size());
}

struct RunFigures {
    double toThirdResetMs = 0;
    double cpuMs = 0;
    double maxRssMiB = 0;
};

RunFigures LiveRun(const std::string& tool, const std::string& simulator, const std::string& library) {
    char dir[] = "/tmp/vantrel-bench.XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    const std::string logPath = std::string(dir) + "/wire.log";

    Child sim = Spawn({simulator, "--computer", "D9", "--log", logPath}, {});
    std::string simErr;
    if (!ReadUntil(sim.err.Get(), simErr, "lines: ", true, 10'000)) throw std::runtime_error("vantrel-sim did not start");
    const std::string port = After(simErr, "port: ");
    const std::string socket = After(simErr, "lines: ");

    const auto started = Clock::now();
    Child run = Spawn({tool, port}, {"LD_PRELOAD=" + library, std::string(VANTREL_LINES_ENV) + "=" + socket,
                                     "ASAN_OPTIONS=verify_asan_link_order=0"});
    std::string out;
    const bool paused = ReadUntil(run.out.Get(), out, platform::PausePrompt.data(), false, 60'000);
    // At the pause all the work is done; only the line break and the exit are left.
    const long peakKiB = PeakKiB(run.pid);
    (void)!::write(run.in.Get(), "k", 1);
    int status = 0;
    rusage usage{};
    ::wait4(run.pid, &status, 0, &usage);
    ::kill(sim.pid, SIGTERM);
    ::waitpid(sim.pid, nullptr, 0);

    std::ifstream log(logPath);
    std::string line;
    long long simStartNs = -1;
    double lastResetMs = -1;
    int resets = 0;
    while (std::getline(log, line)) {
        if (line.rfind("# start ", 0) == 0) simStartNs = std::atoll(line.c_str() + 8);
        if (line.find(" host  0B 00 00 0B") != std::string::npos) {
            lastResetMs = std::atof(line.c_str());
            ++resets;
        }
    }
    ::unlink(logPath.c_str());
    ::rmdir(dir);
    if (!paused || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || resets != 3 || simStartNs < 0) {
        throw std::runtime_error("the live D9 run did not succeed:\n" + out);
    }
    // The frame is on the wire once its 4 bytes have gone out at 9600 baud.
    const double endNs = static_cast<double>(simStartNs) + lastResetMs * 1e6 +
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
    std::vector<std::uint8_t> ReadFile(const std::string& path) override { return platform::ReadWholeFile(path); }
    std::string CheckDestination(const std::string& path, bool replace) override {
        return platform::CheckDestination(path, replace);
    }
    std::unique_ptr<platform::OutputFile> CreateOutputFile(const std::string& destination) override {
        return platform::CreateOutputFile(destination);
    }
    std::vector<platform::SerialPortInfo> ListSerialPorts() override { return {}; }

private:
    sim::VirtualWorld& world_;
    std::uint8_t cancel_ = 0;
};

// The whole D9 backup in virtual time: its detection, 274 reads with their
// pauses and the bytes on the wire, from start to the end of the run.
double BackupScheduleMs(const std::string& folder) {
    sim::VirtualWorld world;
    sim::DiveComputer computer(sim::Computer::D9);
    sim::DownloadInterface iface(sim::InterfaceType::D, &computer);
    world.AddPort(u"COM7");
    world.Attach(u"COM7", iface);
    VirtualEnvironment env(world);
    const std::string file = folder + "/virtual.vbk";
    if (tool::RunTool({"backup", "COM7", file}, env) != 0) throw std::runtime_error("the backup fails on the virtual world");
    ::unlink(file.c_str());
    return Ms(world.Now());
}

struct BackupFigures {
    double wallMs = 0;
    double cpuMs = 0;
    double peakMiB = 0;
};

BackupFigures LiveBackup(const std::string& backupTool, const std::string& simulator, const std::string& library,
                         const std::string& folder) {
    Child sim = Spawn({simulator, "--computer", "D9", "--log", "/dev/null"}, {});
    std::string simErr;
    if (!ReadUntil(sim.err.Get(), simErr, "lines: ", true, 10'000)) throw std::runtime_error("vantrel-sim did not start");
    const std::string port = After(simErr, "port: ");
    const std::string socket = After(simErr, "lines: ");
    const std::string file = folder + "/live.vbk";

    const auto started = Clock::now();
    Child run = Spawn({backupTool, "backup", port, file},
                      {"LD_PRELOAD=" + library, std::string(VANTREL_LINES_ENV) + "=" + socket,
                       "ASAN_OPTIONS=verify_asan_link_order=0"});
    // The high-water mark only grows: the last reading before the exit is the peak.
    long peakKiB = -1;
    int status = 0;
    rusage usage{};
    std::string err;
    for (;;) {
        const long kib = PeakKiB(run.pid);
        if (kib > 0) peakKiB = kib;
        const pid_t done = ::wait4(run.pid, &status, WNOHANG, &usage);
        if (done == run.pid) break;
        pollfd p{run.err.Get(), POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char buffer[1024];
            const ssize_t n = ::read(run.err.Get(), buffer, sizeof buffer);
            if (n > 0) err.append(buffer, static_cast<std::size_t>(n));
        }
    }
    const auto ended = Clock::now();
    ::kill(sim.pid, SIGTERM);
    ::waitpid(sim.pid, nullptr, 0);
    ::unlink(file.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the live backup failed:\n" + err);

    BackupFigures f;
    f.wallMs = std::chrono::duration<double, std::milli>(ended - started).count();
    f.cpuMs = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
    f.peakMiB = static_cast<double>(peakKiB > 0 ? peakKiB : usage.ru_maxrss) / 1024.0;
    return f;
}

std::string Dir(const char* path) {
    char self[4096];
    const ssize_t n = ::readlink(path, self, sizeof self - 1);
    std::string p = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
    return p.substr(0, p.rfind('/') + 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string tool, simulator, library, backupTool;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--tool") tool = argv[i + 1];
        else if (key == "--sim") simulator = argv[i + 1];
        else if (key == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        else if (key == "--backup-tool") backupTool = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: vantrel-bench --tool PATH [--sim PATH] [--runs N] [--backup-tool PATH]\n");
            return 2;
        }
    }
    const std::string here = Dir("/proc/self/exe");
    // The build puts the simulator and its library in sim/live/, beside bench/.
    if (simulator.empty()) simulator = here + "../sim/live/vantrel-sim";
    library = simulator.substr(0, simulator.rfind('/') + 1) + "libvantrel_modemlines.so";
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
            char dir[] = "/tmp/vantrel-bench.XXXXXX";
            if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
            const double scheduleMs = BackupScheduleMs(dir);
            std::printf("\nWhole D9 backup (vantrel-tool backup), one live run on vantrel-sim:\n");
            std::fflush(stdout);
            const BackupFigures b = LiveBackup(backupTool, simulator, library, dir);
            ::rmdir(dir);
            std::printf("  start to exit                    %9.3f ms\n", b.wallMs);
            std::printf("  its schedule                     %9.3f ms  (the same backup in virtual time)\n", scheduleMs);
            std::printf("  ratio                            %9.4f     target at most %.2f\n", b.wallMs / scheduleMs,
                        kRatioTarget);
            std::printf("  CPU time, user+sys               %9.3f ms  target under %.0f ms\n", b.cpuMs,
                        kBackupCpuTargetMs);
            std::printf("  peak resident memory             %9.3f MiB target under %.0f MiB\n", b.peakMiB,
                        kMemoryTargetMiB);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
