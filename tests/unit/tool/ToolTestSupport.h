// vantrel-tool on the virtual world: an environment whose port calls go to a
// VirtualWorld, whose clocks are the world's clock, whose streams are strings,
// and whose files are real files in a folder of the test's own (with a disk
// that can be full or fail).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/Models.h"
#include "sim/VirtualWorld.h"
#include "tool/CancelBridge.h"
#include "tool/Environment.h"
#include "tool/Tool.h"

namespace tool_test {

using namespace std::chrono_literals;
using sim::Time;

inline const std::u16string kPort16 = u"COM7";
inline const std::string kPort = "COM7";

// A folder of its own under the system's temporary folder, removed at the end.
class TempFolder {
public:
    TempFolder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("vantrel-tool-") + info->test_suite_name() + "-" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string File(const std::string& name) const { return (path_ / name).string(); }
    // The names in the folder, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path path_;
};

inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// An output file on a failing device: every write fails.
class FailingFile final : public platform::OutputFile {
public:
    FailingFile(std::unique_ptr<platform::OutputFile> inner, std::string path)
        : inner_(std::move(inner)), path_(std::move(path)) {}
    void Write(const std::uint8_t*, std::size_t) override {
        throw platform::FileError(path_, "cannot write: Input/output error");
    }
    void Commit() override { inner_->Commit(); }

private:
    std::unique_ptr<platform::OutputFile> inner_;
    std::string path_;
};

class FakeEnvironment final : public tool::Environment {
public:
    explicit FakeEnvironment(sim::VirtualWorld& world) : world_(world), bridge_(world) {}

    // As the native environment does it: interruptions of the world are cancel
    // requests, and reach the tool and the device through the bridge.
    void CancelByInterruptions() {
        bridged_ = true;
        bridge_.HandleInterruptions(platform::Interruption::RequestCancel);
    }

    // Gives a port a world of its own (and so a clock of its own), so that jobs
    // on several ports can run at once, each on its own thread.
    void PortWorld(const std::string& port, sim::VirtualWorld& world) { portWorlds_[port] = &world; }
    platform::Platform& PortPlatform(const std::string& port) override {
        const auto found = portWorlds_.find(port);
        return found != portWorlds_.end() ? *found->second : Os();
    }
    std::int64_t PortMilliseconds(const std::string& port) override {
        const auto found = portWorlds_.find(port);
        const sim::VirtualWorld& world = found != portWorlds_.end() ? *found->second : world_;
        return std::chrono::duration_cast<std::chrono::milliseconds>(world.Now()).count();
    }

    platform::Platform& Os() override { return bridged_ ? static_cast<platform::Platform&>(bridge_) : world_; }
    void Write(platform::Stream stream, std::string_view text) override {
        if (stream == platform::Stream::Err && beforeErr) beforeErr();
        (stream == platform::Stream::Out ? out : err).append(text);
        both.append(text);
    }
    std::optional<int> LostOutput() const override { return lostOutput; }
    bool IsTerminal(platform::Stream stream) override { return stream == platform::Stream::Err && errTerminal; }
    int TerminalWidth(platform::Stream) override { return errTerminal ? width : 0; }
    bool Colour(platform::Stream) override { return colour; }
    bool CursorMoves(platform::Stream stream) override { return IsTerminal(stream) && cursorMoves; }
    std::int64_t UtcSeconds() override { return utc; }
    std::int64_t Milliseconds() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(world_.Now()).count();
    }
    std::uint8_t* CancelFlag() override {
        flag_ = CancelRequested() ? 1 : 0;
        return &flag_;
    }
    bool CancelRequested() override { return cancel != 0 || (bridged_ && world_.CancelRequested()); }
    std::vector<std::uint8_t> ReadFile(const std::string& path, std::size_t limit) override {
        return platform::ReadRegularFile(path, limit);
    }
    void CheckDestination(const std::string& path, bool replace) override { platform::CheckDestination(path, replace); }
    // The file's room is taken when it is made: a disk with less room fails then.
    std::unique_ptr<platform::OutputFile> CreateOutputFile(const std::string& destination, std::uint64_t size,
                                                           bool replace) override {
        if (diskRoom && size > *diskRoom) {
            platform::CheckDestination(destination, replace);
            throw platform::FileError(destination,
                                      "cannot reserve " + std::to_string(size) + " bytes: No space left on device");
        }
        auto file = platform::CreateOutputFile(destination, size, replace);
        if (writesFail) return std::make_unique<FailingFile>(std::move(file), destination);
        return file;
    }
    std::vector<platform::SerialPortInfo> ListSerialPorts() override {
        if (listingFails) throw std::runtime_error("the system's list of ports cannot be read");
        return ports;
    }
    // A name's identity as `identities` gives it (a link and what it points
    // to share one), else the name itself.
    std::string PortIdentity(const std::string& port) override {
        const auto found = identities.find(port);
        return found != identities.end() ? found->second : port;
    }
    bool InputIsTerminal() override { return inTerminal; }
    // What was typed before now goes, as a terminal's flush throws it away.
    void DiscardTypeAhead() override { typedAhead.clear(); }
    // The lines typed, in order (those typed ahead first, unless thrown away);
    // then the end of the input. A cancel asked for while a line is awaited
    // ends the wait, as a Ctrl-C does.
    std::optional<std::string> ReadInputLine() override {
        ++linesAsked;
        if (atQuestion) atQuestion();
        if (cancelAtPrompt) cancel = 1;
        std::vector<std::string>& from = typedAhead.empty() ? input : typedAhead;
        if (CancelRequested() || from.empty()) return std::nullopt;
        std::string line = from.front();
        from.erase(from.begin());
        return line;
    }

    int Run(const std::vector<std::string>& args) { return tool::RunTool(args, *this); }

    std::string out;
    std::string err;
    std::optional<int> lostOutput;    // as if writing standard output had failed so
    std::string both;                 // stdout and stderr in the order written, as a terminal shows them
    std::function<void()> beforeErr;  // called before each write to stderr, on the writing thread
    bool errTerminal = false;
    int width = 80;
    bool colour = false;
    bool cursorMoves = true;
    std::int64_t utc = 1'797'000'000;  // 2026-12-11T14:40:00Z
    std::atomic<int> cancel{0};
    std::optional<std::uint64_t> diskRoom;
    bool writesFail = false;
    std::vector<platform::SerialPortInfo> ports;
    bool listingFails = false;  // ListSerialPorts throws, as a system whose list cannot be read
    std::map<std::string, std::string> identities;
    bool inTerminal = false;
    std::vector<std::string> typedAhead;  // waiting before anything asked
    std::vector<std::string> input;       // typed once asked
    std::function<void()> atQuestion;     // called as a line is awaited, on the asking thread
    bool cancelAtPrompt = false;
    int linesAsked = 0;

private:
    sim::VirtualWorld& world_;
    tool::CancelBridge bridge_;
    bool bridged_ = false;
    std::uint8_t flag_ = 0;
    std::map<std::string, sim::VirtualWorld*> portWorlds_;
};

// A dive computer behind its interface on COM7, and the tool's environment.
struct ToolBench {
    explicit ToolBench(sim::Computer model, sim::Faults faults = {}) : computer(model) {
        iface.emplace(sim::InterfaceFor(model), &computer, faults);
        world.AddPort(kPort16);
        world.Attach(kPort16, *iface);
        iface->OnFrame([this](Time at, sim::Direction direction, const std::vector<std::uint8_t>& frame) {
            if (direction != sim::Direction::ToComputer) return;
            requests.push_back(frame);
            requestTimes.push_back(at);
            if (cancelAtRequest != 0 && static_cast<int>(requests.size()) == cancelAtRequest) env.cancel = 1;
            if (atRequest) atRequest(static_cast<int>(requests.size()));
        });
    }

    // The port holds the settings it had before the tool opened it, and is closed.
    void ExpectPortPutBack() {
        const sim::PortState& port = world.Port(kPort16);
        EXPECT_FALSE(port.open);
        EXPECT_EQ(std::memcmp(&port.dcb, &port.initialDcb, sizeof port.dcb), 0);
        EXPECT_EQ(std::memcmp(&port.timeouts, &port.initialTimeouts, sizeof port.timeouts), 0);
        EXPECT_EQ(port.eventMask, port.initialEventMask);
    }

    std::vector<std::uint8_t> Memory(std::uint32_t size) const {
        const auto memory = computer.Memory();
        return std::vector<std::uint8_t>(memory.begin(), memory.begin() + size);
    }

    sim::DiveComputer computer;
    std::optional<sim::DownloadInterface> iface;
    sim::VirtualWorld world;
    FakeEnvironment env{world};
    std::vector<std::vector<std::uint8_t>> requests;
    std::vector<Time> requestTimes;      // when each of them had arrived
    int cancelAtRequest = 0;             // the cancel flag goes up when this request frame arrives
    std::function<void(int)> atRequest;  // called with each request frame's number, from 1
};

}  // namespace tool_test
