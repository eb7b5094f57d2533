// vantrel-tool live with four ports at once, each with a simulator of its own
// (the modem-line library told every simulator's socket): the four searches at
// the same time, four whole backups byte for byte under their default names,
// and Ctrl-C, once and twice, with every port put back.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Live.h"
#include "sim/Models.h"
#include "tool/BackupFile.h"

namespace e2e {
namespace {

struct Four {
    std::vector<std::unique_ptr<Simulator>> sims;
    explicit Four(const std::vector<std::vector<std::string>>& args) {
        for (const auto& a : args) sims.push_back(std::make_unique<Simulator>(a));
    }
    std::vector<std::string> Ports() const {
        std::vector<std::string> ports;
        for (const auto& sim : sims) ports.push_back(sim->Port());
        return ports;
    }
    // One process drives every port: the library gets every simulator's socket.
    host::EnvChanges Env() const {
        std::string sockets;
        for (const auto& sim : sims) sockets += (sockets.empty() ? "" : ":") + sim->Socket();
        return host::PreloadEnv(kModemLines, sockets);
    }
    Process Run(std::vector<std::string> args) const {
        for (const std::string& port : Ports()) args.push_back(port);
        args.insert(args.begin(), kCompanion);
        return Process(args, Env());
    }
};

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Settings no tool leaves behind: 4800 baud, 7 bits, even parity, canonical.
termios Distinct(const std::string& port) {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    termios t{};
    EXPECT_EQ(::tcgetattr(fd, &t), 0);
    t.c_cflag = CS7 | PARENB | CREAD;
    t.c_lflag = ICANON;
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
    EXPECT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    ::close(fd);
    return SettingsOf(port);
}

// Whether `signal` is no longer pending for the process (the kernel's
// ShdPnd mask in /proc), waiting two seconds at most.
bool SignalTaken(pid_t pid, int signal) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        unsigned long long pending = ~0ULL;
        while (std::getline(status, line)) {
            if (line.rfind("ShdPnd:", 0) == 0) pending = std::stoull(line.substr(7), nullptr, 16);
        }
        if ((pending & (1ULL << (signal - 1))) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The four searches run at once: the two C2/V2-type computers each answer
// after the D-type search's 40 s, and the whole run takes about as long as one
// of them, not as two.
TEST(LiveCompanionSeveralPorts, FourSearchesAtOnce) {
    Four four({{"--computer", "D9"}, {"--computer", "Cobra2"}, {"--computer", "D6"}, {"--computer", "Vyper2"}});
    const auto start = std::chrono::steady_clock::now();
    Process run = four.Run({"identify", "--json"});
    ASSERT_EQ(run.Wait(Ms{120'000}), 0) << run.Stderr();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(seconds.count(), 70) << "the searches ran one after the other";
    const auto json = nlohmann::json::parse(run.Stdout());
    ASSERT_EQ(json["ports"].size(), 4u) << run.Stdout();
    const char* types[] = {"D-type", "C2/V2-type", "D-type", "C2/V2-type"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(json["ports"][i]["port"], four.Ports()[i]);
        EXPECT_EQ(json["ports"][i]["interface"], types[i]);
    }
    // Each port's plain lines carry its name.
    EXPECT_NE(run.Stderr().find(four.Ports()[3] + ": C2/V2-type interface: attempt 1 of 4\n"), std::string::npos)
        << run.Stderr();
}

// Ctrl-C cancels every job after its exchange under way: each port is put
// back, no file is left, and the run ends with 130 and one line per port.
TEST(LiveCompanionSeveralPorts, CtrlCCancelsEveryJob) {
    TempDir dir;
    Four four({{"--computer", "D9"}, {"--computer", "D9"}, {"--computer", "D6"}, {"--computer", "D9"}});
    std::vector<termios> before;
    for (const std::string& port : four.Ports()) before.push_back(Distinct(port));
    Process run = four.Run({"backup", "--into", dir.Path()});
    for (const std::string& port : four.Ports()) {
        ASSERT_TRUE(run.WaitForStderr(port + ": backup: 10%", Ms{120'000})) << run.Stderr();
    }
    run.Kill(SIGINT);
    ASSERT_EQ(run.Wait(Ms{20'000}), 130) << run.Stderr();
    EXPECT_EQ(dir.Names(), std::vector<std::string>{});
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NE(run.Stdout().find(four.Ports()[i] + ": failed: cancelled\n"), std::string::npos) << run.Stdout();
        EXPECT_TRUE(SameSettings(SettingsOf(four.Ports()[i]), before[i])) << four.Ports()[i];
    }
}

// A second Ctrl-C ends the tool at once, by the signal, every port put back.
TEST(LiveCompanionSeveralPorts, ASecondCtrlCEndsAtOnce) {
    TempDir dir;
    Four four({{"--computer", "D9"}, {"--computer", "D6"}, {"--computer", "D9"}, {"--computer", "D6"}});
    std::vector<termios> before;
    for (const std::string& port : four.Ports()) before.push_back(Distinct(port));
    Process run = four.Run({"backup", "--into", dir.Path()});
    for (const std::string& port : four.Ports()) {
        ASSERT_TRUE(run.WaitForStderr(port + ": backup: 10%", Ms{120'000})) << run.Stderr();
    }
    run.Kill(SIGINT);
    // Two signals of a kind that are both pending are one: the second is sent
    // once the first was taken (no longer pending for the process).
    ASSERT_TRUE(SignalTaken(run.Pid(), SIGINT));
    run.Kill(SIGINT);
    ASSERT_TRUE(run.Wait(Ms{20'000}).has_value());
    EXPECT_EQ(run.EndedBySignal(), SIGINT) << run.Stderr();
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(SameSettings(SettingsOf(four.Ports()[i]), before[i])) << four.Ports()[i];
    }
}

// Four whole backups at once, each byte for byte its simulator's image, under
// its default name (two of the same model and identity get "-2").
TEST(LiveCompanionSeveralPortsSlow, FourWholeBackupsAtOnce) {
    TempDir dir;
    std::vector<std::vector<std::uint8_t>> images;
    std::vector<std::vector<std::string>> args;
    const sim::Computer models[] = {sim::Computer::D9, sim::Computer::Cobra2, sim::Computer::D9, sim::Computer::Vyper2};
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint32_t size = sim::InterfaceFor(models[i]) == sim::InterfaceType::D ? 32767 : 32760;
        std::vector<std::uint8_t> image(size);
        for (std::size_t a = 0; a < size; ++a) image[a] = static_cast<std::uint8_t>(a * 7 + i * 31 + (a >> 9));
        const auto block = sim::DiveComputer::IdentityBlock(models[i]);
        std::copy(block.begin(), block.end(), image.begin() + sim::kIdentityAddress);
        const std::string file = dir.File("image" + std::to_string(i) + ".bin");
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        images.push_back(image);
        args.push_back({"--computer", std::string(sim::ComputerName(models[i])), "--memory", file});
    }
    Four four(args);
    TempDir into;
    Process run = four.Run({"backup", "--into", into.Path()});
    ASSERT_EQ(run.Wait(Ms{400'000}), 0) << run.Stderr();
    const std::vector<std::string> names = into.Names();
    ASSERT_EQ(names.size(), 4u);
    std::size_t matched = 0;
    for (const std::string& name : names) {
        const tool::Backup backup = tool::DecodeBackup(Bytes(ReadFile(into.File(name))));
        for (const auto& image : images) matched += backup.memory == image ? 1 : 0;
        EXPECT_EQ(name.find(".tmp"), std::string::npos);
    }
    // The two D9s have the same memory pattern but for i: each file matches one image.
    EXPECT_EQ(matched, 4u);
    EXPECT_EQ(std::count(run.Stdout().begin(), run.Stdout().end(), '\n'), 4) << run.Stdout();
}

}  // namespace
}  // namespace e2e
